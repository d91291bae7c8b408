// Every sensor at every output size and format it makes, end to end through the library loop:
// the picture arrives after the grey start, at its size, the right way round for the orientation
// asked (mirrored by the sensor, flipped by the sensor or by the library as the family does it).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/library_loop.h"
#include "imaging/library.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "sensors/sensor_ops.h"

namespace {

constexpr const char* kServiceKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam";


using sim::SensorKind;

struct Size {
    ULONG w, h;
};
struct Case {
    SensorKind sensor;
    Size size;
    ULONG format;
    int orientation;
    int busMode;
};

// Orientation as the picture shows it: mirror always by the sensor (not SOC360); flip by the
// sensor for OV7670, OV7725 and S5K83AFX, by the library for the families that flip, never for
// SOC360 and the high-speed PO1030.
bool Mirrors(SensorKind s) { return s != SensorKind::SOC360; }
bool Flips(SensorKind s, int busMode) {
    if (s == SensorKind::SOC360) return false;
    if (s == SensorKind::PO1030) return busMode == 1;
    return true;
}

struct Picture {
    std::span<const UCHAR> bytes;
    ULONG w, h, format;
    // Mean luma of a box 4 % of the frame across at (u, v) in [0, 1).
    double Luma(double u, double v) const {
        const ULONG bw = std::max<ULONG>(2, w / 25), bh = std::max<ULONG>(2, h / 25);
        const ULONG x0 = static_cast<ULONG>(u * w) - bw / 2, y0 = static_cast<ULONG>(v * h) - bh / 2;
        double sum = 0;
        for (ULONG y = y0; y < y0 + bh; ++y)
            for (ULONG x = x0; x < x0 + bw; ++x) sum += Y(x, y);
        return sum / (bw * bh);
    }
    int Y(ULONG x, ULONG y) const {
        if (format == host::kFormatI420) return bytes[size_t{y} * w + x];
        if (format == host::kFormatYuy2) return bytes[(size_t{y} * w + x) * 2];
        const UCHAR* p = &bytes[((size_t{h} - 1 - y) * w + x) * 3];  // bottom-up B G R
        return (p[0] * 29 + p[1] * 150 + p[2] * 77) >> 8;
    }
};

std::string Name(const Case& k) {
    return std::string(sim::SensorName(k.sensor)) + " " + std::to_string(k.size.w) + "x" + std::to_string(k.size.h) +
           " format " + std::to_string(k.format) + " orientation " + std::to_string(k.orientation) + " bus " +
           std::to_string(k.busMode);
}

void Develop(const Case& k) {
    SCOPED_TRACE(Name(k));
    platform::ClockSpeedScope clock{100.0};
    platform::RegistryReset();
    if (k.size.w > 640) RegWriteDword(kServiceKey, "ImageSize", 6);
    {
        host::LibraryLoop loop(sim::CameraConfig{.sensor = k.sensor});
        ASSERT_TRUE(loop.Initialize());
        ASSERT_TRUE(loop.Start(k.format, k.size.w, k.size.h, static_cast<ULONG>(k.busMode)));
        loop.controls.custom[2].CurVal = k.orientation;
        int pictures = 0;
        for (int i = 0; i < 24 && pictures < 3; ++i)
            if (loop.Step() == 1 && loop.Context()->Config->FrameCount >= 4) ++pictures;
        ASSERT_GT(pictures, 0);
        ASSERT_EQ(loop.Output().size(), k.format == host::kFormatI420   ? size_t{k.size.w} * k.size.h * 3 / 2
                                        : k.format == host::kFormatYuy2 ? size_t{k.size.w} * k.size.h * 2
                                                                        : size_t{k.size.w} * k.size.h * 3);
        // The picture itself once the sensor's tone tables and colour matrices are installed.
        if (loop.Context()->Ops->updateColorTables != sensor_defaults::UpdateColorTables) {
            const Picture p{loop.Output(), k.size.w, k.size.h, k.format};
            const bool mirror = (k.orientation & 1) && Mirrors(k.sensor);
            const bool flip = (k.orientation & 2) && Flips(k.sensor, k.busMode);
            auto at = [&](double u, double v) { return p.Luma(mirror ? 1 - u : u, flip ? 1 - v : v); };
            // The brightest grey step (top right) against the darkest (top left) and the checker's
            // black patch below it (bottom right of the checker). Upside down, the black patch's
            // place shows a bright yellow one and the step's the zone plate, whose rings the lens
            // averages to a mid grey.
            const double bright = at(0.9, 0.13), dark = at(0.1, 0.13), black = at(0.875, 0.585);
            EXPECT_GT(bright - dark, 60) << bright << " " << dark;
            EXPECT_GT(bright - black, 60) << bright << " " << black;
        }
    }
    platform::RegistryReset();
}

std::vector<Case> Cases() {
    using namespace host;
    std::vector<Case> cases;
    const Size small[] = {{160, 120}, {176, 144}, {320, 240}, {352, 288}, {640, 480}};
    const SensorKind all[] = {SensorKind::OV7660,   SensorKind::OV7670,   SensorKind::OV7725,
                              SensorKind::OV9650,   SensorKind::PO1030,   SensorKind::S5K4AAFX,
                              SensorKind::S5K83AFX, SensorKind::S5K4B1FX04, SensorKind::SOC360};
    for (SensorKind s : all) {
        int n = 0;
        for (Size z : small)
            for (ULONG f : {kFormatI420, kFormatYuy2, kFormatRgb24}) cases.push_back({s, z, f, (n++) % 4, 2});
    }
    // The large YUY2 outputs each family makes.
    const Size vgaLarge[] = {{800, 600}, {1280, 800}, {1280, 960}, {1280, 1024}};
    for (SensorKind s : {SensorKind::OV7660, SensorKind::OV7670, SensorKind::OV7725, SensorKind::PO1030,
                         SensorKind::S5K83AFX, SensorKind::SOC360})
        for (Size z : vgaLarge) cases.push_back({s, z, kFormatYuy2, 0, 2});
    for (Size z : {Size{800, 600}, Size{1024, 768}, Size{1280, 800}, Size{1280, 960}, Size{1280, 1024}})
        cases.push_back({SensorKind::OV9650, z, kFormatYuy2, 2, 2});
    for (Size z : {Size{800, 600}, Size{1024, 768}, Size{1280, 960}, Size{1280, 1024}, Size{1600, 1200}})
        cases.push_back({SensorKind::S5K4AAFX, z, kFormatYuy2, 3, 2});
    for (Size z : {Size{800, 600}, Size{1024, 768}, Size{1280, 800}, Size{1280, 960}, Size{1280, 1024}, Size{1600, 1200}})
        cases.push_back({SensorKind::S5K4B1FX04, z, kFormatYuy2, 1, 2});
    // The PO1030 at full speed, from its 320 x 240 frame (the camera needs the library's own
    // start-up for that window).
    for (Size z : small) cases.push_back({SensorKind::PO1030, z, kFormatI420, 2, 1});
    return cases;
}

class DevelopTable : public ::testing::TestWithParam<Case> {};

TEST_P(DevelopTable, PictureArrivesTheRightWayRound) { Develop(GetParam()); }

INSTANTIATE_TEST_SUITE_P(AllSensors, DevelopTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string n = Name(info.param);
                             std::replace_if(n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return n;
                         });

}  // namespace
