// Every scaling stage and effect over every size the pipelines use it at, with buffers of
// exactly the size the geometry needs: under AddressSanitizer a single byte read or written
// outside them fails the run. Each stage must also accept exactly these buffers and refuse one
// byte less.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "imaging/effects/effects.h"
#include "imaging/scale/scale.h"
#include "test_scale_support.h"

namespace {

using scaletest::Frame;

struct Size {
    ULONG w, h;
};

// Runs a stage with exact buffers, then with each buffer one byte short (must refuse).
void Exercise(const std::string& what, size_t srcBytes, size_t dstBytes,
              const std::function<int(std::span<const UCHAR>, std::span<UCHAR>)>& stage) {
    // A cheap pattern with structure in every direction (random numbers cost more than the stage).
    Frame src(srcBytes);
    for (size_t i = 0; i < srcBytes; ++i) src[i] = static_cast<UCHAR>(i * 37 + (i >> 9) * 11);
    Frame dst(dstBytes, 0);
    EXPECT_EQ(stage(src, dst), 1) << what;
    Frame untouched(dstBytes, 0x5A);
    EXPECT_EQ(stage(std::span(src).first(srcBytes - 1), untouched), 0) << what << " short source";
    EXPECT_EQ(stage(src, std::span(untouched).first(dstBytes - 1)), 0) << what << " short destination";
    for (UCHAR b : untouched) ASSERT_EQ(b, 0x5A) << what << ": a refused stage wrote";
}

TEST(ScaleSweep, BayerHalfAndHalfDemosaic) {
    scaletest::Lib lib;
    for (Size s : {Size{160, 120}, Size{320, 240}, Size{640, 480}, Size{800, 600}}) {
        const std::string n = std::to_string(s.w);
        Exercise("BayerHalf " + n, kvframe::RawBytes(2 * s.w, 2 * s.h), kvframe::RawBytes(s.w, s.h),
                 [&](auto a, auto b) { return KV_BayerHalf(lib.block(), a, b, s.w, s.h); });
        for (ULONG cpu : {0u, 1u, 2u}) {
            lib.cpu(cpu);
            Exercise("HalfDemosaic " + n, kvframe::RawBytes(2 * s.w, 2 * s.h), kvframe::HalfRgbBytes(s.w, s.h),
                     [&](auto a, auto b) { return KV_HalfDemosaic(lib.block(), a, b, s.w, s.h); });
        }
    }
}

TEST(ScaleSweep, Down2) {
    for (Size s : {Size{160, 120}, Size{176, 144}, Size{320, 240}, Size{640, 480}, Size{800, 600}}) {
        Exercise("Down2I420", kvframe::I420Bytes(2 * s.w, 2 * s.h), kvframe::I420Bytes(s.w, s.h),
                 [&](auto a, auto b) { return KV_Down2I420(nullptr, a, b, s.w, s.h); });
        Exercise("Down2Yuy2", kvframe::Yuy2Bytes(2 * s.w, 2 * s.h), kvframe::Yuy2Bytes(s.w, s.h),
                 [&](auto a, auto b) { return KV_Down2Yuy2(nullptr, a, b, s.w, s.h); });
    }
}

TEST(ScaleSweep, FixedGeometryScalers) {
    scaletest::Lib lib;
    Exercise("Up352I420", kvframe::I420Bytes(320, 240), kvframe::I420Bytes(352, 288),
             [&](auto a, auto b) { return KV_Up352I420(nullptr, a, b); });
    Exercise("Up352Yuy2", kvframe::Yuy2Bytes(320, 240), kvframe::Yuy2Bytes(352, 288),
             [&](auto a, auto b) { return KV_Up352Yuy2(nullptr, a, b); });
    Exercise("PO1030I420", kvframe::I420Bytes(160, 120), kvframe::I420Bytes(176, 144),
             [&](auto a, auto b) { return KV_ScalePO1030I420(nullptr, a, b); });
    Exercise("PO1030Yuy2", kvframe::Yuy2Bytes(160, 120), kvframe::Yuy2Bytes(176, 144),
             [&](auto a, auto b) { return KV_ScalePO1030Yuy2(nullptr, a, b); });
    for (ULONG h : {1024u, 960u}) {
        // The maps as the table preparation builds them for that output, and maps left from
        // another size: the stage stays inside its frames with either.
        for (ULONG mapHeight : {h, 1024u, 960u, 600u}) {
            KV_BuildScaleMaps(lib.ctx(), 1280, mapHeight);
            Exercise("Up1280 " + std::to_string(h), kvframe::Yuy2Bytes(640, 480), kvframe::Yuy2Bytes(1280, h),
                     [&](auto a, auto b) { return KV_Up1280Yuy2(lib.block(), a, b, h); });
        }
    }
    Exercise("Up1600", kvframe::Yuy2Bytes(1280, 960), kvframe::Yuy2Bytes(1600, 1200),
             [&](auto a, auto b) { return KV_Up1600Yuy2(nullptr, a, b); });
}

TEST(ScaleSweep, CropScaleOverZoomWindowsOfEveryOutputSize) {
    scaletest::Lib lib;
    const Size outs[] = {{160, 120}, {176, 144},  {320, 240},  {352, 288},   {640, 480},
                         {720, 480}, {800, 600},  {1024, 768}, {1280, 960},  {1280, 1024}, {1600, 1200}};
    // No zoom, a centred window, the largest zoom (two lines left) pushed to the left and top
    // edges, and a zoom beyond the largest (held there).
    struct Zoom {
        ULONG zoom, pan, tilt;
    };
    const Zoom zooms[] = {{0, 0, 0}, {100, 0, 0}, {767, 65535, 65535}, {4000, 0, 0}};
    for (Size o : outs) {
        for (const Zoom& zm : zooms) {
            const CropWindow win = KV_ZoomWindow(o.w, o.h, zm.zoom, zm.pan, zm.tilt);
            const std::string n = std::to_string(o.w) + "x" + std::to_string(o.h) + " zoom " + std::to_string(zm.zoom);
            Exercise("CropScaleI420 " + n, kvframe::I420Bytes(o.w, o.h), kvframe::I420Bytes(o.w, o.h),
                     [&](auto a, auto b) { return KV_CropScaleI420(lib.block(), a, o.w, o.h, win, b, o.w, o.h); });
            Exercise("CropScaleYuy2 " + n, kvframe::Yuy2Bytes(o.w, o.h), kvframe::Yuy2Bytes(o.w, o.h),
                     [&](auto a, auto b) { return KV_CropScaleYuy2(lib.block(), a, o.w, o.h, win, b, o.w, o.h); });
        }
    }
    // Sensor-size frames scaled to every output (the S5K4B1 composition).
    for (Size sensor : {Size{800, 600}, Size{1600, 1200}})
        for (Size o : outs)
            Exercise("CropScale sensor", kvframe::Yuy2Bytes(sensor.w, sensor.h), kvframe::Yuy2Bytes(o.w, o.h),
                     [&](auto a, auto b) {
                         return KV_CropScaleYuy2(lib.block(), a, sensor.w, sensor.h, CropWindow{0, 0, sensor.w, sensor.h},
                                                 b, o.w, o.h);
                     });
}

TEST(ScaleSweep, SharpenInPlace) {
    scaletest::Lib lib;
    for (ULONG cpu : {0u, 1u, 2u}) {
        lib.cpu(cpu);
        for (Size s : {Size{352, 288}, Size{176, 144}, Size{1600, 1200}, Size{18, 4}}) {
            Frame i420 = scaletest::Random(kvframe::I420Bytes(s.w, s.h), 1);
            EXPECT_EQ(KV_SharpenI420(lib.block(), i420, s.w, s.h, 40), 1);
            EXPECT_EQ(KV_SharpenI420(lib.block(), std::span(i420).first(s.w * s.h - 1), s.w, s.h, 40), 0);
            Frame yuy2 = scaletest::Random(kvframe::Yuy2Bytes(s.w, s.h), 2);
            EXPECT_EQ(KV_SharpenYuy2(lib.block(), yuy2, s.w, s.h, 40), 1);
            EXPECT_EQ(KV_SharpenYuy2(lib.block(), std::span(yuy2).first(yuy2.size() - 1), s.w, s.h, 40), 0);
        }
    }
}

TEST(ScaleSweep, EffectsAtEverySizeTheyServe) {
    scaletest::Lib lib;
    const Size sizes[] = {{160, 120}, {176, 144}, {320, 240}, {640, 480},  {800, 600},
                          {1024, 768}, {1280, 960}, {1280, 1024}, {1600, 1200}};
    for (Size s : sizes) {
        const std::string n = std::to_string(s.w) + "x" + std::to_string(s.h);
        for (ULONG mode : {1u, 2u, 3u, 4u, 6u, 8u}) {
            const std::string m = " mode " + std::to_string(mode) + " " + n;
            Exercise("EffectI420" + m, kvframe::PaddedI420Bytes(s.w, s.h), kvframe::I420Bytes(s.w, s.h),
                     [&](auto a, auto b) { return KV_EffectI420(lib.block(), mode, a, b, s.w, s.h); });
            Exercise("EffectYuy2" + m, kvframe::PaddedYuy2Bytes(s.w, s.h), kvframe::Yuy2Bytes(s.w, s.h),
                     [&](auto a, auto b) { return KV_EffectYuy2(lib.block(), mode, a, b, s.w, s.h); });
        }
        Frame plain(kvframe::Yuy2Bytes(s.w, s.h), 3);
        EXPECT_EQ(KV_MosaicYuy2(lib.block(), plain, s.w, s.h), 1);
        Frame raw(kvframe::RawBytes(s.w, s.h), 3);
        EXPECT_EQ(KV_NegativeRaw(lib.block(), raw), 1);
    }
}

}  // namespace
