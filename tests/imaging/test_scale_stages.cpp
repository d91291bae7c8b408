// Behaviour of the scaling stages: the edge cases of each, and the processor variants agreeing.
#include <gtest/gtest.h>

#include "imaging/kernels/kernel_constants.h"
#include "imaging/scale/scale.h"
#include "test_scale_support.h"

namespace {

using scaletest::Frame;

// Every source sample is 1 and only the sample at odd column and odd line of each 2 x 2 block is
// raised to 2, so each block sums to 5 and 5 >> 2 gives 1.
TEST(ScaleStages, Down2I420Truncates) {
    // Every 2 x 2 block holds 1, 1, 1, 2: the mean 1.25 becomes 1, in every plane.
    const ULONG w = 8, h = 4;
    // The destination starts at 0, so a stage that skipped any output byte would leave a 0 and
    // fail the check below.
    Frame src(kvframe::I420Bytes(2 * w, 2 * h), 1), dst(kvframe::I420Bytes(w, h), 0);
    // Each row is a source plane's byte offset, width and height. For the 16 x 8 source, Y is 16 x
    // 8 at 0, U is 8 x 4 at 4wh = 128, and V is 8 x 4 at 5wh = 160.
    const size_t planes[3][3] = {{0, 2 * w, 2 * h}, {4 * w * h, w, h}, {5 * w * h, w, h}};
    for (auto [off, pw, ph] : planes)
        for (size_t y = 1; y < ph; y += 2)
            for (size_t x = 1; x < pw; x += 2) src[off + y * pw + x] = 2;
    ASSERT_EQ(KV_Down2I420(nullptr, src, dst, w, h), 1);
    for (UCHAR v : dst) ASSERT_EQ(v, 1);
}

// Luma 100 and 104 average to 102 over the block in both directions. Chroma 50 and 60 must come
// from the even source line alone: mixing in the odd line's 250 would give 150 and 155.
TEST(ScaleStages, Down2Yuy2TakesChromaFromTheFirstLine) {
    const ULONG w = 4, h = 2;
    Frame src(kvframe::Yuy2Bytes(2 * w, 2 * h), 0), dst(kvframe::Yuy2Bytes(w, h), 0);
    for (size_t i = 0; i < src.size(); i += 4) {
        // A source line is 2w pixels of 2 bytes, so 4w bytes. The division gives the line number,
        // and its parity picks the chroma.
        const bool firstLine = (i / (4 * w)) % 2 == 0;
        src[i] = 100;
        src[i + 2] = 104;
        src[i + 1] = firstLine ? 50 : 250;
        src[i + 3] = firstLine ? 60 : 250;
    }
    ASSERT_EQ(KV_Down2Yuy2(nullptr, src, dst, w, h), 1);
    for (size_t i = 0; i < dst.size(); i += 4) {
        EXPECT_EQ(dst[i], 102);
        EXPECT_EQ(dst[i + 1], 50);
        EXPECT_EQ(dst[i + 2], 102);
        EXPECT_EQ(dst[i + 3], 60);
    }
}

// A window covering the whole frame, scaled to its own size, must copy every byte exactly, checked
// at three sizes in both layouts.
TEST(ScaleStages, CropScaleWithTheWholeFrameAtTheSameSizeReproducesIt) {
    scaletest::Lib lib;
    struct Size {
        ULONG w, h;
    };
    for (Size s : {Size{640, 480}, Size{1600, 1200}, Size{176, 144}}) {
        const Frame i420 = scaletest::Random(kvframe::I420Bytes(s.w, s.h), 1);
        Frame out(i420.size());
        ASSERT_EQ(KV_CropScaleI420(lib.block(), i420, s.w, s.h, CropWindow{0, 0, s.w, s.h}, out, s.w, s.h), 1);
        EXPECT_EQ(out, i420) << s.w;
        const Frame yuy2 = scaletest::Random(kvframe::Yuy2Bytes(s.w, s.h), 2);
        Frame out2(yuy2.size());
        ASSERT_EQ(KV_CropScaleYuy2(lib.block(), yuy2, s.w, s.h, CropWindow{0, 0, s.w, s.h}, out2, s.w, s.h), 1);
        EXPECT_EQ(out2, yuy2) << s.w;
    }
}

// The window starts off-centre and has odd sides. Values 0 and 255 sit at the ends of the range, 1
// and 254 next to them, so any rounding or overflow in the interpolation would show up as a
// changed byte.
TEST(ScaleStages, CropScaleKeepsFlatFieldsFlat) {
    scaletest::Lib lib;
    for (UCHAR v : {0, 1, 128, 254, 255}) {
        const Frame src(kvframe::Yuy2Bytes(640, 480), v);
        Frame out(kvframe::Yuy2Bytes(1280, 960));
        ASSERT_EQ(KV_CropScaleYuy2(lib.block(), src, 640, 480, CropWindow{37, 11, 501, 377}, out, 1280, 960), 1);
        for (UCHAR b : out) ASSERT_EQ(b, v);
    }
}

// The windows run one column past the right edge, run one line past the bottom, are a single
// column wide, wrap past 2^32 if x0 + width is summed in 32 bits (0xFFFFFFF0 + 32 gives 16), or
// end at column 322 of 320.
TEST(ScaleStages, CropScaleRefusesWindowsOutsideTheFrame) {
    scaletest::Lib lib;
    const Frame src(kvframe::I420Bytes(320, 240), 9);
    Frame out(kvframe::I420Bytes(320, 240), 7);
    const CropWindow bad[] = {{1, 0, 320, 240}, {0, 1, 320, 240}, {0, 0, 1, 240}, {0xFFFFFFF0u, 0, 32, 32},
                              {318, 0, 4, 4}};
    for (const CropWindow& w : bad) {
        EXPECT_EQ(KV_CropScaleI420(lib.block(), src, 320, 240, w, out, 320, 240), 0);
        // The same windows are tried on the buffers' prefixes read as 160 x 120 YUY2 frames, which
        // every window also overruns.
        EXPECT_EQ(KV_CropScaleYuy2(lib.block(), std::span(src).first(kvframe::Yuy2Bytes(160, 120)), 160, 120, w,
                                   std::span(out).first(kvframe::Yuy2Bytes(160, 120)), 160, 120),
                  0);
    }
    // A 2 x 2 output is refused too. The loop after it checks that none of the refused calls wrote
    // into the output.
    EXPECT_EQ(KV_CropScaleI420(lib.block(), src, 320, 240, CropWindow{0, 0, 320, 240}, out, 2, 2), 0);
    for (UCHAR b : out) ASSERT_EQ(b, 7);
}

// Each case is consistent with d = zoom x 80 / 256, truncated, taken off each side. Zoom 767 gives
// 239.7, so d is 239, leaving 480 - 478 = 2 lines. Pan and tilt move x0 and y0 from d toward 0,
// and values past the edge are held at 0.
TEST(ScaleStages, ZoomWindow) {
    struct Case {
        ULONG w, h, zoom, pan, tilt;
        CropWindow want;
    };
    const Case cases[] = {
        {640, 480, 0, 0, 0, {0, 0, 640, 480}},
        {640, 480, 256, 0, 0, {80, 80, 480, 320}},       // d = 80, centred at (d, d)
        {640, 480, 256, 320, 240, {0, 0, 480, 320}},     // pan and tilt at their ends
        {640, 480, 256, 65535, 65535, {0, 0, 480, 320}},
        {640, 480, 256, 160, 120, {40, 40, 480, 320}},
        {640, 480, 767, 0, 0, {239, 239, 162, 2}},        // the largest zoom with two lines
        {640, 480, 5000, 0, 0, {239, 239, 162, 2}},       // beyond it: held there
    };
    for (const Case& c : cases) {
        const CropWindow w = KV_ZoomWindow(c.w, c.h, c.zoom, c.pan, c.tilt);
        EXPECT_EQ(w.x0, c.want.x0) << c.zoom;
        EXPECT_EQ(w.y0, c.want.y0) << c.zoom;
        EXPECT_EQ(w.width, c.want.width) << c.zoom;
        EXPECT_EQ(w.height, c.want.height) << c.zoom;
    }
}

// 1280 to 1600 is 4 to 5, so positions repeat in groups of five. A flat 100 loses one level
// everywhere except the middle of each group, across and down.
TEST(ScaleStages, Up1600LosesOneLevelOfAFlatChannelAtFourOfFivePositions) {
    const Frame src(kvframe::Yuy2Bytes(1280, 960), 100);
    Frame out(kvframe::Yuy2Bytes(1600, 1200));
    ASSERT_EQ(KV_Up1600Yuy2(nullptr, src, out), 1);
    // The middle line of each group of five is the one-pass result across: 99 99 100 99 99.
    const size_t stride = 3200;
    // Group 239 is the last one: 1200 / 5 = 240 line groups.
    for (size_t g : {0u, 1u, 239u}) {
        const UCHAR* line = out.data() + (5 * g + 2) * stride;
        for (size_t k = 0; k < 320; ++k)
            for (size_t n = 0; n < 5; ++n) ASSERT_EQ(line[2 * (5 * k + n)], n == 2 ? 100 : 99) << k << "," << n;
        // 160 groups of five macropixels of 4 bytes (800 macropixels, 1600 pixels), with U at
        // offset 1 and V at offset 3.
        for (size_t k = 0; k < 160; ++k)
            for (size_t n = 0; n < 5; ++n) {
                ASSERT_EQ(line[4 * (5 * k + n) + 1], n == 2 ? 100 : 99);
                ASSERT_EQ(line[4 * (5 * k + n) + 3], n == 2 ? 100 : 99);
            }
    }
    // Column 2 of each group, down: the same pattern.
    for (size_t n = 0; n < 5; ++n) EXPECT_EQ(out[n * stride + 2 * 2], n == 2 ? 100 : 99);
}

TEST(ScaleStages, Up1280FollowsTheLineMapsAndKeepsFlatFields) {
    scaletest::Lib lib;
    // The maps are rebuilt for each output height before the stage runs, since the stage reads
    // them from the context.
    for (ULONG h : {1024u, 960u}) {
        KV_BuildScaleMaps(lib.ctx(), 1280, h);
        const Frame src(kvframe::Yuy2Bytes(640, 480), 77);
        Frame out(kvframe::Yuy2Bytes(1280, h));
        ASSERT_EQ(KV_Up1280Yuy2(lib.block(), src, out, h), 1);
        for (UCHAR b : out) ASSERT_EQ(b, 77);
    }
    // A vertical ramp: luma of line j follows source line ScaleIndex[j] and the next.
    Frame ramp(kvframe::Yuy2Bytes(640, 480));
    // Every byte of source line y, chroma included, is y / 2, so 0 to 239 from top to bottom.
    for (size_t y = 0; y < 480; ++y)
        for (size_t x = 0; x < 1280; ++x) ramp[y * 1280 + x] = static_cast<UCHAR>(y / 2);
    KV_BuildScaleMaps(lib.ctx(), 1280, 1024);
    Frame out(kvframe::Yuy2Bytes(1280, 1024));
    ASSERT_EQ(KV_Up1280Yuy2(lib.block(), ramp, out, 1024), 1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1023 * 2560], 239);
    // Height 800 is refused even with maps built for 1024.
    EXPECT_EQ(KV_Up1280Yuy2(lib.block(), ramp, out, 800), 0);
}

// Flat fields through Up352 (320 x 240 to 352 x 288) and PO1030 (160 x 120 to 176 x 144), at both
// range ends and two inner values, in both layouts.
TEST(ScaleStages, Up352AndPO1030KeepFlatFields) {
    for (UCHAR v : {0, 3, 128, 255}) {
        const Frame i420(kvframe::I420Bytes(320, 240), v), yuy2(kvframe::Yuy2Bytes(320, 240), v);
        Frame o1(kvframe::I420Bytes(352, 288)), o2(kvframe::Yuy2Bytes(352, 288));
        ASSERT_EQ(KV_Up352I420(nullptr, i420, o1), 1);
        ASSERT_EQ(KV_Up352Yuy2(nullptr, yuy2, o2), 1);
        for (UCHAR b : o1) ASSERT_EQ(b, v);
        for (UCHAR b : o2) ASSERT_EQ(b, v);
        const Frame p1(kvframe::I420Bytes(160, 120), v), p2(kvframe::Yuy2Bytes(160, 120), v);
        Frame q1(kvframe::I420Bytes(176, 144)), q2(kvframe::Yuy2Bytes(176, 144));
        ASSERT_EQ(KV_ScalePO1030I420(nullptr, p1, q1), 1);
        ASSERT_EQ(KV_ScalePO1030Yuy2(nullptr, p2, q2), 1);
        for (UCHAR b : q1) ASSERT_EQ(b, v);
        for (UCHAR b : q2) ASSERT_EQ(b, v);
    }
}

TEST(ScaleStages, PO1030I420StartsAtColumn7) {
    // Luma equal to its column number: output column 0 reads source column 7, the last 153.
    Frame src(kvframe::I420Bytes(160, 120), 128);
    for (size_t y = 0; y < 120; ++y)
        for (size_t x = 0; x < 160; ++x) src[y * 160 + x] = static_cast<UCHAR>(x);
    Frame out(kvframe::I420Bytes(176, 144));
    ASSERT_EQ(KV_ScalePO1030I420(nullptr, src, out), 1);
    EXPECT_EQ(out[0], 7);
    // 175 x 119 = 20825 = 145 x 143 + 90.
    EXPECT_EQ(out[175], 152);  // 145 + 90/143 of the way to 146, from column 7, truncated
}

TEST(ScaleStages, BayerHalfKeepsFlatColoursAndTheBayerPhase) {
    // A flat colour per Bayer site survives the half-scale, margins included.
    const ULONG w = 320, h = 240;
    Frame raw(kvframe::RawBytes(2 * w, 2 * h));
    // The raw stride has 8 margin columns and the frame has 4 margin lines. The fill covers the
    // margins as well, so the stage's reads of them see the same colours.
    const size_t S = 2 * w + 8;
    for (size_t y = 0; y < 2 * h + 4; ++y)
        for (size_t x = 0; x < S; ++x) raw[y * S + x] = (y & 1) ? ((x & 1) ? 200 : 120) : ((x & 1) ? 120 : 40);
    Frame out(kvframe::RawBytes(w, h));
    ASSERT_EQ(KV_BayerHalf(nullptr, raw, out, w, h), 1);
    const size_t s = w + 8;
    for (size_t y = 0; y < h + 4; ++y)
        for (size_t x = 0; x < s; ++x)
            ASSERT_EQ(out[y * s + x], (y & 1) ? ((x & 1) ? 200 : 120) : ((x & 1) ? 120 : 40)) << x << "," << y;
    for (UCHAR v : {UCHAR{255}, UCHAR{1}}) {
        const Frame flat(raw.size(), v);
        ASSERT_EQ(KV_BayerHalf(nullptr, flat, out, w, h), 1);
        for (UCHAR b : out) ASSERT_EQ(b, v);
    }
}

// Processor type 2 gives the reference, and types 0 and 1 must match it byte for byte. Type 3
// reports success but must leave the output untouched. The 40 x 6 size exercises a very small
// frame.
TEST(ScaleStages, HalfDemosaicVariantsAgreeAndCpuType3DoesNothing) {
    scaletest::Lib lib;
    struct Size {
        ULONG w, h;
    };
    for (Size s : {Size{160, 120}, Size{320, 240}, Size{640, 480}, Size{40, 6}}) {
        const Frame raw = scaletest::Random(kvframe::RawBytes(2 * s.w, 2 * s.h), s.w);
        Frame ref(kvframe::HalfRgbBytes(s.w, s.h));
        lib.cpu(2);
        ASSERT_EQ(KV_HalfDemosaic(lib.block(), raw, ref, s.w, s.h), 1);
        for (ULONG cpu : {0u, 1u}) {
            Frame out(ref.size());
            lib.cpu(cpu);
            ASSERT_EQ(KV_HalfDemosaic(lib.block(), raw, out, s.w, s.h), 1);
            EXPECT_EQ(out, ref) << "cpu " << cpu << " width " << s.w;
        }
        Frame untouched(ref.size(), 5);
        lib.cpu(3);
        EXPECT_EQ(KV_HalfDemosaic(lib.block(), raw, untouched, s.w, s.h), 1);
        for (UCHAR b : untouched) ASSERT_EQ(b, 5);
    }
    // A flat frame gives its value in every colour.
    const Frame flat(kvframe::RawBytes(64, 32), 255);
    Frame out(kvframe::HalfRgbBytes(32, 16));
    lib.cpu(0);
    ASSERT_EQ(KV_HalfDemosaic(lib.block(), flat, out, 32, 16), 1);
    for (UCHAR b : out) ASSERT_EQ(b, 255);
}

TEST(ScaleStages, SharpenVariantsAgreeAndStrengthZeroChangesNothing) {
    scaletest::Lib lib;
    // The kernel constants are reset so that every variant runs with the same threshold and table.
    kernels::ResetConstants(lib.ctx()->Kernel);
    // Strengths cover zero, a small positive, a negative and the largest 16-bit value.
    for (LONG s : {0L, 24L, -40L, 32767L}) {
        for (bool yuy2 : {false, true}) {
            const ULONG w = 352, h = 288;
            const Frame frame = yuy2 ? scaletest::Random(kvframe::Yuy2Bytes(w, h), 3)
                                     : scaletest::Random(kvframe::I420Bytes(w, h), 3);
            Frame ref = frame;
            lib.cpu(2);
            ASSERT_EQ(yuy2 ? KV_SharpenYuy2(lib.block(), ref, w, h, s) : KV_SharpenI420(lib.block(), ref, w, h, s), 1);
            // On random frames any nonzero strength must change something, and zero must change
            // nothing.
            EXPECT_EQ(ref == frame, s == 0);
            for (ULONG cpu : {0u, 1u}) {
                Frame out = frame;
                lib.cpu(cpu);
                ASSERT_EQ(yuy2 ? KV_SharpenYuy2(lib.block(), out, w, h, s) : KV_SharpenI420(lib.block(), out, w, h, s),
                          1);
                EXPECT_EQ(out, ref) << "cpu " << cpu << " s " << s << " yuy2 " << yuy2;
            }
            // Chroma is never touched.
            const size_t first = yuy2 ? 1 : w * h, step = yuy2 ? 2 : 1;
            for (size_t i = first; i < frame.size(); i += step) ASSERT_EQ(ref[i], frame[i]);
        }
    }
}

TEST(ScaleStages, SharpenLeavesAnEdgeOfTsUnsharpenedAndSaturatesTheProduct) {
    scaletest::Lib lib;
    kernels::ResetConstants(lib.ctx()->Kernel);  // T_s 64
    const ULONG w = 32, h = 16;
    Frame frame(kvframe::I420Bytes(w, h), 128);
    // One bright site: L at it is 4 x 127 = 508 > 64; with S = 32767 the product saturates to
    // 32767 (>> 7: 255) and the site goes to 255 instead of wrapping dark.
    frame[8 * w + 8] = 255;
    lib.cpu(2);
    ASSERT_EQ(KV_SharpenI420(lib.block(), frame, w, h, 32767), 1);
    EXPECT_EQ(frame[8 * w + 8], 255);
    // A step of 16 between two flat halves: |L| at the step is 4 x 16 = 64 = T_s: unchanged.
    Frame step(kvframe::I420Bytes(w, h), 100);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 16; x < w; ++x) step[y * w + x] = 116;
    Frame before = step;
    ASSERT_EQ(KV_SharpenI420(lib.block(), step, w, h, 100), 1);
    size_t changed = 0;
    // Only the Y plane is compared.
    for (size_t i = 0; i < w * h; ++i) changed += step[i] != before[i];
    EXPECT_EQ(changed, 0u);
}

}  // namespace
