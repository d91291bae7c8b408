// The physics of the rendered frame: exposure, flicker under mains light, Bayer layout.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "sim/renderer.h"

#include "sim_fixture.h"

namespace {

double Mean(const std::vector<uint8_t>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// Mean of each pair of picture lines (a blue-green and a green-red line, whose own means differ
// by the sensor's colour balance): inside the raw frame's margin of 2 lines and 4 samples, which
// the OmniVision sensors' own windows leave as blanking.
std::vector<double> LineMeans(const std::vector<uint8_t>& f, uint32_t w) {
    const size_t h = f.size() / w;
    std::vector<double> m;
    for (size_t y = 2; y + 3 < h; y += 2)
        m.push_back(std::accumulate(f.begin() + y * w + 4, f.begin() + (y + 2) * w - 4, 0.0) / (2 * w - 8));
    return m;
}

sim::SceneConfig Grey(int mainsHz) {
    sim::SceneConfig s;
    s.kind = sim::SceneKind::Flat;
    s.flatReflectance = 0.18;
    s.noise = false;
    s.lensFalloff = 0;
    s.mainsHz = mainsHz;
    s.lux = 600;
    return s;
}

TEST(Physics, TwiceTheShutterIsTwiceAsBright) {
    for (sim::SensorKind kind : {sim::SensorKind::OV7670, sim::SensorKind::OV9650, sim::SensorKind::S5K4AAFX}) {
        sim::VirtualCamera camera({.sensor = kind, .scene = Grey(0)});
        sim::ApplyStartupState(camera, 640, 480);
        const uint32_t lines = static_cast<uint32_t>(0.004 / camera.lineTime());  // 4 ms
        sim::ProgramShutter(camera, lines);
        const double black = sim::Family(kind).blackLevel;
        const double a = Mean(camera.renderFrame()) - black;
        sim::ProgramShutter(camera, 2 * lines);
        const double b = Mean(camera.renderFrame()) - black;
        SCOPED_TRACE(std::string(sim::SensorName(kind)));
        ASSERT_GT(a, 10);
        ASSERT_LT(b, 200);
        EXPECT_NEAR(b / a, 2.0, 0.05);
    }
}

TEST(Physics, GainAndClockDividerBrightenMonotonically) {
    sim::VirtualCamera camera({.sensor = sim::SensorKind::OV7670, .scene = Grey(0)});
    sim::ApplyStartupState(camera, 640, 480, {.shutterLines = 40});
    const double base = Mean(camera.renderFrame());
    sim::ProgramGain(camera, 16);  // 2x
    const double gained = Mean(camera.renderFrame());
    EXPECT_NEAR((gained - 8) / (base - 8), 2.0, 0.05);
    // Divider d: the bridge's clock runs at 2 / (d + 2) of its speed, so the same lines expose
    // and the frame takes 1.5 times as long at divider 1, twice as long at divider 2.
    const double period = camera.sensorFramePeriod();
    sim::ProgramDivider(camera, 1);
    EXPECT_NEAR(camera.sensorFramePeriod() / period, 1.5, 1e-9);
    sim::ProgramDivider(camera, 2);
    EXPECT_NEAR(camera.sensorFramePeriod() / period, 2.0, 1e-9);
    EXPECT_NEAR(1.0 / period, 30.0, 0.1);
    EXPECT_NEAR(camera.lineTime() * 153, 0.020, 1e-6);
}

TEST(Physics, FlickerBandsVanishForWholeHalfPeriods) {
    sim::VirtualCamera camera({.sensor = sim::SensorKind::OV7670, .scene = Grey(50)});
    auto bandDepth = [&](uint32_t lines) {
        sim::ProgramShutter(camera, lines);
        const auto means = LineMeans(camera.renderFrame(0.0123), camera.frameWidth());
        const auto [lo, hi] = std::minmax_element(means.begin(), means.end());
        return (*hi - *lo) / std::accumulate(means.begin(), means.end(), 0.0) * means.size();
    };
    sim::ApplyStartupState(camera, 640, 480);
    EXPECT_GT(bandDepth(100), 0.2);   // 6.5 ms under 100 Hz light: bands
    EXPECT_LT(bandDepth(153), 0.02);  // one half-period: none
    EXPECT_LT(bandDepth(306), 0.02);
}

TEST(Physics, BayerPhaseSurvivesMirrorAndFlip) {
    sim::SceneConfig s = Grey(0);
    s.colourTemperature = 2800;  // warm light: red samples clearly above blue
    s.lux = 300;
    sim::VirtualCamera camera({.sensor = sim::SensorKind::OV7670, .scene = s});
    sim::ApplyStartupState(camera, 640, 480);
    for (uint8_t orientation : {0x07, 0x27, 0x17, 0x37}) {
        camera.writeSensorRegister(0x1E, orientation);
        const auto f = camera.renderFrame();
        const uint32_t w = camera.frameWidth();
        const int blue = f[100 * w + 100], green = f[100 * w + 101], red = f[101 * w + 101];
        EXPECT_GT(red, blue) << std::hex << int(orientation);
        EXPECT_GT(green, blue);
    }
}

}  // namespace

namespace {

TEST(Physics, HotAndDeadPixelsStayPut) {
    sim::SceneConfig s = Grey(0);
    s.hotPixels = 20;
    s.deadPixels = 20;
    // A sensor whose whole output is picture (no blanking at the black level around it).
    sim::VirtualCamera camera({.sensor = sim::SensorKind::S5K83AFX, .scene = s, .seed = 5});
    sim::ApplyStartupState(camera, 640, 480);
    const auto a = camera.renderFrame(0.0), b = camera.renderFrame(0.5);
    EXPECT_EQ(std::count(a.begin(), a.end(), 255), 20);
    EXPECT_EQ(std::count(a.begin(), a.end(), sim::Family(sim::SensorKind::S5K83AFX).blackLevel), 20);
    EXPECT_EQ(a, b);  // noise off, still scene, steady light: frames repeat exactly
}

TEST(Physics, MovingSceneMovesAndPngScenesLoad) {
    sim::SceneConfig s;
    s.noise = false;
    s.motionPixelsPerSecond = 100;
    sim::VirtualCamera camera({.sensor = sim::SensorKind::OV7670, .scene = s});
    sim::ApplyStartupState(camera, 640, 480);
    EXPECT_NE(camera.renderFrame(0.0), camera.renderFrame(0.1));

    // A tiny red picture: red samples light up, blue ones stay dark.
    const std::string path = ::testing::TempDir() + "sim_red.png";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, f);
        png_set_IHDR(png, info, 2, 2, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                     PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_byte row[6] = {230, 20, 20, 230, 20, 20};
        png_write_row(png, row);
        png_write_row(png, row);
        png_write_end(png, nullptr);
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
    }
    sim::SceneConfig red = Grey(0);
    red.kind = sim::SceneKind::Image;
    red.imagePath = path;
    sim::FrameRenderer renderer(1);
    std::string error;
    ASSERT_TRUE(renderer.setScene(red, &error)) << error;
    camera.setScene(red);
    const auto f = camera.renderFrame();
    const uint32_t w = camera.frameWidth();
    EXPECT_GT(f[201 * w + 201], 3 * f[200 * w + 200]);  // red over blue
    red.imagePath = path + ".missing";
    EXPECT_FALSE(renderer.setScene(red, &error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
