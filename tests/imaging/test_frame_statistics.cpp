// Frame statistics against direct computations on frames whose window means are known, the
// sums on frames that would saturate narrow accumulators, and the statistics gates.
#include <gtest/gtest.h>

#include <vector>

#include "imaging/library.h"
#include "imaging/statistics/statistics.h"
#include "imaging/statistics/statistics_gate.h"
#include "sensors/sensor_table.h"
#include "support/lib_fake_device.h"

namespace {

// Describes what one statistics handler is expected to produce for its frame size. winW and winH
// are one cell of an 8 x 8 window grid (640 / 8 = 80, 480 / 8 = 60). When shifted is set, each
// window value is a sample sum shifted right by shB, shG or shR; otherwise it is the plain mean.
// wB, wG and wR with shift s form the window luma. scale300 marks handlers whose weighted means
// are multiplied by 256 / 300.
struct Handler {
    const char* name;
    ULONG w, h;
    ULONG winW, winH;
    bool shifted;         // window means as shifted sums (else true means)
    int shB, shG, shR;
    LONG wB, wG, wR;
    int s;
    bool scale300;
};

// The test loops walk all seven rows in order, and WhiteBalanceMeansPerColour and the backlight
// test take row 1 for the 640 x 480 handler. For the two shifted rows, count / 2^shift times 256 /
// 300 is exactly 1. For 640, 1200 / 1024 x 256 / 300 = 307200 / 307200, so the weighted means land
// on the sample scale.
const Handler kHandlers[] = {
    {"320", 320, 240, 40, 30, true, 8, 9, 8, 99, 512, 263, 10, true},
    {"640", 640, 480, 80, 60, true, 10, 11, 10, 100, 513, 261, 10, true},
    {"800", 800, 600, 100, 74, false, 0, 0, 0, 113, 586, 301, 11, false},
    {"1024", 1024, 768, 128, 96, false, 0, 0, 0, 113, 586, 301, 11, false},
    {"1280x960", 1280, 960, 160, 120, false, 0, 0, 0, 113, 586, 301, 10, false},
    {"1280x1024", 1280, 1024, 160, 128, false, 0, 0, 0, 113, 586, 301, 10, false},
    {"1600", 1600, 1200, 200, 150, false, 0, 0, 0, 113, 586, 301, 10, false},
};

// Each window filled with its own blue, green and red value; the rest of the frame (margins,
// lines below the grid) with values that must not count.
struct Scene {
    std::vector<UCHAR> raw;
    LONG B[64], G[64], R[64];
};

// Window i gets blue 10 + 3i, green 40 + 2i and red 230 - 3i. At i = 63 these are 199, 166 and 41,
// so every value fits in a byte. The buffer has a stride of w + 8 and h + 4 lines, and everything
// starts at 255.
Scene MakeScene(const Handler& k) {
    Scene s;
    const size_t stride = k.w + 8;
    s.raw.assign(stride * (k.h + 4), 255);
    for (int i = 0; i < 64; ++i) {
        s.B[i] = 10 + 3 * i;
        s.G[i] = 40 + 2 * i;
        s.R[i] = 230 - 3 * i;
    }
    for (size_t row = 0; row < 8; ++row)
        for (size_t line = 0; line < k.winH; ++line)
            for (size_t col = 0; col < 8; ++col)
                for (size_t x = 0; x < k.winW; ++x) {
                    // The grid starts 2 lines and 4 columns in. Both offsets are even, so the
                    // buffer parity used on the next lines matches the image's Bayer parity: blue
                    // on even lines at even columns, red on odd lines at odd columns.
                    const size_t y = 2 + row * k.winH + line, c = 4 + col * k.winW + x;
                    const size_t i = row * 8 + col;
                    const LONG v = (y % 2 == 0) ? (c % 2 == 0 ? s.B[i] : s.G[i]) : (c % 2 == 0 ? s.G[i] : s.R[i]);
                    s.raw[y * stride + c] = static_cast<UCHAR>(v);
                }
    return s;
}

class FrameStatistics : public ::testing::Test {
protected:
    testsupport::LibBench bench;
    // The weights go into the library's SensorOps after KV_Initialize, so this must run after it.
    // The centre 4 x 4 block (rows and columns 2..5) gets weight 2 and every other window gets
    // weight 1.
    void SetUp() override {
        ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        for (size_t i = 0; i < 64; ++i) {
            const size_t r = i / 8, c = i % 8;
            ops()->AeWeight[i] = (r >= 2 && r <= 5 && c >= 2 && c <= 5) ? 2 : 1;
        }
    }
    SensorOps* ops() { return bench.context()->Ops; }
    GainRecord* gains() { return bench.context()->Gains; }
};

TEST_F(FrameStatistics, WindowMeansLumasAndWeightedMeansOfEveryHandler) {
    for (const Handler& k : kHandlers) {
        for (ULONG backlight : {48u, 96u}) {
            SCOPED_TRACE(std::string(k.name) + " backlight " + std::to_string(backlight));
            bench.config()->SensorWidth = k.w;
            bench.config()->SensorHeight = k.h;
            bench.config()->BacklightComp = backlight;
            OpMeasure ae = nullptr, wb = nullptr;
            ASSERT_TRUE(KV_StatisticsFor(k.w, k.h, &ae, &wb));
            const Scene s = MakeScene(k);
            ASSERT_EQ(ae(bench.handle(), &bench.block, gains(), s.raw.data()), 1);

            // For 640 x 480 this is 80 x 60 / 4 = 1200 blue samples per window, with twice that
            // for green.
            const int64_t count = int64_t{k.winW} * k.winH / 4;  // blue (and red) samples per window
            int64_t sumY = 0, wr = 0, wg = 0, wbl = 0, total = 0;
            for (int i = 0; i < 64; ++i) {
                // Window 0 at 640 x 480: (1200 x 10) >> 10 = 11, the sum of 1200 blue samples of
                // 10 shifted right by 10.
                const int64_t B = k.shifted ? (count * s.B[i]) >> k.shB : s.B[i];
                const int64_t G = k.shifted ? (2 * count * s.G[i]) >> k.shG : s.G[i];
                const int64_t R = k.shifted ? (count * s.R[i]) >> k.shR : s.R[i];
                EXPECT_EQ(gains()->AeWinB[i], B) << i;
                EXPECT_EQ(gains()->AeWinG[i], G) << i;
                EXPECT_EQ(gains()->AeWinR[i], R) << i;
                const int64_t y = (B * k.wB + G * k.wG + R * k.wR) >> k.s;
                EXPECT_EQ(gains()->AeWinLuma[i], y) << i;
                sumY += y;
                // The outer windows weigh 48 and the centre windows weigh 2 x backlight. This is
                // done in 64 bits so that huge compensation values do not overflow the expected
                // sums.
                const int64_t w = ops()->AeWeight[i] == 1 ? 48 : 2 * int64_t{backlight};
                wr += w * R, wg += w * G, wbl += w * B, total += w;
            }
            // The sum of 64 lumas shifted right by 6 is their mean, rounded down.
            EXPECT_EQ(ops()->MeanWindowLuma, static_cast<ULONG>(sumY >> 6));
            // The multiplication comes before the division, as in integer arithmetic, so that the
            // expected value is truncated only once.
            auto weighted = [&](int64_t v) { return k.scale300 ? v * 256 / (total * 300) : v / total; };
            EXPECT_EQ(gains()->AeMeanR, weighted(wr));
            EXPECT_EQ(gains()->AeMeanG, weighted(wg));
            EXPECT_EQ(gains()->AeMeanB, weighted(wbl));
            // Every handler gives weighted means on the scale of plain sample means: with equal
            // weights the mean of the window values 10 + 3i (blue) is 104.5.
            if (backlight == 48) {
                // The centre block's mean window index is (3.5 x 8 + 3.5) = 31.5, the same as the
                // whole grid's, so the heavier centre leaves the blue mean at 10 + 3 x 31.5 =
                // 104.5. The tolerance absorbs the rounding down in the shifts and divisions.
                EXPECT_NEAR(gains()->AeMeanB, 104.5, k.shifted ? 4.0 : 1.0);
            }
        }
    }
}

TEST_F(FrameStatistics, UniformFramesGiveEightTimesTheValueWithoutSaturating) {
    for (const Handler& k : kHandlers)
        for (UCHAR v : {UCHAR{0}, UCHAR{37}, UCHAR{255}}) {
            bench.config()->SensorHeight = k.h;
            OpMeasure ae = nullptr, wb = nullptr;
            ASSERT_TRUE(KV_StatisticsFor(k.w, k.h, &ae, &wb));
            // The margins carry the same value, so whether they are counted cannot change the
            // result. At 255 the expected mean of 8 x 255 = 2040 exceeds a byte.
            std::vector<UCHAR> raw(size_t{k.w + 8} * (k.h + 4), v);
            ASSERT_EQ(wb(bench.handle(), &bench.block, gains(), raw.data()), 1);
            EXPECT_EQ(gains()->MeanB, 8u * v) << k.name;
            EXPECT_EQ(gains()->MeanG, 8u * v) << k.name;
            EXPECT_EQ(gains()->MeanR, 8u * v) << k.name;
        }
}

TEST_F(FrameStatistics, WhiteBalanceMeansPerColour) {
    const Handler& k = kHandlers[1];
    std::vector<UCHAR> raw(size_t{k.w + 8} * (k.h + 4), 255);  // margins must not count
    for (size_t y = 2; y < k.h + 2; ++y)
        for (size_t x = 4; x < k.w + 4; ++x)
            raw[y * (k.w + 8) + x] = (y % 2 == 0) ? (x % 2 == 0 ? 30 : 101) : (x % 2 == 0 ? 99 : 250);
    // The image area holds blue 30, greens 101 and 99, and red 250. The results are 8 x 30 = 240,
    // 8 x (101 + 99) / 2 = 800 and 8 x 250 = 2000. The margins at 255 would raise these if they
    // were counted.
    ASSERT_EQ(KV_WbStats640(bench.handle(), &bench.block, gains(), raw.data()), 1);
    EXPECT_EQ(gains()->MeanB, 240u);
    EXPECT_EQ(gains()->MeanG, 800u);
    EXPECT_EQ(gains()->MeanR, 2000u);
}

TEST_F(FrameStatistics, HugeBacklightCompensationDoesNotOverflowTheWeights) {
    const Handler& k = kHandlers[1];
    std::vector<UCHAR> raw(size_t{k.w + 8} * (k.h + 4), 60);
    // Centre windows (rows and columns 2..5) at 200.
    for (size_t y = 2 + 2 * 60; y < 2 + 6 * 60; ++y)
        for (size_t x = 4 + 2 * 80; x < 4 + 6 * 80; ++x) raw[y * (k.w + 8) + x] = 200;
    // This makes the centre weight 2 x (2^32 - 1), far beyond 32 bits, while each of the 48 outer
    // windows weighs 48.
    bench.config()->BacklightComp = 0xFFFFFFFFu;
    // 2400 is the green sample count of one 80 x 60 window, and 11 is the 640 handler's green
    // shift.
    ASSERT_EQ(KV_AeStats640(bench.handle(), &bench.block, gains(), raw.data()), 1);
    // Centre weight 2 x (2^32 - 1) against 48 for each outer window: the centre decides.
    EXPECT_EQ(gains()->AeMeanG, 199);  // window value (2400 x 200) >> 11 = 234, x 256 / 300
    bench.config()->BacklightComp = 0;  // centre weight 0: only the outer windows count
    ASSERT_EQ(KV_AeStats640(bench.handle(), &bench.block, gains(), raw.data()), 1);
    EXPECT_EQ(gains()->AeMeanG, 59);  // (2400 x 60) >> 11 = 70, x 256 / 300
}

// KV_StatisticsFor fills both handlers for a size it knows. For 352 x 288 it returns false and
// leaves the pointers as they were, still the 800 handlers from the call before.
TEST(StatisticsHandlers, InstalledBySensorFrameSize) {
    OpMeasure ae = nullptr, wb = nullptr;
    EXPECT_TRUE(KV_StatisticsFor(1280, 720, &ae, &wb));
    EXPECT_EQ(ae, KV_AeStats1280);
    EXPECT_EQ(wb, KV_WbStats1280);
    EXPECT_TRUE(KV_StatisticsFor(800, 600, &ae, &wb));
    EXPECT_EQ(ae, KV_AeStats800);
    EXPECT_FALSE(KV_StatisticsFor(352, 288, &ae, &wb));
    EXPECT_EQ(ae, KV_AeStats800);
}

// One gate check: the sensor code, the bus mode, the three settle counters the gate reads, the
// frame length passed in, and the expected answer (1 measure, 0 refuse).
struct GateCase {
    ULONG sensor;
    ULONG busMode;
    LONG exposure, clock, flip;
    ULONG length;  // 0: RawFrameSize
    int want;
};

// Several sensors appear with neighbouring counter values on either side of their limit, which
// pins the boundary. For example, OV7670 refuses FlipSettle 8 and accepts 9, and OV7660 refuses 2
// and accepts 3.
TEST(StatisticsGate, RefusedWhileTheSensorSettles) {
    testsupport::LibBench bench;
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    LibConfig* c = bench.config();
    const GateCase cases[] = {
        {sensor_code::OV7670, 2, -1, -1, -1, 0, 1},
        {sensor_code::OV7670, 2, -1, -1, 8, 0, 0},
        {sensor_code::OV7670, 2, -1, -1, 9, 0, 1},
        {sensor_code::OV7670, 2, 1, -1, -1, 0, 0},
        {sensor_code::OV7670, 2, 2, -1, -1, 0, 1},
        {sensor_code::OV7670, 2, -1, -1, -1, 1234, 0},
        {sensor_code::OV7660, 2, -1, -1, 2, 0, 0},
        {sensor_code::OV7660, 2, -1, -1, 3, 0, 1},
        {sensor_code::OV7725, 2, -1, 1, -1, 0, 0},
        {sensor_code::OV9650A, 2, 0, -1, 5, 0, 0},
        {sensor_code::OV9650A, 2, 0, -1, 6, 0, 1},
        {sensor_code::OV9650B, 1, 0, -1, -1, 5, 0},   // full speed: ExposureSettle 0 refuses
        {sensor_code::OV9650B, 1, 1, 2, 0, 5, 1},     // any length but 0
        {sensor_code::OV9650B, 1, 1, 1, -1, 5, 0},
        {sensor_code::PO1030, 2, -1, -1, 0, 0, 1},
        {sensor_code::PO1030, 2, 0, -1, -1, 0, 0},
        {sensor_code::S5K4AAFX, 2, 1, -1, 3, 0, 0},
        {sensor_code::S5K4AAFX, 2, 1, -1, 4, 0, 1},
        {sensor_code::S5K4B1FX04, 2, 0, -1, -1, 0, 0},
        {sensor_code::S5K83AFX, 2, -1, 2, -1, 0, 0},
        {sensor_code::S5K83AFX, 2, -1, 3, -1, 0, 1},
        {sensor_code::SOC360, 2, 0, -1, 0, 0, 1},
        {sensor_code::SOC360, 2, -1, 0, -1, 0, 0},
    };
    // The configured length is set once for all cases. A case with a length of 0 is checked
    // against exactly this size, and OV7670 with 1234 shows that a different length is refused.
    c->RawFrameSize = 313632;
    for (const GateCase& k : cases) {
        // Detection is set before each first call because the second call below clears it.
        c->SensorDetected = 0xFF;
        c->BusMode = k.busMode;
        c->ExposureSettle = k.exposure;
        c->ClockSettle = k.clock;
        c->FlipSettle = k.flip;
        const ULONG len = k.length ? k.length : c->RawFrameSize;
        OpIsStatisticsFrame gate = KV_StatisticsGateFor(k.sensor);
        EXPECT_EQ(gate(bench.handle(), &bench.block, c, len, 0, 0), k.want)
            << "sensor " << k.sensor << " settle " << k.exposure << "/" << k.clock << "/" << k.flip;
        c->SensorDetected = 0;  // nothing is measured before detection
        EXPECT_EQ(gate(bench.handle(), &bench.block, c, len, 0, 0), 0) << "sensor " << k.sensor;
    }
}

}  // namespace
