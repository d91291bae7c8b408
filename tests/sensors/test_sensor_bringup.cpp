// Every sensor brought up from power-on by the library alone, judged by the virtual camera: the
// DSP start-up leaves it asleep, a capture start powers it, loads its registers (none it does
// not have) and programs the window its frame size needs, frames of that size arrive, the
// orientation codes turn the picture, and a stop puts it back to sleep.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>

#include "platform/clock.h"
#include "platform/usb/usb_bus.h"
#include "imaging/registry_access.h"
#include "platform/registry.h"
#include "sensors/sensor_init.h"
#include "sim/startup.h"
#include "sim/stream_host.h"
#include "support/camera_lib_bench.h"

using testsupport::CameraLibBench;

namespace {

struct BringUp {
    const char* name;
    ULONG registryCode;
    sim::SensorKind kind;
    ULONG width, height;  // requested output
    ULONG busMode;
    bool sleeps;          // the sensor has a standby of its own
};

std::string Stray(const sim::VirtualCamera& camera) {
    std::string s;
    for (const sim::SensorWrite& w : camera.strayWrites()) s += sim::FormatSensorWrite(w) + "\n";
    return s;
}

sim::SceneConfig Chart() {
    sim::SceneConfig s;
    s.noise = false;
    s.lensFalloff = 0;
    return s;
}

void PrintTo(const BringUp& b, std::ostream* os) { *os << b.name; }

// The picture part of a raw frame (inside the 4-sample, 2-line margin) that the sensor left as
// blanking: lines and columns of nothing but its black level under a light that lifts every
// lit sample above it. Empty when the sensor's window covers the picture.
std::string Blanked(sim::VirtualCamera& camera) {
    sim::SceneConfig bright = Chart();
    bright.lux = 1e6;
    camera.setScene(bright);
    const std::vector<uint8_t> f = camera.renderFrame();
    camera.setScene(Chart());
    const uint32_t w = camera.frameWidth(), h = camera.frameHeight();
    const uint8_t black = sim::Family(camera.config().sensor).blackLevel;
    std::string s;
    if (w < 9 || h < 5 || f.size() != size_t{w} * h) return "no frame";
    for (uint32_t y = 2; y + 2 < h; ++y) {
        bool blank = true;
        for (uint32_t x = 4; x + 4 < w && blank; ++x) blank = f[size_t{y} * w + x] == black;
        if (blank) s += "line " + std::to_string(y) + "\n";
    }
    for (uint32_t x = 4; x + 4 < w; ++x) {
        bool blank = true;
        for (uint32_t y = 2; y + 2 < h && blank; ++y) blank = f[size_t{y} * w + x] == black;
        if (blank) s += "column " + std::to_string(x) + "\n";
    }
    return s;
}

class SensorBringUp : public ::testing::TestWithParam<BringUp> {};

TEST_P(SensorBringUp, StartPowersWindowsAndStopSleeps) {
    const BringUp k = GetParam();
    platform::usb::UsbBus bus;
    CameraLibBench bench({.sensor = k.kind, .speed = k.busMode == 2 ? platform::usb::LinkSpeed::High
                                                                      : platform::usb::LinkSpeed::Full,
                          .scene = Chart()});
    DEVICE_OBJECT* pdo = bus.plugIn(bench.camera);
    // The large buffer set, which the 1600 x 1200 frames need.
    if (k.width >= 1280) CameraLibBench::SetParam("ImageSize", 6);
    ASSERT_TRUE(bench.dspInit(k.registryCode));
    if (k.sleeps) {
        EXPECT_TRUE(bench.camera.sensorInStandby());
        EXPECT_FALSE(bench.camera.sensorOutputting());
    }

    // The frame size the sensor installation chooses for this output.
    const sim::FrameSize frame = sim::SensorFrameSize(k.kind, k.width, k.height, static_cast<int>(k.busMode));
    ASSERT_TRUE(bench.start(k.width, k.height, 2, k.busMode));
    ASSERT_EQ(bench.config()->SensorWidth, frame.width);
    ASSERT_EQ(bench.config()->SensorHeight, frame.height);

    EXPECT_TRUE(bench.camera.sensorPowered());
    EXPECT_FALSE(bench.camera.sensorInStandby());
    EXPECT_TRUE(bench.camera.windowProgrammed());
    EXPECT_EQ(bench.camera.frameWidth(), frame.width + 8);
    EXPECT_EQ(bench.camera.frameHeight(), frame.height + 4);
    EXPECT_EQ(Stray(bench.camera), "");
    ASSERT_TRUE(bench.camera.sensorOutputting());
    // The sensor's own window (where it has one) covers the picture the bridge takes.
    EXPECT_EQ(Blanked(bench.camera), "");

    // Until an exposure reset sets the clock, the sensor runs at the window's slow clock.
    platform::ClockSpeedScope streamSpeed(4.0);
    sim::HostStreamResult r = sim::RunHostStream(pdo, {.alternate = 1, .seconds = 1.5, .highSpeed = k.busMode == 2});
    EXPECT_GE(r.frames, 1u);
    EXPECT_DOUBLE_EQ(r.bytesPerFrame, 2.0 + (frame.width + 8.0) * (frame.height + 4.0));

    ASSERT_TRUE(bench.stop());
    EXPECT_EQ(bench.config()->Streaming, 0u);
    if (k.sleeps) {
        EXPECT_TRUE(bench.camera.sensorInStandby());
        r = sim::RunHostStream(pdo, {.alternate = 1, .seconds = 0.2, .highSpeed = k.busMode == 2});
        EXPECT_EQ(r.frames, 0u);
    }
    EXPECT_EQ(Stray(bench.camera), "");

    // A second start brings the sensor back from its standby (where it lost its registers, as
    // a real sensor does) to the same state.
    ASSERT_TRUE(bench.start(k.width, k.height, 2, k.busMode));
    EXPECT_TRUE(bench.camera.sensorPowered());
    EXPECT_FALSE(bench.camera.sensorInStandby());
    EXPECT_EQ(bench.camera.frameWidth(), frame.width + 8);
    EXPECT_EQ(bench.camera.frameHeight(), frame.height + 4);
    EXPECT_TRUE(bench.camera.sensorOutputting());
    EXPECT_EQ(Stray(bench.camera), "");
    bus.unplug(pdo);
}

// clang-format off
const BringUp kBringUps[] = {
    {"OV7660",           12, sim::SensorKind::OV7660,     640,  480,  2, true},
    {"OV7660Lens40",     12, sim::SensorKind::OV7660,     320,  240,  2, true},
    {"OV7670",           46, sim::SensorKind::OV7670,     640,  480,  2, true},
    {"OV7725",           55, sim::SensorKind::OV7725,     352,  288,  2, true},
    {"OV9650Vga",         9, sim::SensorKind::OV9650,     640,  480,  2, true},
    {"OV9650Sxga",       10, sim::SensorKind::OV9650,     1280, 1024, 2, true},
    {"OV9650Sxga960",    10, sim::SensorKind::OV9650,     1280, 960,  2, true},
    {"OV9650Sxga800",    10, sim::SensorKind::OV9650,     1280, 800,  2, true},
    {"OV9650Xga",        10, sim::SensorKind::OV9650,     1024, 768,  2, true},
    {"PO1030HighSpeed",  21, sim::SensorKind::PO1030,     640,  480,  2, true},
    {"PO1030FullSpeed",  21, sim::SensorKind::PO1030,     320,  240,  1, true},
    {"S5K4AAFXHalf",     36, sim::SensorKind::S5K4AAFX,   320,  240,  2, true},
    {"S5K4AAFX640",      36, sim::SensorKind::S5K4AAFX,   640,  480,  2, true},
    {"S5K4AAFX1024",     36, sim::SensorKind::S5K4AAFX,   1024, 768,  2, true},
    {"S5K4AAFX1280x800", 36, sim::SensorKind::S5K4AAFX,   1280, 800,  2, true},
    {"S5K4AAFX1280",     36, sim::SensorKind::S5K4AAFX,   1280, 1024, 2, true},
    {"S5K4AAFX1600",     59, sim::SensorKind::S5K4AAFX,   1600, 1200, 2, true},
    {"S5K4AAFXBoard11",  58, sim::SensorKind::S5K4AAFX,   640,  480,  2, true},
    {"S5K83AFX",         45, sim::SensorKind::S5K83AFX,   640,  480,  2, true},
    {"S5K4B1FX04",       51, sim::SensorKind::S5K4B1FX04, 640,  480,  2, true},
    {"S5K4B1FX04Large",  51, sim::SensorKind::S5K4B1FX04, 1600, 1200, 2, true},
    {"SOC360",           57, sim::SensorKind::SOC360,     640,  480,  2, false},
    {"MT9D111",          47, sim::SensorKind::MT9D111,    640,  480,  2, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Sensors, SensorBringUp, ::testing::ValuesIn(kBringUps),
                         [](const ::testing::TestParamInfo<BringUp>& info) { return std::string(info.param.name); });

// Orientation, judged on the chart's grey steps: a band near the top whose brightness rises
// from left to right. Mirrored, it falls; flipped, it sits near the bottom. The sensors whose
// pipeline flips the picture itself only mirror; PO1030 and SOC360 pictures are never flipped.
struct Turn {
    const char* name;
    ULONG registryCode;
    sim::SensorKind kind;
    ULONG width, height;
    bool mirrors;
    bool flips;  // in the sensor
};

void PrintTo(const Turn& t, std::ostream* os) { *os << t.name; }

// Mean of the right fifth minus the left fifth of the band of lines [top, bottom) (fractions).
double StepSlope(const std::vector<uint8_t>& f, uint32_t w, uint32_t h, double top, double bottom) {
    double left = 0, right = 0;
    uint32_t n = 0;
    for (auto y = static_cast<uint32_t>(top * h); y < static_cast<uint32_t>(bottom * h); ++y)
        for (uint32_t x = w / 10; x < 3 * w / 10; ++x, ++n) {
            left += f[y * w + x];
            right += f[y * w + w - 1 - x];
        }
    return (right - left) / n;
}

class SensorTurn : public ::testing::TestWithParam<Turn> {};

TEST_P(SensorTurn, OrientationCodesMirrorAndFlipThePicture) {
    const Turn k = GetParam();
    CameraLibBench bench({.sensor = k.kind, .scene = Chart()});
    ASSERT_TRUE(bench.dspInit(k.registryCode));
    ASSERT_TRUE(bench.start(k.width, k.height));
    const SensorInit* init = FindSensorInit(bench.config()->SensorType);
    ASSERT_NE(init, nullptr);
    ASSERT_NE(init->orientation, nullptr);
    bench.ops()->AgcGainType = 0;
    const uint32_t w = bench.camera.frameWidth(), h = bench.camera.frameHeight();
    for (LONG m = 0; m < 4; ++m) {
        init->orientation(bench.handle(), &bench.block, m);
        EXPECT_EQ(bench.config()->FlipCode, m);
        const std::vector<uint8_t> f = bench.camera.renderFrame();
        ASSERT_EQ(f.size(), size_t{w} * h);
        const double top = StepSlope(f, w, h, 0.08, 0.19), bottom = StepSlope(f, w, h, 0.81, 0.92);
        const bool flipped = std::abs(bottom) > std::abs(top);
        const bool mirrored = (flipped ? bottom : top) < 0;
        SCOPED_TRACE("code " + std::to_string(m));
        EXPECT_EQ(mirrored, k.mirrors && (m & 1)) << top << " " << bottom;
        EXPECT_EQ(flipped, k.flips && (m & 2)) << top << " " << bottom;
    }
    EXPECT_EQ(Stray(bench.camera), "");
}

// clang-format off
const Turn kTurns[] = {
    {"OV7660",     12, sim::SensorKind::OV7660,     640, 480, true, false},
    {"OV7670",     46, sim::SensorKind::OV7670,     640, 480, true, true},
    {"OV7725",     55, sim::SensorKind::OV7725,     640, 480, true, true},
    {"OV9650",     10, sim::SensorKind::OV9650,     1280, 1024, true, false},
    {"PO1030",     21, sim::SensorKind::PO1030,     640, 480, true, false},
    {"S5K4AAFX",   36, sim::SensorKind::S5K4AAFX,   640, 480, true, false},
    {"S5K83AFX",   45, sim::SensorKind::S5K83AFX,   640, 480, true, true},
    {"S5K4B1FX04", 51, sim::SensorKind::S5K4B1FX04, 640, 480, true, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Sensors, SensorTurn, ::testing::ValuesIn(kTurns),
                         [](const ::testing::TestParamInfo<Turn>& info) { return std::string(info.param.name); });

TEST(SensorTurn, SOC360HasNoOrientationControl) {
    const SensorInit* init = FindSensorInit(75);
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(init->orientation, nullptr);
    EXPECT_EQ(FindSensorInit(230), nullptr);
    EXPECT_EQ(FindSensorInit(255), nullptr);
}

// The standby of the sensors that keep their white balance saves the gains reached while
// streaming (when a preset has been loaded); the others save nothing.
TEST(SensorStandby, StopSavesTheGainsOfTheSensorsThatKeepThem) {
    struct Case {
        ULONG registryCode;
        sim::SensorKind kind;
        bool saves;
    };
    for (const Case k : {Case{10, sim::SensorKind::OV9650, true}, Case{36, sim::SensorKind::S5K4AAFX, true},
                         Case{45, sim::SensorKind::S5K83AFX, true}, Case{51, sim::SensorKind::S5K4B1FX04, true},
                         Case{46, sim::SensorKind::OV7670, false}}) {
        CameraLibBench bench({.sensor = k.kind});
        ASSERT_TRUE(bench.dspInit(k.registryCode));
        ASSERT_TRUE(bench.start(640, 480));
        bench.config()->HueSave = 1;
        bench.block.context->Gains->WbGainR = 300;
        bench.block.context->Gains->WbGainB = 200;
        ASSERT_TRUE(bench.stop());
        ULONG red = 0;
        EXPECT_EQ(NT_SUCCESS(RegReadDword(libreg::VendorKey, "RHue", &red)), k.saves) << k.registryCode;
        if (k.saves) {
            EXPECT_EQ(red, 300u);
        }
    }
}

// A code that names no sensor brings nothing up: the fitted sensor is never powered, takes no
// register and sends no frame.
TEST(SensorBringUpUnknown, NothingIsPoweredOrWritten) {
    CameraLibBench bench({.sensor = sim::SensorKind::OV7670});
    ASSERT_TRUE(bench.dspInit(48));
    ASSERT_EQ(bench.config()->SensorType, 255u);
    ASSERT_TRUE(bench.start(640, 480));
    EXPECT_FALSE(bench.camera.sensorPowered());
    EXPECT_FALSE(bench.camera.sensorOutputting());
    for (const sim::SensorWrite& w : bench.camera.sensorWrites()) EXPECT_NE(w.fate, sim::WriteFate::Accepted);
}

}  // namespace
