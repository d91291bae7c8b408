// The per-sensor frame routines over a recording stand-in camera: which frames are measured and
// white-balanced, the first frame's orientation, the dark-scene thresholds, full speed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imaging/kernels/kernel_constants.h"
#include "imaging/library.h"
#include "support/lib_fake_device.h"

using testsupport::LibBench;

namespace {

// What the routines called, frame by frame.
std::vector<LONG> g_measured, g_balanced;
LibConfig* g_config = nullptr;

int RecordMeasure(LibHandle, LibBlock*, GainRecord*, const UCHAR*) {
    g_measured.push_back(g_config->FrameCount);
    return 1;
}
void RecordBalance(LibHandle, LibBlock*, LibConfig*, SensorOps*, GainRecord*) { g_balanced.push_back(g_config->FrameCount); }
int PassEveryFrame(LibHandle, LibBlock*, LibConfig*, ULONG, ULONG, ULONG) { return 1; }

// A started library for one registry code at 640 x 480 I420 (or as given), with recording
// statistics and white balance and a gate that lets every frame through.
struct Bench {
    explicit Bench(ULONG registryCode, ULONG busMode = 2, ULONG w = 640, ULONG h = 480) {
        LibBench::SetParam("SensorType", registryCode);
        EXPECT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        EXPECT_EQ(KV_DspInit(bench.handle(), &bench.block), 1);
        const KV_StartRecord start{busMode, 2, w, h, 15, 1024, 1};
        EXPECT_EQ(KV_InitalLibEx(bench.handle(), &bench.block, &start), 1);
        ULONG rawBytes = 0, imageBytes = 0;
        KV_GetBufferSizes(bench.handle(), &bench.block, &rawBytes, &imageBytes);
        raw.assign(rawBytes, 0x40);
        out.assign(imageBytes, 0);
        SensorOps* ops = bench.context()->Ops;
        ops->measureExposure = RecordMeasure;
        ops->stepWhiteBalance = RecordBalance;
        ops->isStatisticsFrame = PassEveryFrame;
        ops->measureWhiteBalance = [](LibHandle, LibBlock*, GainRecord*, const UCHAR*) { return 1; };
        g_config = bench.config();
        g_measured.clear();
        g_balanced.clear();
    }
    ~Bench() { g_config = nullptr; }

    // One frame through the sensor's routine: (frequency 2, preset 0, low light 0).
    int Frame(LONG orientation = 0, LONG lowLight = 0) {
        LibConfig* c = bench.config();
        const ULONG size = c->RawFrameSize ? c->RawFrameSize + 2 : (c->SensorWidth + 8) * (c->SensorHeight + 4) + 2;
        return static_cast<int>(bench.context()->Ops->processFrame(bench.handle(), &bench.block, 50, 50, 50, 2, 0, 2,
                                                                    0, size, raw.data() + 4, out.data(), orientation,
                                                                    lowLight));
    }

    LibBench bench;
    std::vector<UCHAR> raw, out;
};

struct GateCase {
    const char* name;
    ULONG registryCode;
    ULONG busMode;
    ULONG width, height;
    std::vector<LONG> measured;  // frames 0..11
};

class MeasureGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(MeasureGate, FramesMeasuredFollowTheSensor) {
    const GateCase& k = GetParam();
    Bench b(k.registryCode, k.busMode, k.width, k.height);
    for (int i = 0; i < 12; ++i) b.Frame();
    EXPECT_EQ(g_measured, k.measured);
}

INSTANTIATE_TEST_SUITE_P(
    Sensors, MeasureGate,
    ::testing::Values(GateCase{"ov7670", 46, 2, 640, 480, {1, 5, 9}},
                      GateCase{"ov9650", 10, 2, 640, 480, {3, 7, 11}},
                      GateCase{"soc360", 57, 2, 640, 480, {1, 3, 5, 7, 9, 11}},
                      GateCase{"po1030FullSpeed", 21, 1, 320, 240, {1, 4, 7, 10}},
                      GateCase{"s5k4aafx", 36, 2, 640, 480, {1, 5, 9}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameRoutine, WhiteBalanceGateByAwbPeriod) {
    struct Case {
        ULONG registryCode;
        std::vector<LONG> frames;
    };
    for (const Case& k : {Case{46, {1, 6, 11}}, Case{55, {4, 9, 14}}}) {  // OV7670, OV7725
        Bench b(k.registryCode);
        b.bench.context()->Gains->AwbPeriod = 5;
        for (int i = 0; i < 15; ++i) b.Frame();
        EXPECT_EQ(g_balanced, k.frames) << k.registryCode;
    }
}

TEST(FrameRoutine, OV7670FirstFrameTurnsAnUpsideDownMountingOnce) {
    Bench b(46);
    b.bench.device.pins = 0;  // PinBit 0 equals PinRef 0: mounted upside down
    b.bench.device.clearLog();
    b.Frame(1);
    std::vector<std::pair<uint16_t, uint16_t>> orientation;
    for (const auto& a : b.bench.device.log)
        if (a.kind == 'S' && (a.reg == 0x1E || a.reg == 0x03)) orientation.emplace_back(a.reg, a.value);
    // The first frame's own window write (03 = 0), then code 3 - 1 = 2: flipped, window moved.
    const std::vector<std::pair<uint16_t, uint16_t>> want{{0x03, 0x00}, {0x1E, 0x17}, {0x03, 0x05}};
    EXPECT_EQ(orientation, want);
    EXPECT_EQ(b.bench.config()->FlipCode, 2);
}

TEST(FrameRoutine, OrientationCodesUseTheirTwoLowBits) {
    Bench b(10);  // OV9650: FlipCode names the code in force
    b.bench.device.pins = 0x40;  // mounted the right way up
    b.Frame(6);
    EXPECT_EQ(b.bench.config()->FlipCode, 2);
}

TEST(FrameRoutine, DarkSceneRaisesTheWideThresholdCopies) {
    // ExposureIndex halfway between LowLightIndex and ExposureCount with low-light mode 0:
    // J = 12 / 2 = 6; the eight-lane copies rise by J, the four-lane copies stay at rest.
    Bench b(46);
    SensorOps* ops = b.bench.context()->Ops;
    ops->LowLightIndex = 100;
    ops->ExposureCount = 140;
    ops->ExposureIndex = 120;
    b.Frame();
    const kernels::KernelConstants& k = b.bench.context()->Kernel;
    EXPECT_EQ(k.sharpenThreshold[0], 70);
    EXPECT_EQ(k.sharpenThreshold[15], 70);
    EXPECT_EQ(k.greenThreshold[0], 38);
    EXPECT_EQ(k.sharpenThresholdNarrow[3], 64);
    EXPECT_EQ(k.greenThresholdNarrow[3], 32);
    ops->ExposureIndex = 90;  // bright again: both copies back at rest
    b.Frame();
    EXPECT_EQ(k.sharpenThreshold[0], 64);
    EXPECT_EQ(k.greenThreshold[0], 32);
}

TEST(FrameRoutine, PO1030WithRgbLoadsTwoSharpeningCopies) {
    LibBench bench;
    LibBench::SetParam("SensorType", 21);
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    ASSERT_EQ(KV_DspInit(bench.handle(), &bench.block), 1);
    for (auto [format, narrow, wide] : {std::tuple{1u, 40, 32}, std::tuple{2u, 64, 64}}) {
        const KV_StartRecord start{2, format, 640, 480, 15, 1024, 1};
        ASSERT_EQ(KV_InitalLibEx(bench.handle(), &bench.block, &start), 1);
        EXPECT_EQ(bench.context()->Kernel.sharpenThresholdNarrow[0], narrow) << format;
        EXPECT_EQ(bench.context()->Kernel.sharpenThreshold[0], wide) << format;
    }
}

TEST(FrameRoutine, FullSpeedDropsEveryFrameButThePO1030s) {
    for (auto [code, delivered] : {std::pair{46u, 0}, std::pair{10u, 0}, std::pair{51u, 0}, std::pair{21u, 1}}) {
        Bench b(code, 1, 320, 240);
        int any = 0;
        for (int i = 0; i < 6; ++i) any |= b.Frame();
        EXPECT_EQ(any, delivered) << code;
    }
}

}  // namespace
