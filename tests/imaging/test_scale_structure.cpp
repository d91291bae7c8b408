// The scalers on pictures with structure, where flat fields cannot tell a right scaler from one
// that mixes up its directions, its block positions or its two weights: a ramp across and a
// ramp down must stay ramps, each in its own direction, with the end points where they were.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "imaging/scale/scale.h"
#include "test_scale_support.h"

namespace {

using scaletest::Frame;

// Each output sample of the 2:1 reduction is the truncating mean of its own 2 x 2 block: with
// luma x + 4y the block at output (i, j) holds 8i + 32j + 10 in all, so the output is
// 2i + 8j + 2 (for instance (0 + 1 + 4 + 5) >> 2 = 2 at the origin, (14 + 15 + 18 + 19) >> 2 = 16
// at (3, 1)).
TEST(ScaleStructure, Down2I420TakesEachOutputFromItsOwnBlock) {
    const ULONG w = 8, h = 4;
    Frame src(kvframe::I420Bytes(2 * w, 2 * h), 128), dst(kvframe::I420Bytes(w, h), 0);
    for (ULONG y = 0; y < 2 * h; ++y)
        for (ULONG x = 0; x < 2 * w; ++x) src[y * 2 * w + x] = static_cast<UCHAR>(x + 4 * y);
    ASSERT_EQ(KV_Down2I420(nullptr, src, dst, w, h), 1);
    for (ULONG j = 0; j < h; ++j)
        for (ULONG i = 0; i < w; ++i) EXPECT_EQ(dst[j * w + i], 2 * i + 8 * j + 2) << i << "," << j;
}

// A scaler of a planar or packed luma, seen as a function of (source, width, height) to
// (output, width, height).
struct LumaScaler {
    const char* name;
    ULONG inW, inH, outW, outH;
    bool yuy2;  // luma every second byte, else an I420 Y plane
    // Source position (in samples) that the last output column and the last output line read.
    double lastColumnFrom, lastLineFrom;
    std::function<int(const Frame&, Frame&)> run;
};

size_t Bytes(bool yuy2, ULONG w, ULONG h) { return yuy2 ? kvframe::Yuy2Bytes(w, h) : kvframe::I420Bytes(w, h); }
UCHAR& Luma(Frame& f, bool yuy2, ULONG w, ULONG x, ULONG y) { return f[yuy2 ? 2 * (y * w + x) : y * w + x]; }

class ScaleRamp : public ::testing::TestWithParam<LumaScaler> {};

// A ramp across (luma growing with the column, the same on every line) comes out the same on
// every line and never falling across it; a ramp down, the same with lines and columns
// exchanged. Chroma is flat at 128 and stays so.
TEST_P(ScaleRamp, RampsStayRampsInTheirOwnDirection) {
    const LumaScaler& s = GetParam();
    for (bool across : {true, false}) {
        Frame src(Bytes(s.yuy2, s.inW, s.inH), 128);
        const ULONG span = across ? s.inW - 1 : s.inH - 1;
        for (ULONG y = 0; y < s.inH; ++y)
            for (ULONG x = 0; x < s.inW; ++x) Luma(src, s.yuy2, s.inW, x, y) = static_cast<UCHAR>((across ? x : y) * 250 / span);
        Frame out(Bytes(s.yuy2, s.outW, s.outH), 0);
        ASSERT_EQ(s.run(src, out), 1);
        const ULONG along = across ? s.outW : s.outH, other = across ? s.outH : s.outW;
        for (ULONG k = 0; k < other; ++k) {
            int previous = -1;
            for (ULONG i = 0; i < along; ++i) {
                const int v = across ? Luma(out, s.yuy2, s.outW, i, k) : Luma(out, s.yuy2, s.outW, k, i);
                const int first = across ? Luma(out, s.yuy2, s.outW, i, 0) : Luma(out, s.yuy2, s.outW, 0, i);
                ASSERT_EQ(v, first) << (across ? "across" : "down") << " at " << i << " of line/column " << k;
                ASSERT_GE(v, previous) << (across ? "across" : "down") << " at " << i;
                previous = v;
            }
        }
        // The far end is what the source holds where the last output sample reads it.
        const int last = across ? Luma(out, s.yuy2, s.outW, s.outW - 1, 0) : Luma(out, s.yuy2, s.outW, 0, s.outH - 1);
        const double from = across ? s.lastColumnFrom : s.lastLineFrom;
        EXPECT_NEAR(last, from * 250 / span, 1.5) << (across ? "across" : "down");
        const size_t firstChroma = s.yuy2 ? 1 : static_cast<size_t>(s.outW) * s.outH;
        for (size_t b = firstChroma; b < out.size(); b += s.yuy2 ? 2 : 1) ASSERT_EQ(out[b], 128) << "chroma byte " << b;
    }
}

// Up352 maps both directions by j x 239 / 287 (the picture keeps its proportions and loses
// columns on the right); the crop-and-scale maps end to end; the PO1030 scaler maps by
// j x 119 / 143, its I420 form from source column 7 on; Up1280 doubles across and follows the
// line maps down.
INSTANTIATE_TEST_SUITE_P(
    Scalers, ScaleRamp,
    ::testing::Values(
        LumaScaler{"Up352I420", 320, 240, 352, 288, false, 351.0 * 239 / 287, 239,
                   [](const Frame& in, Frame& out) { return KV_Up352I420(nullptr, in, out); }},
        LumaScaler{"Up352Yuy2", 320, 240, 352, 288, true, 351.0 * 239 / 287, 239,
                   [](const Frame& in, Frame& out) { return KV_Up352Yuy2(nullptr, in, out); }},
        LumaScaler{"CropScaleI420", 320, 240, 640, 480, false, 319, 239,
                   [](const Frame& in, Frame& out) {
                       scaletest::Lib lib;
                       return KV_CropScaleI420(lib.block(), in, 320, 240, CropWindow{0, 0, 320, 240}, out, 640, 480);
                   }},
        LumaScaler{"CropScaleYuy2", 320, 240, 640, 480, true, 319, 239,
                   [](const Frame& in, Frame& out) {
                       scaletest::Lib lib;
                       return KV_CropScaleYuy2(lib.block(), in, 320, 240, CropWindow{0, 0, 320, 240}, out, 640, 480);
                   }},
        LumaScaler{"PO1030I420", 160, 120, 176, 144, false, 7 + 175.0 * 119 / 143, 119,
                   [](const Frame& in, Frame& out) { return KV_ScalePO1030I420(nullptr, in, out); }},
        LumaScaler{"PO1030Yuy2", 160, 120, 176, 144, true, 175.0 * 119 / 143, 119,
                   [](const Frame& in, Frame& out) { return KV_ScalePO1030Yuy2(nullptr, in, out); }},
        LumaScaler{"Up1280Yuy2", 640, 480, 1280, 1024, true, 639, 479,
                   [](const Frame& in, Frame& out) {
                       scaletest::Lib lib;
                       KV_BuildScaleMaps(lib.ctx(), 1280, 1024);
                       return KV_Up1280Yuy2(lib.block(), in, out, 1024);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
