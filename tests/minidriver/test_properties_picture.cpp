// Controls changed through the device property sets while the virtual camera streams its chart,
// and what the application sees in the next pictures; and the services set's register access
// reaching the bridge.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/camera_controls.h"
#include "minidriver/properties.h"
#include "platform/registry.h"
#include "support/capture_fixture.h"

namespace {

constexpr int kW = 640, kH = 480;
using Picture = std::vector<uint8_t>;  // I420

double MeanLuma(const Picture& p) {
    double sum = 0;
    for (int i = 0; i < kW * kH; ++i) sum += p[i];
    return sum / (kW * kH);
}

// Mean absolute luma difference between `p` and `q` seen through `source` (where a pixel of p
// comes from in q).
double LumaDistance(const Picture& p, const Picture& q, const std::function<std::pair<int, int>(int, int)>& source,
                    int stride = 2) {
    double sum = 0;
    int n = 0;
    for (int y = 8; y < kH - 8; y += stride)
        for (int x = 8; x < kW - 8; x += stride) {
            auto [sx, sy] = source(x, y);
            sum += std::abs(int(p[y * kW + x]) - int(q[sy * kW + sx]));
            ++n;
        }
    return sum / n;
}

std::pair<int, int> Same(int x, int y) { return {x, y}; }

// Mean distance of the chroma samples from grey.
double MeanChroma(const Picture& p) {
    double sum = 0;
    const int n = kW * kH, c = n / 2;
    for (int i = 0; i < c; ++i) sum += std::abs(p[n + i] - 128);
    return sum / c;
}

// Largest distance of a chroma sample from `u`, `v`.
int ChromaSpread(const Picture& p, int u, int v) {
    int worst = 0;
    const int n = kW * kH, c = n / 4;
    for (int i = 0; i < c; ++i) worst = std::max({worst, std::abs(p[n + i] - u), std::abs(p[n + c + i] - v)});
    return worst;
}

struct PictureCase {
    const char* name;
    const char* control;
    int32_t value;
    // Baseline picture, picture after the change: whether the change shows.
    std::function<::testing::AssertionResult(const Picture&, const Picture&)> check;
};

using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

// Passes when `ok`, else says what was seen.
AssertionResult Holds(bool ok, const char* what, double seen, double bound) {
    if (ok) return AssertionSuccess();
    return AssertionFailure() << what << ": " << seen << " against " << bound;
}

const PictureCase kCases[] = {
    {"BrightnessUpIsBrighter", "brightness", 100,
     [](const Picture& before, const Picture& after) {
         return Holds(MeanLuma(after) > MeanLuma(before) + 10, "mean luma", MeanLuma(after), MeanLuma(before) + 10);
     }},
    // Saturation scales the chroma by (6 + level) / 6: level 0 is the plain transform, paler
    // than the installation's 50 (level 5), not grey.
    {"SaturationZeroIsPaler", "saturation", 0,
     [](const Picture& before, const Picture& after) {
         return Holds(MeanChroma(after) * 1.5 < MeanChroma(before), "mean chroma x 1.5", MeanChroma(after) * 1.5,
                      MeanChroma(before));
     }},
    {"MonochromeEffectIsGrey", "effect", 4,
     [](const Picture& before, const Picture& after) {
         if (ChromaSpread(before, 128, 128) <= 40) return AssertionFailure() << "the chart has no colour";
         return Holds(ChromaSpread(after, 128, 128) == 0, "chroma spread", ChromaSpread(after, 128, 128), 0);
     }},
    {"OrientationThreeTurnsThePicture", "orientation", 3,
     [](const Picture& before, const Picture& after) {
         const double turned = LumaDistance(after, before, [](int x, int y) { return std::pair{kW - 1 - x, kH - 1 - y}; });
         const double same = LumaDistance(after, before, Same);
         return Holds(turned < 12 && turned * 3 < same, "distance to the turned picture", turned, same / 3);
     }},
    {"SepiaEffectTintsTheChroma", "effect", 3,
     [](const Picture& before, const Picture& after) {
         if (ChromaSpread(before, 104, 144) <= 20) return AssertionFailure() << "the chart is sepia already";
         return Holds(ChromaSpread(after, 104, 144) == 0, "spread from sepia", ChromaSpread(after, 104, 144), 0);
     }},
    {"ZoomCropsTheCentre", "zoom", 256,
     [](const Picture& before, const Picture& after) {
         // d = 640 x 256 / 2048 = 80: a window about 480 wide fills the picture. Its height and
         // place are the scaler's business; some window of about that size must match.
         double best = 1e9;
         for (int w = 440; w <= 520; w += 20)
             for (int h = 300; h <= 400; h += 20)
                 for (int y0 = 0; y0 + h <= kH; y0 += 4)
                     for (int x0 = 0; x0 + w <= kW; x0 += 4)
                         best = std::min(best, LumaDistance(after, before, [=](int x, int y) {
                             return std::pair{x0 + x * w / kW, y0 + y * h / kH};
                         }, 16));
         const double same = LumaDistance(after, before, Same);
         return Holds(best < 15 && best * 3 < same, "distance to the best window", best, same / 3);
     }},
};

class PictureControls : public capturetest::CaptureTest, public ::testing::WithParamInterface<PictureCase> {
protected:
    void start() {
        capturetest::ImportInstallation("ov7670");
        if (HasFatalFailure()) return;
        plugIn();
        std::vector<uint8_t> f;
        ASSERT_EQ(client->chooseFormat(host::Subtype::I420, kW, kH, 30, &f), STATUS_SUCCESS);
        ASSERT_EQ(client->open(f), STATUS_SUCCESS);
        ASSERT_EQ(client->run(4), STATUS_SUCCESS);
    }
    // The picture after `skip` more delivered ones.
    Picture after(int skip) {
        host::Frame frame;
        for (int delivered = 0; delivered <= skip;) {
            if (!client->next(&frame, 30.0)) {
                ADD_FAILURE() << "no frame";
                return Picture(kW * kH * 3 / 2, 0);
            }
            if (NT_SUCCESS(frame.status) && frame.data.size() == kW * kH * 3 / 2) ++delivered;
        }
        return frame.data;
    }
};

TEST_P(PictureControls, ChangeShowsInThePicture) {
    start();
    if (HasFatalFailure()) return;
    // Past the four grey start-up pictures and the first exposure steps.
    const Picture before = after(16);
    auto control = host::FindUserControl(GetParam().control);
    ASSERT_TRUE(control);
    ASSERT_EQ(host::SetUserControl(*client, *control, GetParam().value), STATUS_SUCCESS);
    // Frames already on their way show the old setting (a sensor-side change such as the
    // orientation comes some frames later): the change must show within a dozen pictures.
    AssertionResult shows = AssertionFailure();
    for (int i = 0; i < 12 && !shows; ++i) shows = GetParam().check(before, after(0));
    EXPECT_TRUE(shows);
}

INSTANTIATE_TEST_SUITE_P(Controls, PictureControls, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PictureCase>& i) { return std::string(i.param.name); });

// ---- Register access through the services set ------------------------------------------------------

class RegisterServices : public capturetest::CaptureTest {
protected:
    void SetUp() override {
        capturetest::CaptureTest::SetUp();
        capturetest::ImportInstallation("ov7670");
        if (HasFatalFailure()) return;
        plugIn();
    }
    // Stores a request of one-byte or two-byte items, then runs it; the data as run comes back.
    NTSTATUS storeAndRun(uint8_t write, uint8_t operation, uint8_t width, const std::vector<uint16_t>& addresses,
                         const std::vector<uint8_t>& data, std::vector<uint8_t>* result) {
        std::vector<uint8_t> d(kRegisterAccessSize, 0);
        d[kRegisterAccessStoreOffset] = 1;
        d[kRegisterAccessWriteOffset] = write;
        d[kRegisterAccessOperationOffset] = operation;
        d[kRegisterAccessCountOffset] = static_cast<uint8_t>(addresses.size());
        d[kRegisterAccessWidthOffset] = width;
        std::memcpy(d.data() + kRegisterAccessAddressOffset, addresses.data(), addresses.size() * 2);
        std::memcpy(d.data() + kRegisterAccessDataOffset, data.data(), data.size());
        NTSTATUS s = client->setProperty(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::RegisterAccess, &d);
        if (!NT_SUCCESS(s)) return s;
        d.assign(kRegisterAccessSize, 0);
        s = client->getProperty(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::RegisterAccess, kRegisterAccessSize, &d);
        result->assign(d.begin() + kRegisterAccessDataOffset, d.begin() + kRegisterAccessDataOffset + data.size());
        return s;
    }
};

TEST_F(RegisterServices, StoredWritesReachTheBridgeAndReadsComeBack) {
    rig->camera().clearRequestLog();
    std::vector<uint8_t> result;
    ASSERT_EQ(storeAndRun(1, 0x13, 1, {0x8175, 0x8173}, {0x5A, 0x21}, &result), STATUS_SUCCESS);
    EXPECT_EQ(rig->camera().bridgeRegister(0x8175), 0x5A);
    EXPECT_EQ(rig->camera().bridgeRegister(0x8173), 0x21);
    std::vector<std::vector<uint8_t>> batches;
    for (const auto& e : rig->camera().requestLog())
        if (!e.in && e.value == 0x0019) batches.push_back(e.data);
    EXPECT_EQ(batches, (std::vector<std::vector<uint8_t>>{{0x13, 0x75, 0x81, 0x5A}, {0x13, 0x73, 0x81, 0x21}}));
    // Reads of the same registers through the direct read operation.
    ASSERT_EQ(storeAndRun(0, 0x14, 1, {0x8173, 0x8175}, {0, 0}, &result), STATUS_SUCCESS);
    EXPECT_EQ(result, (std::vector<uint8_t>{0x21, 0x5A}));
}

TEST_F(RegisterServices, SingleRegisterServicesUseTheRegistryAddresses) {
    capturetest::ImportReg(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZovIvo\\Zento\\Debug\\RegisterAddr]\n"
        "\"GetSingleRegister\"=dword:00008175\n\"SetSingleRegister\"=dword:00008175\n");
    std::vector<uint8_t> d(kServiceSmallSize, 0);
    d[24] = 0x3C;
    ASSERT_EQ(client->setProperty(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::SetSingleRegister, &d),
              STATUS_SUCCESS);
    EXPECT_EQ(rig->camera().bridgeRegister(0x8175), 0x3C);
    d.assign(kServiceSmallSize, 0);
    ASSERT_EQ(client->getProperty(PROPSETID_CAMERA_CUSTOM_SERVICES, custom_service::GetSingleRegister, kServiceSmallSize,
                                  &d),
              STATUS_SUCCESS);
    EXPECT_EQ(d[24], 0x3C);
}

}  // namespace
