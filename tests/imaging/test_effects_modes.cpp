// The picture effects: each mode's defining cases.
#include <gtest/gtest.h>

#include "imaging/effects/effects.h"
#include "test_scale_support.h"

namespace {

using scaletest::Frame;

// A padded frame whose luma (margins included) comes from f(x, y) in image coordinates.
template <class F>
Frame PaddedI420(ULONG w, ULONG h, F f, UCHAR u = 90, UCHAR v = 170) {
    // The padded luma plane is w + 8 samples wide and h + 4 lines tall, a margin of 4 samples each
    // side and 2 lines above and below, and f is called with image coordinates, so margin samples
    // see x from -4 and y from -2.
    Frame p(kvframe::PaddedI420Bytes(w, h));
    // For W = 64 the stride is 72, so image sample (0, 0) lands at index 2 * 72 + 4 = 148.
    const size_t s = w + 8;
    for (size_t Y = 0; Y < h + 4; ++Y)
        for (size_t X = 0; X < s; ++X) p[Y * s + X] = f(static_cast<int>(X) - 4, static_cast<int>(Y) - 2);
    // Chroma planes carry no margin: U starts right after the padded luma and holds (w / 2) * (h /
    // 2) bytes, 512 for 64 x 32, and V fills the rest.
    const size_t luma = kvframe::PaddedI420LumaBytes(w, h), n = (w / 2) * (h / 2);
    std::fill(p.begin() + luma, p.begin() + luma + n, u);
    std::fill(p.begin() + luma + n, p.end(), v);
    return p;
}

template <class F>
Frame PaddedYuy2(ULONG w, ULONG h, F f, UCHAR u = 90, UCHAR v = 170) {
    Frame p(kvframe::PaddedYuy2Bytes(w, h));
    // Two bytes per padded sample: luma on even bytes, then U after an even column and V after an
    // odd one; the margin of 4 is even, so image pairs keep U first.
    const size_t s = 2 * (w + 8);
    for (size_t Y = 0; Y < h + 4; ++Y)
        for (size_t X = 0; X < w + 8; ++X) {
            p[Y * s + 2 * X] = f(static_cast<int>(X) - 4, static_cast<int>(Y) - 2);
            p[Y * s + 2 * X + 1] = (X & 1) ? v : u;
        }
    return p;
}

constexpr ULONG W = 64, H = 32;

TEST(EffectsModes, SepiaAndMonoSetChromaAndLeaveLuma) {
    Frame f = scaletest::Random(kvframe::I420Bytes(W, H), 4);
    const Frame before = f;
    // Sepia rewrites only chroma in place: every U byte, from W * H up to W * H * 5 / 4, becomes
    // 104 and every V byte 144.
    ASSERT_EQ(KV_SepiaI420(nullptr, f, W, H), 1);
    EXPECT_TRUE(std::equal(f.begin(), f.begin() + W * H, before.begin()));
    for (size_t i = W * H; i < W * H * 5 / 4; ++i) ASSERT_EQ(f[i], 104);
    for (size_t i = W * H * 5 / 4; i < f.size(); ++i) ASSERT_EQ(f[i], 144);
    Frame y = scaletest::Random(kvframe::Yuy2Bytes(W, H), 5);
    const Frame ybefore = y;
    ASSERT_EQ(KV_MonoYuy2(nullptr, y, W, H), 1);
    // Odd bytes are chroma in YUY2, so mono sets them to 128 and keeps each luma byte as it was.
    for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(y[i], (i & 1) ? 128 : ybefore[i]);
    ASSERT_EQ(KV_SepiaYuy2(nullptr, y, W, H), 1);
    // In YUY2, U sits at byte offsets 1 mod 4 and V at 3 mod 4, hence 104 and 144 alternating.
    for (size_t i = 1; i < y.size(); i += 2) ASSERT_EQ(y[i], (i % 4 == 1) ? 104 : 144);
}

TEST(EffectsModes, NegativeTwiceRestoresTheRawFrame) {
    const Frame raw = scaletest::BayerChart(640, 480);
    Frame f = raw;
    ASSERT_EQ(KV_NegativeRaw(nullptr, f), 1);
    // Each byte becomes 255 - v, which undoes itself, so the second call below must give back the
    // chart exactly.
    for (size_t i = 0; i < f.size(); ++i) ASSERT_EQ(f[i], 255 - raw[i]);
    KV_NegativeRaw(nullptr, f);
    EXPECT_EQ(f, raw);
}

TEST(EffectsModes, SketchOfAFlatAreaIsLightGreyAndOfAStrongEdgeBlack) {
    // Left half 0, right half 255: at the edge the 18-weighted lower-right sample dominates.
    auto edge = [](int x, int) { return static_cast<UCHAR>(x >= int(W / 2) ? 255 : 0); };
    for (bool yuy2 : {false, true}) {
        Frame out(yuy2 ? kvframe::Yuy2Bytes(W, H) : kvframe::I420Bytes(W, H));
        const Frame in = yuy2 ? PaddedYuy2(W, H, edge) : PaddedI420(W, H, edge);
        ASSERT_EQ(yuy2 ? KV_SketchYuy2(nullptr, in, out, W, H) : KV_SketchI420(nullptr, in, out, W, H), 1);
        auto luma = [&](size_t x, size_t y) { return yuy2 ? out[2 * (y * W + x)] : out[y * W + x]; };
        EXPECT_EQ(luma(4, 10), 231);
        EXPECT_EQ(luma(W - 4, 10), 231);
        EXPECT_EQ(luma(W / 2 - 1, 10), 0);  // lower-right neighbour bright: E = 2 x (18 - 2 - 4) x 255
        for (size_t y = 0; y < H; ++y)
            for (size_t x = 0; x < W; ++x) {
                const UCHAR v = luma(x, y);
                // Anywhere in the frame the test accepts only these three luma levels.
                ASSERT_TRUE(v == 231 || v == 127 || v == 0) << int(v);
            }
        // Output chroma is neutral 128: every byte from W * H on in I420, every odd byte in YUY2.
        const size_t first = yuy2 ? 1 : W * H, step = yuy2 ? 2 : 1;
        for (size_t i = first; i < out.size(); i += step) ASSERT_EQ(out[i], 128);
    }
}

TEST(EffectsModes, ReliefOfAFlatAreaAndItsShiftFor1280WideYuy2) {
    // Flat Y: L = 0, Y' = ((3 Y) >> 6) + 116, or >> 5 at 1280 wide in YUY2.
    auto flat = [](int, int) { return UCHAR{200}; };
    Frame out(kvframe::I420Bytes(W, H));
    ASSERT_EQ(KV_ReliefI420(nullptr, PaddedI420(W, H, flat), out, W, H), 1);
    // Worked: 3 * 200 = 600, 600 >> 6 = 9, plus 116 gives 125; the wide case below gives 600 >> 5
    // = 18, plus 116 = 134.
    EXPECT_EQ(out[5 * W + 5], (600 >> 6) + 116);
    EXPECT_EQ(out[W * H + 3], 128);
    Frame wide(kvframe::Yuy2Bytes(1280, 16));
    ASSERT_EQ(KV_ReliefYuy2(nullptr, PaddedYuy2(1280, 16, flat), wide, 1280, 16), 1);
    EXPECT_EQ(wide[0], (600 >> 5) + 116);
    EXPECT_EQ(wide[1], 128);
    // A bright site lifts its own relief: L = 10 x 55 = 550 above a 200 field.
    auto dot = [](int x, int y) { return UCHAR(x == 10 && y == 10 ? 255 : 200); };
    ASSERT_EQ(KV_ReliefI420(nullptr, PaddedI420(W, H, dot), out, W, H), 1);
    // Worked: 12 * 550 + 3 * 255 = 7365, >> 6 = 115, plus 116 = 231, under the 255 cap.
    EXPECT_EQ(out[10 * W + 10], std::min(255, ((12 * 550 + 3 * 255) >> 6) + 116));
}

TEST(EffectsModes, DarkenTakesTheMinimumOverSevenBySFiveAndCopiesChroma) {
    auto dot = [](int x, int y) { return UCHAR(x == 20 && y == 10 ? 3 : 150); };
    Frame out(kvframe::I420Bytes(W, H));
    scaletest::Lib lib;
    ASSERT_EQ(KV_DarkenI420(lib.block(), PaddedI420(W, H, dot), out, W, H), 1);
    for (int y = 0; y < int(H); ++y)
        for (int x = 0; x < int(W); ++x) {
            // The 7 x 5 minimum spreads the single dark sample to x 17..23 and y 8..12; every
            // other sample keeps 150.
            const bool near = std::abs(x - 20) <= 3 && std::abs(y - 10) <= 2;
            ASSERT_EQ(out[y * W + x], near ? 3 : 150) << x << "," << y;
        }
    // Chroma is copied from the input's unpadded planes, so U starts at 90 and V ends at 170.
    EXPECT_EQ(out[W * H], 90);
    EXPECT_EQ(out.back(), 170);
}

TEST(EffectsModes, MosaicAveragesEachBlockIncludingCutBlocks) {
    // 64 x 40: the last block row has 8 lines. Luma = x + y.
    const ULONG w = 64, h = 40;
    auto ramp = [](int x, int y) { return UCHAR((x + y) & 0xFF); };
    Frame out(kvframe::I420Bytes(w, h));
    ASSERT_EQ(KV_MosaicI420(nullptr, PaddedI420(w, h, ramp), out, w, h), 1);
    // Block (0, 0): mean of x + y over 0..15 each = 15 (exact 15.0).
    EXPECT_EQ(out[0], 15);
    // (15, 15) is the last sample of the first 16 x 16 block, so the whole block holds its mean.
    EXPECT_EQ(out[15 * w + 15], 15);
    // Block (16, 32), 16 x 8: mean of x over 16..31 (23.5) + y over 32..39 (35.5) = 59.
    EXPECT_EQ(out[39 * w + 31], 59);
    EXPECT_EQ(out[w * h], 90);
    // YUY2 in place gives the same luma.
    Frame y(kvframe::Yuy2Bytes(w, h));
    // The YUY2 frame is unpadded and only its luma bytes are set; the mosaic works on it in place.
    for (size_t yy = 0; yy < h; ++yy)
        for (size_t x = 0; x < w; ++x) y[2 * (yy * w + x)] = ramp(int(x), int(yy));
    ASSERT_EQ(KV_MosaicYuy2(nullptr, y, w, h), 1);
    for (size_t i = 0; i < w * h; ++i) ASSERT_EQ(y[2 * i], out[i]);
}

TEST(EffectsModes, ModesWithoutAStageProduceNothing) {
    scaletest::Lib lib;
    // Input bytes are 1 and output bytes 9, so any write by a refused mode would show in the check
    // below.
    const Frame in(kvframe::PaddedI420Bytes(W, H), 1);
    Frame out(kvframe::I420Bytes(W, H), 9);
    for (ULONG mode : {0u, 5u, 7u, 9u, 100u}) EXPECT_EQ(KV_EffectI420(lib.block(), mode, in, out, W, H), 0);
    for (UCHAR b : out) ASSERT_EQ(b, 9);
}

}  // namespace
