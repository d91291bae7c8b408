// The raw stages inside the frame path, on the virtual camera: lens shading judged on the
// output picture of a grey card, and hot pixels gone from it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>
#include <string>

#include "host/library_loop.h"
#include "imaging/colour_matrix.h"
#include "imaging/filters/defect_filter.h"
#include "imaging/shading/shading.h"
#include "imaging/statistics/statistics.h"
#include "imaging/tables/raw_luts.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "sensors/sensor_ops.h"
#include "sim/startup.h"
#include "support/lib_fake_device.h"

namespace {

// Mean luma of a square of the I420 output.
double Patch(std::span<const UCHAR> y, ULONG w, size_t y0, size_t x0, size_t n) {
    double s = 0;
    for (size_t r = y0; r < y0 + n; ++r)
        for (size_t c = x0; c < x0 + n; ++c) s += y[r * w + c];
    return s / double(n * n);
}

// Mean of the green samples of the raw frame's centre 40 x 40 (after the 2-byte prefix).
double RawCentre(host::LibraryLoop& l) {
    const auto raw = l.Raw().subspan(2);
    double s = 0;
    int n = 0;
    for (size_t y = 222; y < 262; ++y)
        for (size_t x = 304; x < 344; ++x)
            if (((y ^ x) & 1) == 1) s += raw[y * 648 + x], ++n;
    return s / n;
}

// The ov7725 installation (shading on) with ShadeEnable overridden, a grey card, 40 frames;
// the worst corner / centre luma ratio of the output, and what `inspect` wants to see.
template <class F>
double CornerRatio(ULONG shade, const sim::SceneConfig& scene, F inspect) {
    platform::RegistryReset();
    const auto r = platform::RegImportFile(std::string(TARNOCAM_SOURCE_DIR) + "/installations/ov7725.reg");
    EXPECT_TRUE(r.ok) << r.error;
    testsupport::LibBench::SetParam("ShadeEnable", shade);
    host::LibraryLoop loop(sim::CameraConfig{.sensor = sim::SensorKind::OV7725, .scene = scene}, true);
    EXPECT_TRUE(loop.Initialize());
    EXPECT_TRUE(loop.Start(host::kFormatI420, 640, 480));
    // Raw tables and colour matrices of neutral tuning where the sensor's own operations that
    // keep them are not part of this build.
    LibContext* ctx = loop.Context();
    if (ctx->Ops->updateColorTables == sensor_defaults::UpdateColorTables)
        KV_BuildRawLuts(loop.Handle(), loop.Block(), ctx->Config, ctx->Gains, 0, 0, 0, 0);
    if (ctx->Ops->setColorMatrix == sensor_defaults::SetColorMatrix)
        KV_BuildColourMatrices(loop.Handle(), loop.Block(), 0, 6, 6, colour::Identity);
    int produced = 0;
    for (int i = 0; i < 40; ++i) produced += loop.Step();
    // Frames taken while a new shutter settles are dropped by the exposure loop's gate.
    EXPECT_GE(produced, 20);
    EXPECT_GE(loop.Context()->Config->FrameCount, 30);
    inspect(loop);
    const auto out = loop.Output();
    const double centre = Patch(out, 640, 220, 300, 40);
    double worst = 1.0;
    for (size_t y0 : {size_t{4}, size_t{436}})
        for (size_t x0 : {size_t{4}, size_t{596}}) {
            const double q = Patch(out, 640, y0, x0, 40) / centre;
            if (std::abs(q - 1) > std::abs(worst - 1)) worst = q;
        }
    return worst;
}

TEST(RawStagesFramePath, ShadingFlattensTheGreyCardInTheOutputPicture) {
    platform::ClockSpeedScope clock{100.0};
    // The profile undoes the lens exactly; what is left is the sensor's black level (8 codes),
    // which the gain multiplies too and the tuning offsets then take away from a smaller value:
    // it weighs more on a darker card (about 4 % at a raw centre of 140, 7 % at 80).
    struct Card {
        double level;
        double tolerance;
    };
    // Raw levels (black 8 included) at the centre of the picture; the light is set so that the
    // centre lands there whatever exposure the sensor's start-up leaves.
    for (const Card k : {Card{140, 0.05}, Card{80, 0.08}}) {
        sim::SceneConfig card;
        card.kind = sim::SceneKind::Flat;
        card.flatReflectance = 0.3;
        card.noise = false;
        for (int i = 0; i < 6; ++i) {
            double level = 0;
            CornerRatio(0, card, [&](host::LibraryLoop& l) { level = RawCentre(l); });
            if (level >= 250) {
                card.lux /= 4;
                continue;
            }
            if (std::abs(level - k.level) < 4) break;
            card.lux *= (k.level - 8) / std::max(level - 8, 1.0);
        }
        const double before = CornerRatio(0, card, [](host::LibraryLoop& l) {
            EXPECT_EQ(l.Context()->Ops->applyColorTables, KV_LutBayer);
        });
        const double after = CornerRatio(1, card, [](host::LibraryLoop& l) {
            EXPECT_EQ(l.Context()->Ops->applyColorTables, KV_LutShade);
            EXPECT_EQ(l.Context()->ShadeMapWidth, 648u);
            EXPECT_EQ(l.Context()->ShadeMapHeight, 484u);
        });
        std::printf("raw centre %.0f: output luma corner/centre, shading off %.3f, on %.3f\n", k.level, before, after);
        EXPECT_LT(before, 0.9);
        EXPECT_NEAR(after, 1.0, k.tolerance) << "raw centre " << k.level << ", before " << before;
    }
    platform::RegistryReset();
}

TEST(RawStagesFramePath, HotAndDeadPixelsDoNotReachThePicture) {
    platform::ClockSpeedScope clock{100.0};
    sim::SceneConfig card;
    card.kind = sim::SceneKind::Flat;
    card.flatReflectance = 0.3;
    card.noise = false;
    std::vector<UCHAR> clean, spotted;
    CornerRatio(1, card, [&](host::LibraryLoop& l) { clean.assign(l.Output().begin(), l.Output().end()); });
    // Scattered so that no two fall next to each other (a pair of hot neighbours is beyond the
    // mild filter by design, and none falls into the margin, which is never filtered).
    card.hotPixels = 80;
    card.deadPixels = 80;
    CornerRatio(1, card, [&](host::LibraryLoop& l) {
        spotted.assign(l.Output().begin(), l.Output().end());
        // The frame routine installs the strong filter once the exposure loop slows the clock.
        EXPECT_TRUE(l.Context()->Ops->filterFrame == KV_FilterMild || l.Context()->Ops->filterFrame == KV_FilterStrong);
    });
    ASSERT_EQ(clean.size(), spotted.size());
    int worst = 0;
    for (size_t i = 0; i < 640 * 480; ++i) worst = std::max(worst, std::abs(int(clean[i]) - int(spotted[i])));
    // Unfiltered, the hot samples show as dots up to about 190 levels brighter.
    EXPECT_LE(worst, 8);
    platform::RegistryReset();
}

}  // namespace
