// Raw look-up tables, the white-balance step and the raw pre-processing routines.
#include <gtest/gtest.h>

#include "imaging/tables/raw_luts.h"
#include "imaging/tables/tables.h"
#include "test_scale_support.h"

namespace {

// Starts each test from the stored curves with gamma and brightness at 0 and every gain at 256,
// which the tests treat as x1 (512 is x2, 128 is x0.5).
class RawLuts : public ::testing::Test {
protected:
    void SetUp() override {
        KV_PrepareToneBank(lib.ctx(), 36, 0);  // stored curves, no remap
        c = lib.config();
        g = lib.ctx()->Gains;
        c->Gamma = 0;
        c->BrightOffset = 0;
        c->GainR = c->GainG = c->GainB = 256;
        g->WbGainR = g->WbGainG = g->WbGainB = 256;
    }
    bool Identity(const UCHAR* lut) {
        for (int i = 0; i < 256; ++i)
            if (lut[i] != i) return false;
        return true;
    }
    scaletest::Lib lib;
    LibConfig* c = nullptr;
    GainRecord* g = nullptr;
};

// With curve 0, which is the identity, zero offsets and unit gains, every entry of the three
// tables must equal its index.
TEST_F(RawLuts, IdentityCurveZeroOffsetsAndUnitGainsGiveIdentityTables) {
    ASSERT_EQ(KV_BuildRawLuts(lib.bench.handle(), lib.block(), c, g, 0, 0, 0, 0), 1);
    EXPECT_TRUE(Identity(lib.ctx()->RawLut));
    EXPECT_TRUE(Identity(lib.ctx()->RawLutR));
    EXPECT_TRUE(Identity(lib.ctx()->RawLutB));
}

TEST_F(RawLuts, OffsetsBrightnessGainsAndCurveFoldIn) {
    c->BrightOffset = 5;
    c->GainG = 512;       // x2
    g->WbGainR = 128;     // x0.5 with GainR 256
    // The expectations fit the trailing arguments as red, green and blue offsets plus a curve
    // index, each added with BrightOffset after the gain: green 100 x2 - 3 + 5 = 202, red 100 x0.5
    // + 10 + 5 = 65, blue 100 + 0 + 5 = 105.
    KV_BuildRawLuts(lib.bench.handle(), lib.block(), c, g, 10, -3, 0, 40);
    const auto& curve = KV_ToneBankOf(lib.ctx())[40];
    EXPECT_EQ(lib.ctx()->RawLut[0], curve[2]);         // 0 - 3 + 5
    EXPECT_EQ(lib.ctx()->RawLut[100], curve[202]);     // 200 + 2
    EXPECT_EQ(lib.ctx()->RawLut[200], 255);            // clamped
    EXPECT_EQ(lib.ctx()->RawLutR[100], curve[65]);     // 50 + 15
    EXPECT_EQ(lib.ctx()->RawLutB[100], curve[105]);
}

TEST_F(RawLuts, CurveIndexIsHeldInsideTheBankAndHugeGainsStayInsideTheClampTable) {
    c->Gamma = 100;
    c->GainR = 0xFFFFFFFF;
    g->WbGainR = 1023;
    // A red gain product of 0xFFFFFFFF x 1023 with a red offset of -100000, and a blue offset of
    // 100000, must still land inside the clamp table, at 255.
    ASSERT_EQ(KV_BuildRawLuts(lib.bench.handle(), lib.block(), c, g, -100000, 0, 100000, 60), 1);
    EXPECT_EQ(lib.ctx()->RawLutR[1], 255);
    EXPECT_EQ(lib.ctx()->RawLutB[0], 255);
    // These fit the sum held inside 0..70: 60 + 100 stops at 70, -5 + 2 at 0, and 30 + 4 stays 34.
    EXPECT_EQ(KV_ToneCurveIndex(60, 100), 70);
    EXPECT_EQ(KV_ToneCurveIndex(-5, 2), 0);
    EXPECT_EQ(KV_ToneCurveIndex(30, 4), 34);
}

// The sign is ignored: up to 8 gives 0, up to 48 gives 1, up to 88 gives 6, up to 128 gives 13, up
// to 256 gives 24, up to 384 gives 36, and anything beyond gives 54.
TEST(RawLutsAwb, StepLadderThresholds) {
    const std::pair<LONG, ULONG> cases[] = {{0, 0},    {8, 0},    {-8, 0},   {9, 1},    {48, 1},  {49, 6},
                                            {88, 6},   {89, 13},  {128, 13}, {129, 24}, {256, 24}, {257, 36},
                                            {384, 36}, {385, 54}, {-385, 54}, {100000, 54}};
    for (auto [d, step] : cases) EXPECT_EQ(KV_AwbStepFor(d), step) << d;
}

TEST_F(RawLuts, SmallDifferencesLeaveGainsAndTablesAndSetPeriod5) {
    KV_BuildRawLuts(lib.bench.handle(), lib.block(), c, g, 0, 0, 0, 0);
    g->MeanG = 500;
    g->MeanR = 508;
    g->MeanB = 492;
    lib.ctx()->RawLut[7] = 99;  // a marker a rebuild would overwrite
    // A difference of 8 is inside the dead band, so no gain moves, no table is rebuilt and the
    // result is 0.
    EXPECT_EQ(KV_AwbStepLuts(lib.bench.handle(), lib.block(), c, g, 0, 0, 0, 0), 0);
    EXPECT_EQ(g->AwbPeriod, 5u);
    EXPECT_EQ(g->WbGainR, 256u);
    EXPECT_EQ(g->WbGainB, 256u);
    EXPECT_EQ(lib.ctx()->RawLut[7], 99);
}

TEST_F(RawLuts, StepMovesGainsTowardGreenAndRebuildsWithPeriod2) {
    g->MeanG = 1000;
    g->MeanR = 616;   // d = 384 -> +36
    g->MeanB = 1385;  // d = -385 -> -54
    // d is green minus the colour's mean, and the gain moves by that step in the same direction.
    EXPECT_EQ(KV_AwbStepLuts(lib.bench.handle(), lib.block(), c, g, 0, 0, 0, 0), 1);
    EXPECT_EQ(g->AwbPeriod, 2u);
    EXPECT_EQ(g->WbGainR, 256u + 36);
    EXPECT_EQ(g->WbGainB, 256u - 54);
    // 100 x 292 >> 8 = 114 and 100 x 202 >> 8 = 78, curve 0 being the identity.
    EXPECT_EQ(lib.ctx()->RawLutR[100], (100 * 292) >> 8);
    EXPECT_EQ(lib.ctx()->RawLutB[100], (100 * 202) >> 8);
    EXPECT_EQ(lib.ctx()->RawLut[100], 100);
}

TEST_F(RawLuts, GainsAreLimitedTo8And1023) {
    g->MeanG = 0;
    g->MeanR = 1000;  // down by 54
    g->MeanB = 0;
    g->WbGainR = 20;
    // Red steps down by 54 from 20 and is held at the floor of 8; blue equals green and stays.
    EXPECT_EQ(KV_AwbStepLuts(lib.bench.handle(), lib.block(), c, g, 0, 0, 0, 0), 1);
    EXPECT_EQ(g->WbGainR, 8u);  // not wrapped around to 1023
    g->MeanR = 0;
    g->MeanG = 1000;
    g->WbGainR = 1000;
    g->WbGainB = 1020;
    KV_AwbStepLuts(lib.bench.handle(), lib.block(), c, g, 0, 0, 0, 0);
    EXPECT_EQ(g->WbGainR, 1023u);
    EXPECT_EQ(g->WbGainB, 1023u);
}

TEST_F(RawLuts, LutBayerAppliesOneTablePerColourOverTheWholeFrameAndLutAllOneTable) {
    for (int i = 0; i < 256; ++i) {
        lib.ctx()->RawLut[i] = 1;
        lib.ctx()->RawLutR[i] = 2;
        lib.ctx()->RawLutB[i] = 3;
    }
    const ULONG w = 16, h = 8;
    scaletest::Frame raw(kvframe::RawBytes(w, h), 50);
    ASSERT_EQ(KV_LutBayer(lib.bench.handle(), lib.block(), raw.data(), w, h), 1);
    const size_t s = w + 8;
    for (size_t y = 0; y < h + 4; ++y)
        for (size_t x = 0; x < s; ++x) {
            // Even rows alternate blue and green, odd rows green and red, over the whole (w + 8) x
            // (h + 4) buffer, margins included.
            const int want = (y & 1) ? ((x & 1) ? 2 : 1) : ((x & 1) ? 1 : 3);
            ASSERT_EQ(raw[y * s + x], want) << x << "," << y;
        }
    ASSERT_EQ(KV_LutAll(lib.bench.handle(), lib.block(), raw.data(), w, h), 1);
    for (UCHAR v : raw) ASSERT_EQ(v, 1);
}

}  // namespace
