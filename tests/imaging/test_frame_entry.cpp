// The frame entry end to end through the in-process library loop: grey first frames, dropped
// frames, controls the entry mirrors, an unknown sensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <vector>

#include "host/library_loop.h"
#include "imaging/colour_matrix.h"
#include "imaging/frame_entry.h"
#include "imaging/kernels/kernel_constants.h"
#include "imaging/pipelines/pipeline.h"
#include "imaging/library.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "sim/startup.h"

namespace {

struct RegistryScope {
    explicit RegistryScope(std::optional<ULONG> sensorType = {}) {
        platform::RegistryReset();
        if (sensorType)
            RegWriteDword("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam", "SensorType",
                          *sensorType);
    }
    ~RegistryScope() { platform::RegistryReset(); }
};

// A loop started for one sensor and output, with the sensor brought up.
struct Loop {
    explicit Loop(sim::SensorKind kind, ULONG format = host::kFormatI420, ULONG w = 640, ULONG h = 480,
                  ULONG busMode = 2, std::optional<ULONG> registryCode = {})
        : registry(registryCode), loop(sim::CameraConfig{.sensor = kind}, registryCode.has_value()) {
        // (clock and registry are set up first: they are declared before the loop)
        EXPECT_TRUE(loop.Initialize());
        EXPECT_TRUE(loop.Start(format, w, h, busMode));
    }
    platform::ClockSpeedScope clock{100.0};
    RegistryScope registry;
    host::LibraryLoop loop;
};

bool Uniform(std::span<const UCHAR> s, UCHAR v) {
    return std::all_of(s.begin(), s.end(), [v](UCHAR b) { return b == v; });
}

TEST(FrameEntry, FirstFourFramesAreGreyThenThePicture) {
    // The first four frames after the start are the grey fill, delivered even while the sensor
    // routine's gate drops them (the first orientation write settles); the picture follows.
    Loop t(sim::SensorKind::OV7670);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(t.loop.Step(), 1) << i;
        EXPECT_EQ(t.loop.Context()->Config->FrameCount, i);
        EXPECT_TRUE(Uniform(t.loop.Output(), 0x80)) << i;
    }
    int pictures = 0;
    for (int i = 4; i < 16; ++i) {
        if (t.loop.Step() != 1) continue;
        ++pictures;
        EXPECT_FALSE(Uniform(t.loop.Output(), 0x80)) << i;
    }
    EXPECT_GT(pictures, 0);
}

TEST(FrameEntry, UnknownSensorGivesGreyForever) {
    for (ULONG code : {48u, 47u}) {  // no sensor; MT9D111 (no operations)
        Loop t(sim::SensorKind::OV7670, host::kFormatI420, 640, 480, 2, code);
        ASSERT_EQ(t.loop.Context()->Config->SensorType, code == 47 ? 230u : 255u);
        // The library does not bring up a sensor it does not know: the camera's sensor runs as
        // if something else had started it, so that frames arrive for the library to grey out.
        sim::ApplyStartupState(t.loop.Camera(), 640, 480);
        for (int i = 0; i < 10; ++i) {
            ASSERT_EQ(t.loop.Step(), 1) << code << " " << i;
            ASSERT_TRUE(Uniform(t.loop.Output(), 0x80)) << code << " " << i;
        }
    }
}

TEST(FrameEntry, FullSpeedDropsEveryFrame) {
    Loop t(sim::SensorKind::OV7670, host::kFormatI420, 640, 480, 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(t.loop.Step(), 0) << i;
}

TEST(FrameEntry, EffectControlEdgeCases) {
    struct Case {
        LONG autoFlag, value;
        ULONG effectMode;
        int delivered;
    };
    const Case cases[] = {
        {1, 0, 8, 1},   // automatic with value 0: the mosaic
        {0, 3, 0, 1},   // not automatic: no effect whatever the value
        {1, 3, 3, 1},
        {1, 7, 7, 0},   // no such effect: the frame is dropped
        {1, 9, 9, 0},
    };
    for (const Case& k : cases) {
        Loop t(sim::SensorKind::OV7670);
        t.loop.controls.custom[11].AutoFg = k.autoFlag;
        t.loop.controls.custom[11].CurVal = k.value;
        for (int i = 0; i < 4; ++i) t.loop.Step();
        int result = 0;
        for (int i = 0; i < 4; ++i) result |= t.loop.Step();
        EXPECT_EQ(t.loop.Context()->Config->EffectMode, k.effectMode) << k.value;
        EXPECT_EQ(result, k.delivered) << k.autoFlag << " " << k.value;
    }
}

TEST(FrameEntry, ColourOffGivesGreyChroma) {
    for (ULONG format : {host::kFormatI420, host::kFormatYuy2}) {
        Loop t(sim::SensorKind::OV7670, format);
        t.loop.controls.Set(picture_control::ColorEnable, 0);
        int delivered = 0;
        for (int i = 0; i < 12; ++i) delivered = t.loop.Step() ? delivered + 1 : delivered;
        ASSERT_GT(delivered, 4);
        const auto out = t.loop.Output();
        const size_t w = 640, h = 480;
        if (format == host::kFormatI420) {
            EXPECT_TRUE(Uniform(out.subspan(w * h), 128));
            EXPECT_FALSE(Uniform(out.first(w * h), 128));
        } else {
            for (size_t i = 1; i < out.size(); i += 2) ASSERT_EQ(out[i], 128) << i;
        }
    }
}

TEST(FrameEntry, RawDataLongerThanTheBufferIsRefused) {
    Loop t(sim::SensorKind::OV7670);
    ULONG raw = 0, image = 0;
    ASSERT_EQ(KV_GetBufferSizes(t.loop.Handle(), t.loop.Block(), &raw, &image), 1);
    std::vector<UCHAR> buffer(raw), out(640 * 480 * 3 / 2);
    EXPECT_EQ(KV_ProcessFrame(t.loop.Handle(), t.loop.Block(), out.data(), buffer.data() + 4, raw - 3,
                              t.loop.controls.picture.data(), t.loop.controls.camera.data(),
                              t.loop.controls.custom.data(), nullptr),
              0);
}

TEST(FrameEntry, PO1030AtFullSpeedMakesEverySizeFromItsQuarterFrame) {
    // A stored 320 x 240 frame (with its margins): a ramp with blocks, enough to tell a picture
    // from the grey fill.
    std::vector<uint8_t> frame(2 + 328 * 244);
    for (size_t y = 0; y < 244; ++y)
        for (size_t x = 0; x < 328; ++x) frame[2 + y * 328 + x] = static_cast<uint8_t>((x + y) / 3 + (((x / 40 + y / 40) & 1) ? 60 : 0));
    for (auto [w, h] : {std::pair{160u, 120u}, {176u, 144u}, {320u, 240u}, {352u, 288u}, {640u, 480u}}) {
        Loop t(sim::SensorKind::PO1030, host::kFormatI420, w, h, 1);
        ASSERT_EQ(t.loop.Context()->Config->SensorWidth, 320u);
        int pictures = 0;
        for (int i = 0; i < 8; ++i) {
            t.loop.SetRaw(frame);
            if (t.loop.Process() == 1 && t.loop.Context()->Config->FrameCount >= 4) {
                ++pictures;
                EXPECT_FALSE(Uniform(t.loop.Output().first(size_t{w} * h), 0x80)) << w;
            }
        }
        EXPECT_GT(pictures, 0) << w;
    }
}

TEST(FrameEntry, StillTriggerWaitsForTheFirstRealFrame) {
    Loop t(sim::SensorKind::OV7670);
    t.loop.controls.custom[8].CurVal = 1;
    LibConfig* c = t.loop.Context()->Config;
    while (c->FrameCount < 3) {
        t.loop.Step();
        ASSERT_EQ(c->SnapshotRequest, 1u);
        ASSERT_EQ(t.loop.controls.custom[8].CurVal, 1);
    }
    for (int i = 0; i < 8 && c->SnapshotRequest; ++i) t.loop.Step();
    EXPECT_EQ(c->SnapshotRequest, 0u);
    EXPECT_EQ(t.loop.controls.custom[8].CurVal, 0);
}

TEST(FrameEntry, BoardType14ReportsThePinInsteadOfTakingAStill) {
    Loop t(sim::SensorKind::OV7670);
    LibConfig* c = t.loop.Context()->Config;
    c->BoardType = 14;
    for (auto [pinBit, pinRef, reported] : {std::tuple{0u, 0u, 1}, std::tuple{0x40u, 0u, 0}}) {
        c->PinBit = pinBit;
        c->PinRef = pinRef;
        t.loop.controls.custom[8].CurVal = 1;
        t.loop.SetRaw(std::vector<uint8_t>(10, 0));  // a frame the routine drops: only the entry runs
        t.loop.Process();
        EXPECT_EQ(t.loop.controls.custom[8].CurVal, reported) << pinBit;
        EXPECT_EQ(c->SnapshotRequest, 0u);
    }
}

TEST(PipelineZoom, WindowKeepsTheShapeAndNeverCollapses) {
    struct Case {
        ULONG w, h, zoom, pan, tilt;
        CropWindow want;
    };
    const Case cases[] = {
        {640, 480, 0, 0, 0, {0, 0, 640, 480}},
        {640, 480, 512, 0, 0, {160, 120, 320, 240}},       // 4:3 kept (not 320 x 160)
        {640, 480, 512, 320, 240, {0, 0, 320, 240}},       // pan and tilt at their ends
        {640, 480, 512, 65535, 65535, {0, 0, 320, 240}},
        {640, 480, 5000, 0, 0, {239, 179, 162, 122}},      // held at the largest zoom
        {160, 120, 767, 0, 0, {59, 44, 42, 32}},
    };
    for (const Case& k : cases) {
        const CropWindow w = KV_PipelineZoomWindow(k.w, k.h, k.zoom, k.pan, k.tilt);
        EXPECT_EQ(w.x0, k.want.x0) << k.zoom;
        EXPECT_EQ(w.y0, k.want.y0) << k.zoom;
        EXPECT_EQ(w.width, k.want.width) << k.zoom;
        EXPECT_EQ(w.height, k.want.height) << k.zoom;
    }
}

TEST(ColourBank, DivisorAtOrBelowZeroFallsBackToSix) {
    Loop t(sim::SensorKind::OV7670);
    const colour::SensorMatrix m{{{2200, -76, -76}, {-76, 2200, -76}, {-76, -76, 2200}}};
    auto bank = [&](LONG divisor) {
        KV_BuildColourMatrices(t.loop.Handle(), t.loop.Block(), 0, 6, divisor, m);
        return colour::State(t.loop.Handle(), t.loop.Block())->Bank[5].V;
    };
    const auto six = bank(6);
    EXPECT_EQ(bank(0), six);
    EXPECT_EQ(bank(-1), six);
    EXPECT_NE(bank(7), six);
}

TEST(ColourBank, NewMatrixAtTheSameLevelReachesTheKernels) {
    // The dark-scene matrix changes while the saturation level stays: the level's coefficients
    // must still be loaded.
    Loop t(sim::SensorKind::OV9650);
    const colour::SensorMatrix bright{{{2148, -50, -50}, {-50, 2148, -50}, {-50, -50, 2148}}};
    const colour::SensorMatrix dark{{{1900, 74, 74}, {74, 1900, 74}, {74, 74, 1900}}};
    KV_BuildColourMatrices(t.loop.Handle(), t.loop.Block(), 0, 6, 7, bright);
    KV_SelectColourIfChanged(t.loop.Handle(), t.loop.Block(), 5, 10);
    KV_BuildColourMatrices(t.loop.Handle(), t.loop.Block(), 0, 6, 7, dark);
    KV_SelectColourIfChanged(t.loop.Handle(), t.loop.Block(), 5, 10);
    EXPECT_EQ(t.loop.Context()->Kernel.matrixV[0][0], colour::State(t.loop.Handle(), t.loop.Block())->Bank[5].V[0]);
    EXPECT_EQ(t.loop.Context()->Kernel.matrixU[1][0], colour::State(t.loop.Handle(), t.loop.Block())->Bank[5].U[1]);
}

}  // namespace
