// Tone curves, gamma remap, bank preparation, clamp and YCbCr tables, I420 to RGB24.
#include <gtest/gtest.h>

#include <vector>

#include "imaging/tables/raw_luts.h"
#include "imaging/tables/rgb.h"
#include "imaging/tables/tables.h"
#include "test_scale_support.h"

namespace {

using kvtables::Tables;

// Every sample point listed for the four pinned curves must lie exactly on the stored bank; the
// literal checks below repeat some of them without going through that list, and curves 0 and 1
// must be the identity.
TEST(TablesTone, StoredCurvesPassThroughEverySamplePoint) {
    const kvtables::ToneBank& bank = kvtables::StoredToneCurves();
    int n = 0;
    const kvtables::PinnedCurve* pinned = kvtables::PinnedCurves(&n);
    ASSERT_EQ(n, 4);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < pinned[i].count; ++k)
            EXPECT_EQ(bank[pinned[i].curve][pinned[i].points[k].x], pinned[i].points[k].y)
                << "curve " << pinned[i].curve << " at " << pinned[i].points[k].x;
    // The points as the tuning states them, spelled out once more independently of the table.
    EXPECT_EQ(bank[30][4], 13);
    EXPECT_EQ(bank[30][32], 59);
    EXPECT_EQ(bank[30][64], 96);
    EXPECT_EQ(bank[30][128], 156);
    EXPECT_EQ(bank[30][192], 208);
    EXPECT_EQ(bank[70][32], 134);
    EXPECT_EQ(bank[10][240], 241);
    EXPECT_EQ(bank[40][16], 47);
    for (int x = 0; x < 256; ++x) {
        EXPECT_EQ(bank[0][x], x);
        EXPECT_EQ(bank[1][x], x);
    }
}

// Every curve runs from 0 to 255 without falling, and each curve lies on or above the one before
// it at every x.
TEST(TablesTone, EveryCurveIncreasesFromZeroTo255AndLiftsMoreAsItsIndexGrows) {
    const kvtables::ToneBank& bank = kvtables::StoredToneCurves();
    for (int j = 0; j < kvtables::kToneCurves; ++j) {
        EXPECT_EQ(bank[j][0], 0);
        EXPECT_EQ(bank[j][255], 255);
        for (int x = 0; x < 255; ++x) ASSERT_LE(bank[j][x], bank[j][x + 1]) << "curve " << j << " at " << x;
        if (j > 0) {
            for (int x = 0; x < 256; ++x) ASSERT_GE(bank[j][x], bank[j - 1][x]) << "curve " << j << " at " << x;
        }
    }
}

TEST(TablesTone, GammaRemapPassesThroughItsPoints) {
    const kvtables::ToneCurve& remap = kvtables::StoredGammaRemap();
    const std::pair<int, int> points[] = {{4, 5},     {8, 10},    {16, 26},  {32, 75},
                                          {64, 131},  {96, 171},  {128, 199}, {160, 217},
                                          {192, 231}, {224, 245}, {255, 255}, {0, 0}};
    for (auto [x, y] : points) EXPECT_EQ(remap[x], y) << x;
    // Besides the listed points, the remap must never fall between neighbours.
    for (int x = 0; x < 255; ++x) ASSERT_LE(remap[x], remap[x + 1]);
}

// Only sensors 112, 67, 231 and 121 with gamma type 1 get the remapped bank, remap[stored[j][x]];
// every other case keeps the stored values.
TEST(TablesTone, BankIsRemappedForTheListedSensorsOnlyWithGammaType1) {
    const auto& stored = kvtables::StoredToneCurves();
    const auto& remap = kvtables::StoredGammaRemap();
    struct Case {
        ULONG sensor;
        UCHAR gammaType;
        bool remapped;
    };
    const Case cases[] = {{112, 1, true}, {67, 1, true},   {231, 1, true}, {121, 1, true},
                          {71, 1, false}, {112, 0, false}, {36, 1, false}, {73, 2, false}};
    scaletest::Lib lib;
    // This compares addresses: an unprepared context uses the stored bank itself, not a copy.
    EXPECT_EQ(&KV_ToneBankOf(lib.ctx()), &stored);  // before any preparation
    // One context is prepared again for each case, so a later preparation must also undo an
    // earlier remap, as when 121 is followed by 71.
    for (const Case& c : cases) {
        KV_PrepareToneBank(lib.ctx(), c.sensor, c.gammaType);
        for (int j : {0, 10, 40, 70})
            for (int x : {0, 16, 100, 255})
                EXPECT_EQ(KV_ToneBankOf(lib.ctx())[j][x], c.remapped ? remap[stored[j][x]] : stored[j][x])
                    << "sensor " << c.sensor << " type " << int(c.gammaType);
    }
}

// Two cameras of different models at once: the second camera's library start chooses its own
// bank and leaves the first camera's raw tables as they were.
TEST(TablesTone, EachContextKeepsTheBankItsSensorChose) {
    // Two contexts are prepared with different sensors; preparing the second must not change the
    // first one's tables.
    scaletest::Lib ov9650, po1030;
    auto lut = [](scaletest::Lib& lib) {
        LibConfig* c = lib.config();
        c->Gamma = 0;
        c->BrightOffset = 0;
        c->GainR = c->GainG = c->GainB = 256;
        // RawLut ends up as curve 40 of the context's bank, as the last check confirms.
        EXPECT_EQ(KV_BuildRawLuts(lib.bench.handle(), lib.block(), c, lib.ctx()->Gains, 0, 0, 0, 40), 1);
        return std::vector<UCHAR>(lib.ctx()->RawLut, lib.ctx()->RawLut + 256);
    };
    KV_PrepareToneBank(ov9650.ctx(), 112, 1);
    const std::vector<UCHAR> before = lut(ov9650);
    KV_PrepareToneBank(po1030.ctx(), 71, 1);
    EXPECT_EQ(lut(ov9650), before);
    EXPECT_NE(lut(po1030), before);
    const auto& remapped = kvtables::RemappedToneCurves()[40];
    EXPECT_EQ(before, std::vector<UCHAR>(remapped.begin(), remapped.end()));
}

TEST(TablesTone, ClampTableCoversMinus300To2771) {
    // The returned pointer is at the entry for 0, so indexes from -300 up to 2771 are valid: 300 +
    // 2772 = 3072 entries.
    KV_BuildClampTable();
    const UCHAR* c = KV_ClampTable();
    EXPECT_EQ(c[-300], 0);
    EXPECT_EQ(c[-1], 0);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(c[i], i);
    EXPECT_EQ(c[256], 255);
    EXPECT_EQ(c[2771], 255);
    EXPECT_EQ(kvtables::kClampEntries, 3072);
}

TEST(TablesTone, YcbcrProductsTruncateTowardZero) {
    KV_BuildYuvTables();
    const auto& t = Tables();
    EXPECT_EQ(t.vToR[128], 0);
    EXPECT_EQ(t.vToR[255], 178);   // 127 x 1.4017 = 178.02
    EXPECT_EQ(t.vToR[0], -179);    // -128 x 1.4017 = -179.4
    EXPECT_EQ(t.uToB[255], 225);   // 225.07
    EXPECT_EQ(t.uToB[0], -226);    // -226.8
    EXPECT_EQ(t.uToG[129], 0);     // 0.3437
    EXPECT_EQ(t.uToG[127], 0);
    EXPECT_EQ(t.vToG[131], 2);     // 2.14
    EXPECT_EQ(t.vToG[125], -2);
}

// With Y, U and V all at 128, every chroma product is 0, so every byte is 128.
TEST(TablesTone, GreyI420GivesGreyRgbEverywhere) {
    const ULONG w = 16, h = 8;
    scaletest::Frame src(kvframe::I420Bytes(w, h), 128), dst(3 * w * h, 0);
    ASSERT_EQ(KV_I420ToRgb24(src, dst, w, h), 1);
    for (UCHAR b : dst) ASSERT_EQ(b, 128);
}

TEST(TablesTone, RgbIsBottomUpBgr) {
    const ULONG w = 4, h = 2;
    scaletest::Frame src(kvframe::I420Bytes(w, h), 128), dst(3 * w * h, 0);
    src[0] = 10;      // top-left luma
    src[w * h] = 255;  // U of the first chroma pair: blue up
    ASSERT_EQ(KV_I420ToRgb24(src, dst, w, h), 1);
    // Image line 0 is the last output line; its first pixel is B, G, R.
    const UCHAR* p = dst.data() + 3 * w * (h - 1);
    // B = 10 + uToB[255] = 235; R gets no V term because V is 128.
    EXPECT_EQ(p[0], 10 + 225);
    EXPECT_EQ(p[1], 0);  // 10 - 43 clamps
    EXPECT_EQ(p[2], 10);
    EXPECT_EQ(dst[0], 255);  // image line 1 shares the chroma: 128 + 225 clamps
}

TEST(TablesTone, RgbRefusesOddSizesAndShortBuffers) {
    scaletest::Frame src(kvframe::I420Bytes(4, 4), 128), dst(3 * 4 * 4, 7);
    // An odd width, a source one byte short or a destination one byte short each return 0 and
    // leave the destination untouched.
    EXPECT_EQ(KV_I420ToRgb24(src, dst, 3, 4), 0);
    EXPECT_EQ(KV_I420ToRgb24(std::span(src).first(src.size() - 1), dst, 4, 4), 0);
    EXPECT_EQ(KV_I420ToRgb24(src, std::span(dst).first(dst.size() - 1), 4, 4), 0);
    for (UCHAR b : dst) EXPECT_EQ(b, 7);
}

}  // namespace
