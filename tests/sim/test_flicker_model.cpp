// The virtual camera's mains flicker under a rolling shutter, against the closed form: a lamp of
// intensity 1 - d cos(4 pi f t) seen through a shutter of T seconds modulates a row's exposure
// by d |sin(2 pi f T)| / (2 pi f T) around its mean, so whole half-periods see none and shorter
// shutters see bands.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

#include "sim/startup.h"
#include "sim/virtual_camera.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

sim::SceneConfig GreyCard(int mainsHz) {
    sim::SceneConfig s;
    s.kind = sim::SceneKind::Flat;
    s.flatReflectance = 0.18;
    s.noise = false;
    s.lensFalloff = 0;
    s.mainsHz = mainsHz;
    s.lux = 400;
    return s;
}

// (max - min) / mean of the row means of one rendered frame, black level removed. A row is a pair
// of lines, one of each Bayer phase (blue-green, green-red), whose own means differ by the
// sensor's colour balance, not by the light.
double RowSpread(sim::VirtualCamera& camera, double readoutStart) {
    const auto frame = camera.renderFrame(readoutStart);
    const uint32_t w = camera.frameWidth();
    // The picture lines, inside the raw frame's margin (blanking outside the sensor's window).
    const size_t h = frame.size() / w;
    std::vector<double> rows;
    for (size_t y = 2; y + 3 < h; y += 2)
        rows.push_back(std::accumulate(frame.begin() + y * w + 4, frame.begin() + (y + 2) * w - 4, 0.0) / (2 * w - 8) -
                       8.0);
    const auto [lo, hi] = std::minmax_element(rows.begin(), rows.end());
    return (*hi - *lo) / (std::accumulate(rows.begin(), rows.end(), 0.0) / rows.size());
}

TEST(FlickerModel, HalfPeriodShuttersAreAsFlatAsDaylight) {
    for (int mains : {50, 60}) {
        SCOPED_TRACE(mains);
        sim::VirtualCamera lamp({.sensor = sim::SensorKind::OV7670, .scene = GreyCard(mains)});
        sim::VirtualCamera daylight({.sensor = sim::SensorKind::OV7670, .scene = GreyCard(0)});
        sim::ApplyStartupState(lamp, 640, 480);
        sim::ApplyStartupState(daylight, 640, 480);
        // One half-period in lines (153 lines at 50 Hz; 127.5 at 60 Hz, so two half-periods).
        const uint32_t lines = mains == 50 ? 153 : 255;
        sim::ProgramShutter(lamp, lines);
        sim::ProgramShutter(daylight, lines);
        const double flat = RowSpread(daylight, 0.0123);
        for (double t : {0.0, 0.0037, 0.0123, 0.0311}) EXPECT_LT(RowSpread(lamp, t), flat + 0.005) << t;
    }
}

TEST(FlickerModel, ShortShutterBandsFollowTheClosedForm) {
    sim::VirtualCamera camera({.sensor = sim::SensorKind::OV7670, .scene = GreyCard(50)});
    sim::ApplyStartupState(camera, 640, 480);
    sim::ProgramShutter(camera, 100);
    const double d = camera.scene().flickerDepth;
    const double T = 100 * camera.lineTime();
    const double x = 2 * kPi * 50 * T;
    const double expected = 2 * d * std::abs(std::sin(x)) / x;  // peak to peak over the mean
    // 480 rows of 65.4 us span 31 ms, more than three lamp periods: every phase is seen.
    EXPECT_NEAR(expected, 0.52, 0.01);
    for (double t : {0.0, 0.0049}) EXPECT_NEAR(RowSpread(camera, t), expected, 0.02) << t;
}


// The line time follows the registers the driver writes, not the sensor's name: the S5K4AAFX
// line is its window's samples plus its horizontal blanking (page 2, 1D:1E) at a 20 MHz pixel
// clock, so each window list makes its own tables' half-period a whole number of lines (S5K83AFX
// likewise with page 5's 19:1A at 12 MHz); the bridge's clock divider d stretches an OmniVision
// line by (d + 2) / 2.
TEST(FlickerModel, LineTimeFollowsTheTimingRegisters) {
    struct Case {
        sim::SensorKind kind;
        uint32_t outWidth, outHeight;
        int mains;
        uint32_t divider;
        double halfPeriodLines;
    } cases[] = {
        {sim::SensorKind::S5K4AAFX, 320, 240, 50, 0, 166},   {sim::SensorKind::S5K4AAFX, 320, 240, 60, 0, 134},
        {sim::SensorKind::S5K4AAFX, 640, 480, 50, 0, 120},   {sim::SensorKind::S5K4AAFX, 640, 480, 60, 0, 100},
        {sim::SensorKind::S5K4AAFX, 1024, 768, 50, 0, 120},  {sim::SensorKind::S5K4AAFX, 1280, 1024, 60, 0, 100},
        {sim::SensorKind::S5K4AAFX, 1280, 800, 50, 0, 120},  {sim::SensorKind::S5K4AAFX, 320, 240, 50, 1, 83},
        {sim::SensorKind::OV7725, 640, 480, 50, 13, 20.4},   {sim::SensorKind::OV7725, 640, 480, 60, 13, 17},
        {sim::SensorKind::OV7725, 640, 480, 50, 3, 61.2},    {sim::SensorKind::OV7725, 640, 480, 60, 1, 85},
        {sim::SensorKind::OV7660, 640, 480, 50, 2, 76.5},    {sim::SensorKind::OV9650, 640, 480, 50, 1, 200},
        {sim::SensorKind::S5K83AFX, 640, 480, 50, 0, 125},   {sim::SensorKind::S5K83AFX, 640, 480, 60, 0, 125},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << sim::SensorName(c.kind) << " " << c.outWidth << "x" << c.outHeight << " "
                                          << c.mains << " Hz, divider " << c.divider);
        sim::VirtualCamera camera({.sensor = c.kind, .scene = GreyCard(c.mains)});
        sim::ApplyStartupState(camera, c.outWidth, c.outHeight, {.divider = c.divider, .mainsHz = c.mains});
        EXPECT_NEAR(0.5 / c.mains / camera.lineTime(), c.halfPeriodLines, 0.05);
        // Whole half-periods see no bands, whatever the window.
        sim::VirtualCamera daylight({.sensor = c.kind, .scene = GreyCard(0)});
        sim::ApplyStartupState(daylight, c.outWidth, c.outHeight, {.divider = c.divider, .mainsHz = c.mains});
        const uint32_t lines = static_cast<uint32_t>(std::lround(3 * c.halfPeriodLines));
        sim::ProgramShutter(camera, lines);
        sim::ProgramShutter(daylight, lines);
        EXPECT_LT(RowSpread(camera, 0.0037), RowSpread(daylight, 0.0037) + 0.005)
            << RowSpread(camera, 0.0037) << " against " << RowSpread(daylight, 0.0037);
    }
    // A longer blanking makes a longer line: 50 ns per pixel clock.
    sim::VirtualCamera camera({.sensor = sim::SensorKind::S5K4AAFX, .scene = GreyCard(50)});
    sim::ApplyStartupState(camera, 640, 480);
    const double line = camera.lineTime();
    camera.writeSensorRegister(0xEC, 2);
    camera.writeSensorRegister(0x1D, 0x01);  // 0x17B + 100
    camera.writeSensorRegister(0x1E, 0x7B + 100);
    EXPECT_NEAR(camera.lineTime() - line, 100 * 50e-9, 1e-12);
}

}  // namespace
