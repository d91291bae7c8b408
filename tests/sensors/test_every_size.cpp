// Every sensor at every format and size its installation offers, through the whole stack: the
// virtual camera on the emulated bus, the framework, the camera minidriver and the library, as
// an application captures. Each picture has the size of its format; after the library's grey
// start-up pictures it shows the lit chart the right way round (the grey steps at the top,
// rising from left to right). MT9D111 has no sensor operations: its pictures stay uniform grey.
// At full speed only the PO1030 has a pipeline; the others deliver nothing (checked elsewhere).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "support/capture_fixture.h"

namespace {

using capturetest::CaptureTest;
using host::Subtype;

// The luma of a picture: I420's first plane, YUY2's even bytes, RGB24's green (RGB24 is stored
// bottom-up, so its lines are turned back).
std::vector<uint8_t> Luma(Subtype s, uint32_t w, uint32_t h, const std::vector<uint8_t>& p) {
    std::vector<uint8_t> y(static_cast<size_t>(w) * h);
    for (uint32_t row = 0; row < h; ++row)
        for (uint32_t x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(row) * w + x;
            y[i] = s == Subtype::I420   ? p[i]
                   : s == Subtype::YUY2 ? p[2 * i]
                                        : p[(static_cast<size_t>(h - 1 - row) * w + x) * 3 + 1];
        }
    return y;
}

// Mean luma of the right fifth minus the left fifth of the lines [top, bottom) (fractions).
double Slope(const std::vector<uint8_t>& y, uint32_t w, uint32_t h, double top, double bottom) {
    double left = 0, right = 0;
    uint32_t n = 0;
    for (auto row = static_cast<uint32_t>(top * h); row < static_cast<uint32_t>(bottom * h); ++row)
        for (uint32_t x = w / 10; x < 3 * w / 10; ++x, ++n) {
            left += y[static_cast<size_t>(row) * w + x];
            right += y[static_cast<size_t>(row) * w + w - 1 - x];
        }
    return n ? (right - left) / n : 0;
}

// The lit chart, upright and unmirrored: neither flat nor black nor white, and its grey steps
// rise from left to right near the top, not near the bottom.
::testing::AssertionResult UprightChart(Subtype s, uint32_t w, uint32_t h, const std::vector<uint8_t>& p) {
    const std::vector<uint8_t> y = Luma(s, w, h, p);
    const double mean = std::accumulate(y.begin(), y.end(), 0.0) / static_cast<double>(y.size());
    const auto [lo, hi] = std::minmax_element(y.begin(), y.end());
    if (mean < 16 || mean > 240) return ::testing::AssertionFailure() << "mean luma " << mean;
    if (*hi - *lo < 40) return ::testing::AssertionFailure() << "luma spans only " << int(*lo) << ".." << int(*hi);
    const double top = Slope(y, w, h, 0.08, 0.19), bottom = Slope(y, w, h, 0.81, 0.92);
    if (top < 40 || std::abs(bottom) >= top)
        return ::testing::AssertionFailure() << "grey steps: top slope " << top << ", bottom slope " << bottom;
    return ::testing::AssertionSuccess();
}

bool UniformGrey(const std::vector<uint8_t>& p) {
    return std::all_of(p.begin(), p.end(), [](uint8_t b) { return b == 0x80; });
}

struct SensorCase {
    const char* sensor;
    bool highSpeed;
    bool grey;  // no sensor operations: every picture is the library's grey
};

class EverySize : public CaptureTest, public ::testing::WithParamInterface<SensorCase> {
protected:
    // The next `n` pictures (reads completed with a picture; reads the driver completes without
    // one are skipped); fewer when none comes for 10 s of platform time.
    std::vector<std::vector<uint8_t>> pictures(size_t n) {
        std::vector<std::vector<uint8_t>> out;
        size_t empty = 0;
        while (out.size() < n && empty < 200) {
            host::Frame f;
            if (!client->next(&f, 10)) break;
            if (!NT_SUCCESS(f.status) || f.data.empty()) {
                ++empty;
                continue;
            }
            out.push_back(std::move(f.data));
        }
        return out;
    }
    std::string state() {
        sim::VirtualCamera& cam = rig->camera();
        return std::to_string(cam.framesSent()) + " frames sent, sensor " + (cam.sensorOutputting() ? "" : "not ") +
               "outputting; driver: " + std::to_string(FrameCount(&context()->parser.pictures)) + " raw frames, " +
               std::to_string(FrameCount(&context()->parser.drops)) + " dropped";
    }
};

TEST_P(EverySize, EveryOfferedFormatDeliversItsPicture) {
    const SensorCase k = GetParam();
    capturetest::ImportInstallation(k.sensor);
    sim::CameraConfig config;
    config.sensor = *sim::ParseSensorKind(k.sensor);
    config.speed = k.highSpeed ? platform::usb::LinkSpeed::High : platform::usb::LinkSpeed::Full;
    config.scene.noise = false;
    plugIn(config);
    std::vector<host::OfferedFormat> offered;
    ASSERT_EQ(client->offeredFormats(&offered), STATUS_SUCCESS);
    // The installation's format lists: at high speed RGB24 and I420 at five sizes, YUY2 at those
    // and 1280 x 1024; at full speed I420 and YUY2 at the five.
    ASSERT_EQ(offered.size(), k.highSpeed ? 16u : 10u);
    for (const host::OfferedFormat& o : offered) {
        SCOPED_TRACE(std::string(host::SubtypeName(o.subtype)) + " " + std::to_string(o.width) + "x" +
                     std::to_string(o.height));
        std::vector<uint8_t> format;
        ASSERT_EQ(client->chooseFormat(o.subtype, o.width, o.height, 30, &format), STATUS_SUCCESS);
        ASSERT_EQ(client->open(format), STATUS_SUCCESS);
        ASSERT_EQ(client->imageSize(), host::PictureBytes(o.subtype, o.width, o.height));
        ASSERT_EQ(client->run(3), STATUS_SUCCESS);
        // The library's grey start-up pictures (those of the frames it measures and does not
        // drop), then the scene while exposure and white balance settle.
        // (A start frame missed on a loaded machine fails the transfers; the framework's
        // recovery restarts them, so the pictures still come.)
        const std::vector<std::vector<uint8_t>> got = pictures(7);
        ASSERT_EQ(got.size(), 7u) << state();
        for (const std::vector<uint8_t>& p : got) ASSERT_EQ(p.size(), client->imageSize());
        if (k.grey) {
            EXPECT_TRUE(UniformGrey(got.back()));
        } else {
            EXPECT_TRUE(UprightChart(o.subtype, o.width, o.height, got.back()));
        }
        ASSERT_EQ(client->stop(), STATUS_SUCCESS);
        ASSERT_EQ(client->close(), STATUS_SUCCESS);
        // Stopped, the sensor sleeps (MT9D111 and SOC360 have no standby of their own).
        if (!k.grey && std::string(k.sensor) != "soc360") {
            EXPECT_TRUE(rig->camera().sensorInStandby());
        }
    }
    std::string stray;
    for (const sim::SensorWrite& w : rig->camera().strayWrites()) stray += sim::FormatSensorWrite(w) + "\n";
    EXPECT_EQ(stray, "");
    EXPECT_TRUE(rig->camera().protocolErrors().empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Sensors, EverySize,
                         ::testing::Values(SensorCase{"ov7660", true, false}, SensorCase{"ov7670", true, false},
                                           SensorCase{"ov7725", true, false}, SensorCase{"ov9650", true, false},
                                           SensorCase{"po1030", true, false}, SensorCase{"s5k4aafx", true, false},
                                           SensorCase{"s5k83afx", true, false}, SensorCase{"s5k4b1fx04", true, false},
                                           SensorCase{"soc360", true, false}, SensorCase{"mt9d111", true, true},
                                           SensorCase{"po1030", false, false}),
                         [](const auto& info) {
                             return std::string(info.param.sensor) + (info.param.highSpeed ? "" : "FullSpeed");
                         });
// clang-format on

}  // namespace
