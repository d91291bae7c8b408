// The shared exposure step: dead band, step sizes, limits, the writes it makes and leaves
// pending, and manual exposure.
#include <gtest/gtest.h>

#include <vector>

#include "imaging/library.h"
#include "sensors/exposure_step.h"
#include "sensors/exposure_tables.h"
#include "support/lib_fake_device.h"

using testsupport::LibBench;

namespace {

// One writer call: which writer ran, and the SensorOps value it found at that moment.
struct Written {
    char what;  // 's' shutter, 'g' gain, 'c' clock
    ULONG value;
};
// Shared by the three writers. It is cleared in SetUp after the first Enter, and by tests between
// phases.
std::vector<Written> g_written;

// The writers record the value held in ops, not an argument, so a write shows what the step had
// stored by then.
void Shutter(LibHandle, LibBlock*, SensorOps* ops, ULONG) { g_written.push_back({'s', ops->Shutter}); }
void Gain(LibHandle, LibBlock*, SensorOps* ops) { g_written.push_back({'g', ops->ExposureGain}); }
void Clock(LibHandle, LibBlock*, SensorOps* ops) { g_written.push_back({'c', ops->ClockDivider}); }

// OV7670's constants with recording writers.
constexpr ExposureSensor kOv7670Like{
    4, 6, {{{80, 14}, {64, 10}, {48, 8}, {24, 4}, {16, 2}}}, 5, Shutter, Gain, Clock, 3, false,
    ExposureWrite::Pending, ExposureWrite::Pending, 3, false, -1, ExposureWrite::Pending, ExposureWrite::Pending, false};
// With these thresholds an error of magnitude 57 exceeds 56 and moves 6 entries, while 56 moves
// only 4, as StepSizesFollowTheThresholds checks.
constexpr ExposureSensor kPo1030Like{
    6, 6, {{{80, 8}, {56, 6}, {36, 4}, {16, 2}}}, 4, Shutter, Gain, Clock, 3, false,
    ExposureWrite::Pending, ExposureWrite::Pending, 3, false, -1, ExposureWrite::Pending, ExposureWrite::Pending, false};

// Each test starts from OV7670 table 'A' at entry 90, with nothing pending and an empty write log.
class Step : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        ops = bench.context()->Ops;
        ops->ExposureTable = OV7670ExposureTable('A');
        ops->ExposureCount = CountExposureEntries(ops->ExposureTable);
        Enter(90);
        g_written.clear();
    }
    // Marking gain and clock as written leaves no pending write from an earlier entry.
    void Enter(LONG index) {
        ops->ExposureIndex = index;
        LoadExposureEntry(ops, index);
        ops->AeSettled = 0;
        ops->GainWritten = ops->ClockWritten = 1;
    }
    int StepBy(LONG error, const ExposureSensor& s = kOv7670Like) {
        return StepExposureWith(s, bench.handle(), &bench.block, ops, error);
    }
    LibBench bench;
    SensorOps* ops = nullptr;
};

TEST_F(Step, DeadBandWidensOnceSettled) {
    ops->AeSettled = 1;
    StepBy(10);  // 4 + 6
    EXPECT_EQ(ops->ExposureIndex, 90);
    EXPECT_EQ(ops->AeSettled, 1u);
    ops->AeSettled = 0;
    // Unsettled, an error of 7 still moves nothing but marks the loop settled.
    StepBy(7);
    EXPECT_EQ(ops->ExposureIndex, 90);
    EXPECT_EQ(ops->AeSettled, 1u);
    ops->AeSettled = 0;
    StepBy(-11);  // outside the narrow band, below the first threshold and at least 8: one entry
    EXPECT_EQ(ops->ExposureIndex, 91);
    EXPECT_EQ(ops->AeSettled, 0u);
    EXPECT_TRUE(g_written.empty());
}

// A positive error lowers the index and a negative one raises it. The step is that of the first
// threshold the magnitude exceeds: 81 moves 14 but 80 moves 10, and 16 or less moves one entry.
TEST_F(Step, StepSizesFollowTheThresholds) {
    struct Case {
        LONG error;
        LONG moved;
    } cases[] = {{81, -14}, {80, -10}, {65, -10}, {64, -8}, {49, -8}, {48, -4}, {25, -4}, {24, -2}, {17, -2}, {16, -1},
                 {-81, 14}, {-17, 2}};
    for (const Case& c : cases) {
        Enter(90);
        StepBy(c.error);
        EXPECT_EQ(ops->ExposureIndex - 90, c.moved) << c.error;
    }
    Enter(90);
    StepBy(-57, kPo1030Like);
    EXPECT_EQ(ops->ExposureIndex, 96);
    Enter(90);
    StepBy(-56, kPo1030Like);
    EXPECT_EQ(ops->ExposureIndex, 94);
}

// From entry 5, an error of 81 would move 14 entries, but the index clamps at 0 and the loop stays
// unsettled. A second push against the limit settles it. The top limit works the same way.
TEST_F(Step, LimitsHoldAndSettleTheLoop) {
    Enter(5);
    StepBy(81);
    EXPECT_EQ(ops->ExposureIndex, 0);
    EXPECT_EQ(ops->AeSettled, 0u);
    StepBy(81);
    EXPECT_EQ(ops->ExposureIndex, 0);
    EXPECT_EQ(ops->AeSettled, 1u);
    Enter(ops->ExposureCount - 1);
    StepBy(-1000000);
    EXPECT_EQ(ops->ExposureIndex, ops->ExposureCount - 1);
    StepBy(INT32_MIN);  // no overflow in the magnitude
    EXPECT_EQ(ops->ExposureIndex, ops->ExposureCount - 1);
    EXPECT_EQ(ops->AeSettled, 1u);
}

// Entry 102 to 104 keeps 153 lines, so no shutter write happens and only the gain is left pending.
// Crossing from 138 to 140 changes the divider: the shutter is written at once, ExposureSettle
// becomes 3, and the next apply writes the gain, then the clock.
TEST_F(Step, ShutterAtOnceGainAndClockOnTheNextFrame) {
    LibConfig* c = bench.config();
    c->ExposureSettle = -1;
    Enter(102);  // 153 lines, gain 12
    StepBy(-20);  // two entries up: 153 lines, gain 14
    ASSERT_EQ(ops->Shutter, 153u);
    EXPECT_TRUE(g_written.empty());
    EXPECT_EQ(ops->GainWritten, 0u);
    EXPECT_EQ(c->ExposureSettle, -1);
    ApplyPendingExposureWith(kOv7670Like, bench.handle(), &bench.block, ops);
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0].what, 'g');
    EXPECT_EQ(g_written[0].value, 14u);
    EXPECT_EQ(ops->GainWritten, 1u);

    g_written.clear();
    Enter(138);  // 459 lines, gain 24: the last entry of divider 0
    StepBy(-17);  // to divider 1, 510 lines, gain 12
    EXPECT_EQ(ops->ClockDivider, 1);
    ASSERT_EQ(g_written.size(), 1u);
    EXPECT_EQ(g_written[0].what, 's');
    EXPECT_EQ(g_written[0].value, 510u);
    EXPECT_EQ(c->ExposureSettle, 3);
    EXPECT_EQ(ops->ClockWritten, 0u);
    ApplyPendingExposureWith(kOv7670Like, bench.handle(), &bench.block, ops);
    ASSERT_EQ(g_written.size(), 3u);
    EXPECT_EQ(g_written[1].what, 'g');
    EXPECT_EQ(g_written[2].what, 'c');
    EXPECT_EQ(g_written[2].value, 1u);
}

// With an empty table, neither an auto step nor holding a manual value moves the index or calls a
// writer.
TEST_F(Step, WithoutATableNothingMoves) {
    ops->ExposureTable = nullptr;
    ops->ExposureCount = 0;
    ops->ExposureIndex = 7;
    EXPECT_EQ(StepBy(-100), 1);
    ops->AutoExposure = 0;
    ops->ExposureValue = 50;
    ops->ExposureMax = 100;
    HoldExposureWith(kOv7670Like, bench.handle(), &bench.block, ops);
    EXPECT_EQ(ops->ExposureIndex, 7);
    EXPECT_TRUE(g_written.empty());
}

// With 165 entries, 100 in 0..100 maps to 163, not to the last entry, 164. Only values above the
// range reach 164.
TEST(ManualExposure, IndexFromTheControlStaysInTheTable) {
    struct Case {
        LONG value, minimum, maximum, count, index;
    } cases[] = {
        {50, 0, 100, 165, 81},            // as the range scales it
        {100, 0, 100, 165, 163},
        {-5, 0, 100, 165, 0},             // below the range: the first entry, not a negative index
        {500, 0, 100, 165, 164},          // above it: the last
        {-10, -10, -10, 165, 0},          // a range of one value
        {3, 10, 5, 165, 0},               // inverted range: no division by zero or below it
        {0, INT32_MIN, INT32_MAX, 165, 82},
        {INT32_MAX, INT32_MIN, INT32_MAX, 165, 164},
        {5, 0, 10, 0, 0},                 // no table
    };
    for (const Case& c : cases)
        EXPECT_EQ(ManualExposureIndex(c.value, c.minimum, c.maximum, c.count), c.index)
            << c.value << " in " << c.minimum << ".." << c.maximum;
}

// The weights 306, 601 and 117 add up to 1024. Equal means of 100 at unit gains (256) give 100 *
// 1024 * 256 >> 18 = 100, so the error is 100 - 78 = 22, which is also stored in LumaError.
// Doubling the red gain gives (15385600 + 15667200 + 2995200) >> 18 = 129.
TEST(LumaError, WeightedMeansThroughTheGains) {
    LibConfig config{};
    GainRecord gains{};
    gains.AeMeanG = gains.AeMeanR = gains.AeMeanB = 100;
    gains.WbGainR = gains.WbGainG = gains.WbGainB = 256;
    EXPECT_EQ(ComputeLumaError(&config, &gains, 78), (100 * 1024 * 256 >> 18) - 78);
    EXPECT_EQ(config.LumaError, 22);
    gains.WbGainR = 512;
    EXPECT_EQ(ComputeLumaError(&config, &gains, 0), (100 * 256 * 601 + 100 * 512 * 306 + 100 * 256 * 117) >> 18);
}

}  // namespace
