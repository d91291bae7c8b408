// The white-balance presets give the light they name. With the user's white balance not
// automatic a preset's gains are loaded and stay; a grey card under the preset's light then
// comes out neutral, and nearer neutral than under any other preset. Codes: 1 daylight (a black
// body of 6500 K), 2 tungsten (2800 K), 3 fluorescent: the tube each maker tuned its preset for,
// a colour temperature and a green excess (SOC360's fluorescent preset is its daylight one, so
// its tube is a daylight tube). The user's manual gains stay too, and act on the picture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host/library_loop.h"
#include "platform/registry.h"
#include "support/run_tool.h"

namespace {

struct Light {
    double kelvin;
    sim::LampKind lamp;
    double greenExcess;
};

constexpr Light kDaylight{6500, sim::LampKind::Thermal, 0};
constexpr Light kTungsten{2800, sim::LampKind::Thermal, 0};

struct SensorPresets {
    sim::SensorKind kind;
    Light tube;  // the fluorescent light the sensor's preset 3 was tuned for
};

const SensorPresets kSensors[] = {
    {sim::SensorKind::OV7660, {3090, sim::LampKind::Fluorescent, 0.01}},
    {sim::SensorKind::OV7670, {2500, sim::LampKind::Fluorescent, 0.26}},
    {sim::SensorKind::OV7725, {2690, sim::LampKind::Fluorescent, -0.045}},
    {sim::SensorKind::OV9650, {3620, sim::LampKind::Fluorescent, 0.055}},
    {sim::SensorKind::PO1030, {3360, sim::LampKind::Fluorescent, -0.083}},
    {sim::SensorKind::S5K4AAFX, {2650, sim::LampKind::Fluorescent, -0.01}},
    {sim::SensorKind::S5K83AFX, {3160, sim::LampKind::Fluorescent, 0.034}},
    {sim::SensorKind::S5K4B1FX04, {3210, sim::LampKind::Fluorescent, 0.037}},
    {sim::SensorKind::SOC360, {6500, sim::LampKind::Fluorescent, 0}},
};

struct PresetCase {
    SensorPresets sensor;
    LONG code;
};

std::vector<PresetCase> AllCases() {
    std::vector<PresetCase> cases;
    for (const SensorPresets& s : kSensors)
        for (LONG code : {1, 2, 3}) cases.push_back({s, code});
    return cases;
}

const char* LightName(LONG code) { return code == 1 ? "daylight" : code == 2 ? "tungsten" : "fluorescent"; }

std::string NameOf(const ::testing::TestParamInfo<PresetCase>& info) {
    return std::string(sim::SensorName(info.param.sensor.kind)) + "_" + LightName(info.param.code);
}

sim::SceneConfig GreyCardUnder(const Light& light) {
    sim::SceneConfig s;
    s.kind = sim::SceneKind::Flat;
    s.flatReflectance = 0.18;
    s.lux = 400;
    s.colourTemperature = light.kelvin;
    s.lamp = light.lamp;
    s.greenExcess = light.greenExcess;
    return s;
}

// Gains saved by an earlier camera's stop would stand in for the presets of the sensors that
// keep them: every case starts from a fresh installation.
sim::CameraConfig FreshCamera(sim::SensorKind kind, const Light& light) {
    platform::RegistryReset();
    return {.sensor = kind, .speed = platform::usb::LinkSpeed::High, .scene = GreyCardUnder(light)};
}

// The library over a camera that looks at a grey card, white balance not automatic.
class PresetLoop {
public:
    PresetLoop(sim::SensorKind kind, const Light& light, LONG code) : loop_(FreshCamera(kind, light)) {
        loop_.controls.custom[0].AutoFg = 0;
        loop_.controls.custom[0].CurVal = code;
        ok_ = loop_.Initialize() && loop_.Start(host::kFormatI420, 640, 480, 2, 30, 1024);
    }
    bool ok() const { return ok_; }
    host::LibraryLoop& loop() { return loop_; }
    GainRecord* gains() { return loop_.Context()->Gains; }
    LibConfig* config() { return loop_.Context()->Config; }

    // Runs until automatic exposure rests (then a few frames more); false after `most`.
    bool settle(int most = 300) {
        for (int f = 0; f < most; ++f) {
            loop_.Step();
            if (f >= 20 && loop_.Context()->Ops->AeSettled == 1) {
                for (int k = 0; k < 4; ++k) loop_.Step();
                return true;
            }
        }
        return false;
    }
    void select(LONG code, int frames = 4) {
        loop_.controls.custom[0].CurVal = code;
        for (int f = 0; f < frames; ++f) loop_.Step();
    }
    // Mean U - 128 and V - 128 of the picture.
    void cast(double* u, double* v) {
        const auto out = loop_.Output();
        const size_t luma = size_t{loop_.OutWidth()} * loop_.OutHeight(), quarter = luma / 4;
        double su = 0, sv = 0;
        for (size_t i = 0; i < quarter; ++i) {
            su += out[luma + i];
            sv += out[luma + quarter + i];
        }
        *u = su / static_cast<double>(quarter) - 128;
        *v = sv / static_cast<double>(quarter) - 128;
    }

private:
    host::LibraryLoop loop_;
    bool ok_ = false;
};

class WhiteBalancePreset : public ::testing::TestWithParam<PresetCase> {};

TEST_P(WhiteBalancePreset, GreyCardUnderTheNamedLightComesOutNeutral) {
    const PresetCase c = GetParam();
    const Light light = c.code == 1 ? kDaylight : c.code == 2 ? kTungsten : c.sensor.tube;
    PresetLoop l(c.sensor.kind, light, c.code);
    ASSERT_TRUE(l.ok());
    ASSERT_TRUE(l.settle());
    const ULONG r = l.gains()->WbGainR, b = l.gains()->WbGainB;
    // The preset's gains stay while frames run.
    for (int f = 0; f < 60; ++f) l.loop().Step();
    EXPECT_EQ(l.gains()->WbGainR, r);
    EXPECT_EQ(l.gains()->WbGainB, b);
    double u = 0, v = 0;
    l.cast(&u, &v);
    EXPECT_LE(std::abs(u), 3.0);
    EXPECT_LE(std::abs(v), 3.0);
    std::printf("[ figures ] %s preset %d (%s, %g K): U %+.1f V %+.1f, gains R %u B %u\n",
                std::string(sim::SensorName(c.sensor.kind)).c_str(), static_cast<int>(c.code), LightName(c.code),
                light.kelvin, u, v, static_cast<unsigned>(r), static_cast<unsigned>(b));
    // Every other preset (other gains) leaves the card further from neutral under this light.
    const double own = std::hypot(u, v);
    for (LONG other : {1, 2, 3}) {
        if (other == c.code) continue;
        l.select(other);
        if (l.gains()->WbGainR == r && l.gains()->WbGainB == b) continue;  // the same preset
        double ou = 0, ov = 0;
        l.cast(&ou, &ov);
        EXPECT_LT(own, std::hypot(ou, ov)) << "preset " << other << ": U " << ou << " V " << ov;
    }
}

INSTANTIATE_TEST_SUITE_P(Sensors, WhiteBalancePreset, ::testing::ValuesIn(AllCases()), NameOf);

// The user's manual gains stay as set and act on the picture: the daylight preset with red and
// blue gains of the tungsten preset's ratio to it brings the card under tungsten light to
// neutral, as the tungsten preset itself does.
TEST(WhiteBalanceManualGains, HoldAndTurnTheDaylightPresetIntoTungsten) {
    for (const SensorPresets& s : kSensors) {
        SCOPED_TRACE(std::string(sim::SensorName(s.kind)));
        PresetLoop l(s.kind, kTungsten, 2);
        ASSERT_TRUE(l.ok());
        ASSERT_TRUE(l.settle());
        const double tungstenR = l.gains()->WbGainR, tungstenB = l.gains()->WbGainB;
        l.select(1);
        const double daylightR = l.gains()->WbGainR, daylightB = l.gains()->WbGainB;
        const LONG r = std::lround(256 * tungstenR / daylightR), b = std::lround(256 * tungstenB / daylightB);
        l.loop().controls.custom[4].CurVal = r;
        l.loop().controls.custom[5].CurVal = 256;
        l.loop().controls.custom[6].CurVal = b;
        for (int f = 0; f < 60; ++f) l.loop().Step();
        EXPECT_EQ(l.config()->GainR, static_cast<ULONG>(r));
        EXPECT_EQ(l.config()->GainG, 256u);
        EXPECT_EQ(l.config()->GainB, static_cast<ULONG>(b));
        EXPECT_EQ(l.gains()->WbGainR, static_cast<ULONG>(daylightR));
        EXPECT_EQ(l.gains()->WbGainB, static_cast<ULONG>(daylightB));
        double u = 0, v = 0;
        l.cast(&u, &v);
        EXPECT_LE(std::abs(u), 3.0);
        EXPECT_LE(std::abs(v), 3.0);
        std::printf("[ figures ] %s daylight preset, manual gains R %ld B %ld under 2800 K: U %+.1f V %+.1f\n",
                    std::string(sim::SensorName(s.kind)).c_str(), static_cast<long>(r), static_cast<long>(b), u, v);
    }
}

// The same through the whole stack, as a user would try it: the tungsten preset chosen with
// `--set`, a grey card under 2800 K, the last picture of the stream.
TEST(WhiteBalancePresetCapture, TungstenPresetUnderTungstenLight) {
    const std::string dir = ::testing::TempDir() + "tarnocam_wb_presets_" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(dir);
    const std::string out = dir + "grey.y4m";
    const testsupport::ToolRun run =
        testsupport::RunTool("--systemroot " + dir + "root capture --sensor ov7670 --frames 60 --scene grey --cct 2800 "
                             "--set auto-white-balance=0 --set wb-preset=2 -o " + out);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    std::ifstream in(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    constexpr size_t kLuma = 640 * 480, kQuarter = kLuma / 4;
    const size_t last = bytes.rfind("FRAME\n");
    ASSERT_NE(last, std::string::npos);
    ASSERT_EQ(bytes.size() - last - 6, kLuma + 2 * kQuarter);
    const auto* chroma = reinterpret_cast<const unsigned char*>(bytes.data() + last + 6 + kLuma);
    double su = 0, sv = 0;
    for (size_t i = 0; i < kQuarter; ++i) {
        su += chroma[i];
        sv += chroma[kQuarter + i];
    }
    const double u = su / kQuarter - 128, v = sv / kQuarter - 128;
    EXPECT_LE(std::abs(u), 3.0);
    EXPECT_LE(std::abs(v), 3.0);
    std::printf("[ figures ] tarnocam capture, ov7670 tungsten preset under 2800 K: U %+.1f V %+.1f\n", u, v);
}

}  // namespace
