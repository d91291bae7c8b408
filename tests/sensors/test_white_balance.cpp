// White balance: the automatic step on the red and blue gains, presets, and the saved gains a
// saving sensor reads back instead of its preset.
#include <gtest/gtest.h>

#include "imaging/library.h"
#include "sensors/white_balance_step.h"
#include "support/lib_fake_device.h"

using testsupport::LibBench;

namespace {

// Each table has four R, G, B rows indexed by preset code, with G at 256 in every row; kPlain code
// 2, for example, gives R 185 and B 288. The last flag is otherKeepsGains, which one test turns on
// in a copy of kPlain. kSaving has both flags set and kPlain has both clear.
constexpr WbPresetTable kSaving{{{{280, 256, 409}, {397, 256, 288}, {280, 256, 409}, {267, 256, 419}}}, true, true};
constexpr WbPresetTable kPlain{{{{330, 256, 284}, {316, 256, 261}, {185, 256, 288}, {204, 256, 360}}}, false, false};

class WhiteBalance : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        gains = bench.context()->Gains;
        config = bench.config();
    }
    void Means(ULONG g, ULONG r, ULONG b) {
        gains->MeanG = g;
        gains->MeanR = r;
        gains->MeanB = b;
    }
    // StepOnce passes four zeros for the trailing arguments. It returns 1 when the step changed a
    // gain and 0 when it only lengthened AwbPeriod.
    int StepOnce() { return StepWhiteBalanceWith(bench.handle(), &bench.block, config, gains, 0, 0, 0, 0); }
    LibBench bench;
    GainRecord* gains = nullptr;
    LibConfig* config = nullptr;
};

// Red's mean of 700 is below green's 800, so the red gain rises from 300 to 313; blue's 900 is
// above, so the blue gain falls from 300 to 287. Both move by 13, green stays at 256 and AwbPeriod
// becomes 2.
TEST_F(WhiteBalance, StepMovesRedAndBlueTowardsGreen) {
    gains->WbGainR = 300;
    gains->WbGainG = 256;
    gains->WbGainB = 300;
    Means(800, 700, 900);
    EXPECT_EQ(StepOnce(), 1);
    EXPECT_EQ(gains->WbGainR, 313u);
    EXPECT_EQ(gains->WbGainB, 287u);
    EXPECT_EQ(gains->WbGainG, 256u);
    EXPECT_EQ(gains->AwbPeriod, 2u);
}

// Means within 8 of green, 808 and 792, leave both gains as they are and raise AwbPeriod from 2 to
// 5.
TEST_F(WhiteBalance, EqualMeansOnlyLengthenThePeriod) {
    gains->WbGainR = gains->WbGainB = 300;
    gains->AwbPeriod = 2;
    Means(800, 808, 792);
    EXPECT_EQ(StepOnce(), 0);
    EXPECT_EQ(gains->WbGainR, 300u);
    EXPECT_EQ(gains->WbGainB, 300u);
    EXPECT_EQ(gains->AwbPeriod, 5u);
}

// The gains stay between 8 and 1023: red pushed up from 1020 stops at 1023, and blue pushed down
// from 10 stops at 8.
TEST_F(WhiteBalance, GainsStayInsideTheirRange) {
    gains->WbGainR = 1020;
    gains->WbGainB = 10;
    Means(800, 700, 1300);
    StepOnce();
    EXPECT_EQ(gains->WbGainR, 1023u);
    EXPECT_EQ(gains->WbGainB, 8u);
}

// With FirstAWB unset, a saving table loads its row for the code, sets HueSave and records
// FirstAWB = 1. From then on a load reads the saved RHue, GHue and BHue values instead of the
// preset row.
TEST_F(WhiteBalance, SavingSensorLoadsItsPresetOnceThenTheSavedGains) {
    LoadWhiteBalancePreset(bench.handle(), &bench.block, gains, kSaving, 0);
    EXPECT_EQ(gains->WbPreset, 0u);
    EXPECT_EQ(gains->WbGainR, 280u);
    EXPECT_EQ(gains->WbGainB, 409u);
    EXPECT_EQ(config->HueSave, 1u);
    EXPECT_EQ(LibBench::VendorValue("FirstAWB"), 1u);

    // Streaming moved the gains; the stop saves them, the next start reads them back.
    gains->WbGainR = 301;
    gains->WbGainB = 377;
    SaveWhiteBalance(bench.handle(), &bench.block, nullptr, gains);
    EXPECT_EQ(LibBench::VendorValue("RHue"), 301u);
    gains->WbGainR = gains->WbGainG = gains->WbGainB = 256;
    LoadWhiteBalancePreset(bench.handle(), &bench.block, gains, kSaving, 0);
    EXPECT_EQ(gains->WbGainR, 301u);
    EXPECT_EQ(gains->WbGainG, 256u);
    EXPECT_EQ(gains->WbGainB, 377u);
}

// Saved values pass through the same 8 to 1023 limit: 5000 becomes 1023 and 0xFFFFFFFF becomes 8.
// A value that was never saved gives 128.
TEST_F(WhiteBalance, SavedGainsOutOfRangeAreLimited) {
    LibBench::SetVendor("FirstAWB", 1);
    LibBench::SetVendor("RHue", 5000);
    LibBench::SetVendor("GHue", 0xFFFFFFFF);
    // BHue missing: 128.
    LoadWhiteBalancePreset(bench.handle(), &bench.block, gains, kSaving, 2);
    EXPECT_EQ(gains->WbPreset, 2u);
    EXPECT_EQ(gains->WbGainR, 1023u);
    EXPECT_EQ(gains->WbGainG, 8u);
    EXPECT_EQ(gains->WbGainB, 128u);
}

// A plain table loads its preset even with FirstAWB set. A code outside 0..3 such as 9 takes row 0
// (R 330). With otherKeepsGains set, code 9 leaves the gains as they are (111) but still records
// WbPreset 9.
TEST_F(WhiteBalance, PlainSensorAlwaysLoadsItsPresetAndOtherCodesFollowItsRule) {
    LibBench::SetVendor("FirstAWB", 1);
    LoadWhiteBalancePreset(bench.handle(), &bench.block, gains, kPlain, 2);
    EXPECT_EQ(gains->WbGainR, 185u);
    EXPECT_EQ(gains->WbGainB, 288u);
    LoadWhiteBalancePreset(bench.handle(), &bench.block, gains, kPlain, 9);  // other codes: code 0
    EXPECT_EQ(gains->WbGainR, 330u);
    WbPresetTable keeping = kPlain;
    keeping.otherKeepsGains = true;
    gains->WbGainR = 111;
    LoadWhiteBalancePreset(bench.handle(), &bench.block, gains, keeping, 9);
    EXPECT_EQ(gains->WbGainR, 111u);
    EXPECT_EQ(gains->WbPreset, 9u);
    // Nothing saved without HueSave.
    config->HueSave = 0;
    SaveWhiteBalance(bench.handle(), &bench.block, nullptr, gains);
    EXPECT_FALSE(LibBench::VendorValue("RHue").has_value());
}

}  // namespace
