// Lens shading: the map from the registry profiles, its limits, and the pre-processing that
// applies it, judged on the virtual camera's grey card with the installations' profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "imaging/library.h"
#include "imaging/registry_access.h"
#include "imaging/shading/shading.h"
#include "imaging/tables/raw_luts.h"
#include "imaging/tables/tables.h"
#include "platform/registry.h"
#include "sim/renderer.h"
#include "support/lib_fake_device.h"

namespace {

const std::string kDefaultKey = std::string(libreg::ServicesRoot) + shading::DefaultProfileKey;
const std::string kSecondKey = std::string(libreg::ServicesRoot) + shading::SecondProfileKey;

void WriteProfile(const std::string& key, ULONG r, ULONG g, ULONG b) {
    for (int k = 0; k < 17; ++k) {
        RegWriteDword(key, "ShadeGainR" + std::to_string(k), r);
        RegWriteDword(key, "ShadeGainG" + std::to_string(k), g);
        RegWriteDword(key, "ShadeGainB" + std::to_string(k), b);
    }
}

class LensShading : public ::testing::Test {
protected:
    testsupport::LibBench bench;
    LibContext* ctx = nullptr;
    LibConfig* c = nullptr;
    void SetUp() override {
        testsupport::LibBench::SetParam("ShadeEnable", 1);
        ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        ctx = bench.context();
        c = ctx->Config;
        c->SensorWidth = 640;
        c->SensorHeight = 480;
        c->GammaType = 1;
        KV_BuildClampTable();
        KV_PrepareToneBank(ctx, 36, 0);  // curve 0 is the identity
        c->Gamma = 0;
        c->BrightOffset = 0;
        c->GainR = c->GainG = c->GainB = 256;
        ctx->Gains->WbGainR = ctx->Gains->WbGainG = ctx->Gains->WbGainB = 256;
        Tables();
    }
    void Tables(LONG oR = 0, LONG oG = 0, LONG oB = 0) {
        KV_BuildRawLuts(bench.handle(), &bench.block, c, ctx->Gains, oR, oG, oB, 0);
    }
    size_t W() const { return c->SensorWidth + 8; }
    size_t H() const { return c->SensorHeight + 4; }
    USHORT Map(size_t y, size_t x) const { return ctx->ShadeMap[y * W() + x]; }
    bool MapIs(USHORT v) const {
        for (size_t i = 0; i < W() * H(); ++i)
            if (ctx->ShadeMap[i] != v) return false;
        return true;
    }
    int Build() { return KV_BuildShadeMap(bench.handle(), &bench.block); }
    std::vector<UCHAR> Shade(std::vector<UCHAR> raw) {
        EXPECT_EQ(KV_LutShade(bench.handle(), &bench.block, raw.data(), c->SensorWidth, c->SensorHeight), 1);
        return raw;
    }
    std::vector<UCHAR> Ramp() const {
        std::vector<UCHAR> raw(W() * H());
        for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<UCHAR>((i * 7 + i / W()) & 0xFF);
        return raw;
    }
};

TEST_F(LensShading, FlatCurvesGiveUnityAndLeaveTheFrameUnchanged) {
    for (UCHAR lens : {UCHAR{12}, UCHAR{6}}) {
        for (ULONG gammaType : {1u, 0u}) {
            WriteProfile(kDefaultKey, 1024, 1024, 1024);
            WriteProfile(kSecondKey, 1024, 1024, 1024);
            c->LensType = lens;
            c->GammaType = static_cast<UCHAR>(gammaType);
            ASSERT_EQ(Build(), 1);
            EXPECT_TRUE(MapIs(8192)) << "lens " << int(lens);
            const auto raw = Ramp();
            EXPECT_EQ(Shade(raw), raw);
        }
    }
}

TEST_F(LensShading, NoProfileOrNoRingWidthLeavesThePictureUnchanged) {
    WriteProfile(kDefaultKey, 2000, 2000, 2000);
    c->LensType = 7;  // no profile: gain 1.0, not the zeroed allocation
    ASSERT_EQ(Build(), 1);
    EXPECT_TRUE(MapIs(8192));
    const auto raw = Ramp();
    EXPECT_EQ(Shade(raw), raw);
    c->LensType = 12;
    for (ULONG param : {255u, 1000u}) {  // ring width 0; values past 255 count as 255
        c->ShadeParam = param;
        ASSERT_EQ(Build(), 1);
        EXPECT_TRUE(MapIs(8192)) << param;
    }
    // A map never built, or built for another frame size, is not read.
    c->ShadeParam = 0;
    ASSERT_EQ(Build(), 1);
    EXPECT_EQ(KV_LutShade(bench.handle(), &bench.block, std::vector<UCHAR>(328 * 244, 9).data(), 320, 240), 1);
    std::vector<UCHAR> small(328 * 244, 9);
    KV_LutShade(bench.handle(), &bench.block, small.data(), 320, 240);
    EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](UCHAR v) { return v == 9; }));
}

TEST_F(LensShading, DefaultProfileRingsFromTheCentreOutAndTheLastGainHeldToTheCorners) {
    // Defaults (no registry values): 640 x 480 has centre (242, 324), corner distance R = 405
    // and rings of u = 50. ShadeParam 0: no inner radius.
    c->LensType = 12;
    ASSERT_EQ(Build(), 1);
    EXPECT_EQ(Map(242, 324), 1024 * 8);               // blue at the centre: c[0]
    EXPECT_EQ(Map(242, 324 + 100), 1029 * 8);         // t = 100: ring 2 starts, c[2]
    EXPECT_EQ(Map(243, 324 + 151), 1038 * 8);         // red of the block at t = 150: c[3]
    // A 2 x 2 block shares its first sample's distance: t = 124, 24 / 50 of the way from c[2]
    // to c[3], rounded to nearest.
    for (size_t dy : {0, 1})
        for (size_t dx : {0, 1}) EXPECT_EQ(Map(242 + dy, 324 + 124 + dx), 1029 * 8 + (24 * 72 * 2 + 50) / 100);
    // Corners lie beyond ring 7 (t >= 400): the last point holds, not gain 1.0.
    for (size_t y : {size_t{0}, H() - 2})
        for (size_t x : {size_t{0}, W() - 2}) {
            EXPECT_EQ(Map(y, x), 1158 * 8);      // blue
            EXPECT_EQ(Map(y, x + 1), 1158 * 8);  // green
            EXPECT_EQ(Map(y + 1, x + 1), 1158 * 8);  // red
        }
    // An inner radius: ShadeParam 128 puts r0 at 202; at and inside it the gain starts at c[0].
    c->ShadeParam = 128;
    ASSERT_EQ(Build(), 1);
    EXPECT_EQ(Map(242, 324 + 200), 8192);   // t < 0
    EXPECT_EQ(Map(242, 324 + 202), 1024 * 8);  // exactly at r0: ring 0, c[0]
}

TEST_F(LensShading, SecondProfileHalvesTheExcessUnlessGammaTypeIsOne) {
    WriteProfile(kSecondKey, 2048, 2048, 2048);  // 2.0 everywhere
    c->LensType = 6;
    c->GammaType = 1;
    ASSERT_EQ(Build(), 1);
    EXPECT_TRUE(MapIs(8192) == false);
    EXPECT_EQ(Map(0, 0), 16384);
    EXPECT_EQ(Map(242, 324), 16384);
    c->GammaType = 0;
    ASSERT_EQ(Build(), 1);
    EXPECT_EQ(Map(0, 0), 12288);
}

TEST_F(LensShading, UnboundedRegistryGainsAndWhiteBalanceGainsStayInRange) {
    WriteProfile(kDefaultKey, 0xFFFFFFFFu, 0x7FFFFFFFu, 70000);
    c->LensType = 12;
    ASSERT_EQ(Build(), 1);
    // Limited to what 16 bits hold on the 8192 scale, not truncated to something small.
    EXPECT_EQ(Map(0, 0), 65528);
    EXPECT_EQ(Map(1, 1), 65528);
    ctx->Gains->WbGainR = ctx->Gains->WbGainB = 0xFFFFFFFFu;
    std::vector<UCHAR> raw(W() * H(), 255);
    raw = Shade(raw);
    EXPECT_TRUE(std::all_of(raw.begin(), raw.end(), [](UCHAR v) { return v == 255; }));
}

TEST_F(LensShading, WhiteBalanceAndManualGainsAndOffsetsApplyWithShading) {
    WriteProfile(kDefaultKey, 1024, 1024, 1024);
    c->LensType = 12;
    ASSERT_EQ(Build(), 1);
    std::vector<UCHAR> raw(W() * H(), 40);
    // Automatic white balance: the gains multiply red and blue with the shading gain.
    ctx->Gains->WbGainR = 512;
    ctx->Gains->WbGainB = 128;
    auto out = Shade(raw);
    EXPECT_EQ(out[0], 20);      // blue
    EXPECT_EQ(out[1], 40);      // green
    EXPECT_EQ(out[W() + 1], 80);  // red
    // Manual gains and the red and blue offsets as the per-colour tables have them.
    c->GainR = 384;  // x 1.5
    c->GainB = 512;  // x 2
    Tables(3, 0, -5);
    out = Shade(raw);
    EXPECT_EQ(out[0], 20 * 2 - 5);
    EXPECT_EQ(out[1], 40);
    EXPECT_EQ(out[W() + 1], 80 * 3 / 2 + 3);
    // With a flat map the result is the per-colour tables' (white-balance gains at 1.0).
    ctx->Gains->WbGainR = ctx->Gains->WbGainB = 256;
    Tables(3, 0, -5);
    auto bayer = Ramp();
    KV_LutBayer(bench.handle(), &bench.block, bayer.data(), c->SensorWidth, c->SensorHeight);
    EXPECT_EQ(Shade(Ramp()), bayer);
    // Shading off: nothing happens and 0 comes back.
    c->ShadeEnable = 0;
    auto same = raw;
    EXPECT_EQ(KV_LutShade(bench.handle(), &bench.block, same.data(), c->SensorWidth, c->SensorHeight), 0);
    EXPECT_EQ(same, raw);
}

// The virtual camera's grey card through its lens, then the correction with the profile that
// every installation carries. Mean of a 40 x 40 patch at each corner against the centre.
TEST_F(LensShading, InstallationProfileFlattensTheVirtualCamerasGreyCard) {
    for (auto size : {std::pair<ULONG, ULONG>{640, 480}, {320, 240}, {1280, 960}}) {
        c->SensorWidth = size.first;
        c->SensorHeight = size.second;
        platform::RegistryReset();
        const auto imported = platform::RegImportFile(std::string(TARNOCAM_SOURCE_DIR) + "/installations/ov7725.reg");
        ASSERT_TRUE(imported.ok) << imported.error;
        ULONG enable = 0;
        KV_ReadParam("ShadeEnable", &enable);
        EXPECT_EQ(enable, 1u);
        c->LensType = 12;
        c->ShadeParam = 0;
        ASSERT_EQ(Build(), 1);

        sim::SceneConfig scene;
        scene.kind = sim::SceneKind::Flat;
        scene.flatReflectance = 0.5;
        scene.noise = false;
        scene.blackLevel = 8;  // the sensors of the virtual camera
        sim::FrameRenderer renderer(7);
        ASSERT_TRUE(renderer.setScene(scene));
        sim::ExposureParams p;
        p.width = c->SensorWidth;
        p.height = c->SensorHeight;
        p.arrayWidth = p.width;
        p.arrayHeight = p.height;
        p.shutterLines = 100;
        p.lineTime = 1e-4;
        p.blackLevel = 8;
        p.sensitivity = 180 / (scene.lux * 0.5 * 100 * 1e-4);  // centre near 180
        std::vector<UCHAR> image(size_t{p.width} * p.height);
        renderer.render(p, image.data());
        std::vector<UCHAR> raw(W() * H(), 0);
        for (size_t y = 0; y < p.height; ++y) std::memcpy(&raw[(y + 2) * W() + 4], &image[y * p.width], p.width);

        // Green samples only (the card is grey, but the illuminant tints red and blue).
        auto patch = [&](const std::vector<UCHAR>& f, size_t y0, size_t x0) {
            double sum = 0;
            int n = 0;
            for (size_t y = y0; y < y0 + 40; ++y)
                for (size_t x = x0; x < x0 + 40; ++x)
                    if (((y ^ x) & 1) == 1) sum += f[y * W() + x], ++n;
            return sum / n;
        };
        auto worst = [&](const std::vector<UCHAR>& f) {
            const double centre = patch(f, H() / 2 - 20, W() / 2 - 20);
            double w = 1.0;
            for (size_t y0 : {size_t{2}, H() - 42})
                for (size_t x0 : {size_t{4}, W() - 44}) {
                    const double r = patch(f, y0, x0) / centre;
                    if (std::abs(r - 1) > std::abs(w - 1)) w = r;
                }
            return w;
        };
        const double before = worst(raw);
        const double after = worst(Shade(raw));
        EXPECT_LT(before, 0.8) << size.first;  // the lens loses about 30 % in the corners
        EXPECT_NEAR(after, 1.0, 0.03) << size.first << "x" << size.second << ": before " << before;
        RecordProperty("ratio_before_" + std::to_string(size.first), std::to_string(before));
        RecordProperty("ratio_after_" + std::to_string(size.first), std::to_string(after));
        std::printf("%ux%u corner/centre before %.3f after %.3f\n", size.first, size.second, before, after);
    }
}

}  // namespace

namespace {

TEST_F(LensShading, TablePreparationBuildsTheMapForTheSensorFrameInForce) {
    c->LensType = 12;
    c->SensorWidth = 1280;
    c->SensorHeight = 960;
    ASSERT_EQ(KV_PrepareTables(bench.handle(), &bench.block, 1280, 960), 1);
    EXPECT_EQ(ctx->ShadeMapWidth, 1288u);
    EXPECT_EQ(ctx->ShadeMapHeight, 964u);
    EXPECT_EQ(ctx->Scratch.ShadeRowPtr[963], ctx->ShadeMap + 963 * 1288);
    // A sensor frame beyond the standard map gets a map of its own size.
    c->SensorWidth = 1600;
    c->SensorHeight = 1200;
    ASSERT_EQ(KV_BuildShadeMap(bench.handle(), &bench.block), 1);
    EXPECT_GE(ctx->ShadeMapBytes, size_t{1608} * 1204 * 2);
    EXPECT_EQ(ctx->ShadeMap[1203 * 1608 + 1607], 1158 * 8);
}

}  // namespace

namespace {

TEST_F(LensShading, EverySampleIsItsGainTimesTheWhiteBalanceOverTheWholeRange) {
    c->LensType = 12;
    ASSERT_EQ(Build(), 1);
    std::mt19937 rng(5);
    for (size_t i = 0; i < W() * H(); ++i) ctx->ShadeMap[i] = static_cast<USHORT>(rng());
    for (ULONG wb : {256u, 1023u, 8u, 1u << 24, 0xFFFFFFFFu}) {
        ctx->Gains->WbGainR = wb;
        ctx->Gains->WbGainB = 300;
        std::vector<UCHAR> raw(W() * H());
        for (auto& v : raw) v = static_cast<UCHAR>(rng());
        const auto out = Shade(raw);  // identity tables: the output is the index
        for (size_t y = 0; y < H(); ++y)
            for (size_t x = 0; x < W(); ++x) {
                const size_t i = y * W() + x;
                const bool green = ((y ^ x) & 1) == 1;
                const uint64_t m = green ? 256 : (y & 1) ? wb : 300;
                const uint64_t v = (uint64_t{raw[i]} * ctx->ShadeMap[i] * m) >> 21;
                ASSERT_EQ(out[i], v > 255 ? 255 : v) << y << "," << x << " wb " << wb;
            }
    }
}

}  // namespace
