// The control loops closed over the virtual camera's physics, in process: automatic exposure
// settling after a thousandfold light step and resting without hunting, the frame rate falling
// in darkness as the tables' clock dividers say, white balance bringing a grey card to neutral
// under warm and cold light, and the mains setting keeping flicker bands off the picture.
// Every wait counts frames, never wall time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "host/library_loop.h"
#include "imaging/library.h"
#include "sim/virtual_camera.h"

namespace {

struct SensorCase {
    sim::SensorKind kind;
    LONG deadK, deadC;  // the exposure step's dead band
    double dimLux;      // the dim end of the light step: 10 lux, or the least light the sensor's
                        // normal tables bring to the target (below it the picture stays darker)
    ULONG width = 640, height = 480, busMode = 2, packet = 1024, frameRate = 30;
};

const SensorCase kSensors[] = {
    {sim::SensorKind::OV7660, 6, 6, 40},     {sim::SensorKind::OV7670, 4, 6, 10},
    {sim::SensorKind::OV7725, 6, 6, 20},     {sim::SensorKind::OV9650, 6, 6, 50},
    {sim::SensorKind::PO1030, 6, 6, 50},     {sim::SensorKind::S5K4AAFX, 4, 6, 50},
    {sim::SensorKind::S5K83AFX, 4, 4, 100}, {sim::SensorKind::S5K4B1FX04, 4, 6, 100},
    {sim::SensorKind::SOC360, 6, 6, 10},
};

// The other sensor frames, bus modes and frame-rate classes, each with its own tables.
const SensorCase kOtherFrames[] = {
    {sim::SensorKind::S5K4AAFX, 4, 6, 50, 320, 240},           // 640 x 480 frame, tables A/B
    {sim::SensorKind::S5K4AAFX, 4, 6, 50, 1280, 960},          // 1280 x 960 frame at 1280 wide
    {sim::SensorKind::S5K4AAFX, 4, 6, 50, 1024, 768},
    {sim::SensorKind::OV9650, 6, 6, 50, 320, 240},             // tables I-L
    {sim::SensorKind::OV9650, 6, 6, 50, 1280, 1024},           // the SXGA frame
    {sim::SensorKind::S5K4B1FX04, 4, 6, 100, 1600, 1200},
    {sim::SensorKind::PO1030, 6, 6, 50, 320, 240, 1, 1023},     // full speed, tables G/H
    {sim::SensorKind::OV7725, 6, 6, 20, 640, 480, 2, 1024, 15}, // divider 5 (the slower classes' shortest
                                                                // entries are too long for 10000 lux)
};

std::string NameOf(const ::testing::TestParamInfo<SensorCase>& info) {
    const SensorCase& c = info.param;
    std::string name(sim::SensorName(c.kind));
    if (c.width != 640 || c.height != 480) name += "_" + std::to_string(c.width) + "x" + std::to_string(c.height);
    if (c.busMode != 2) name += "_fullspeed";
    if (c.frameRate != 30) name += "_" + std::to_string(c.frameRate) + "fps";
    return name;
}

// Frames between measurements: one in four (SOC360 one in two, PO1030 at full speed one in three).
int MeasuringPeriod(const SensorCase& c) {
    if (c.kind == sim::SensorKind::SOC360) return 2;
    return c.kind == sim::SensorKind::PO1030 && c.busMode == 1 ? 3 : 4;
}

sim::SceneConfig GreyCard(double lux, double kelvin = 5000, int mainsHz = 0) {
    sim::SceneConfig s;
    s.kind = sim::SceneKind::Flat;
    s.flatReflectance = 0.18;
    s.lux = lux;
    s.colourTemperature = kelvin;
    s.mainsHz = mainsHz;
    return s;
}

// One camera and the library over it, with helpers that read the loops' state.
class Loop {
public:
    explicit Loop(sim::SensorKind kind, const sim::SceneConfig& scene, LONG mainsSetting = 0, LONG lowLight = 0,
                  ULONG width = 640, ULONG height = 480, ULONG busMode = 2, ULONG packetSize = 1024,
                  ULONG frameRate = 30)
        : loop_({.sensor = kind,
                 .speed = busMode == 2 ? platform::usb::LinkSpeed::High : platform::usb::LinkSpeed::Full,
                 .scene = scene}) {
        loop_.controls.custom[1].CurVal = mainsSetting;
        loop_.controls.custom[7].Enable = 1;
        loop_.controls.custom[7].CurVal = lowLight;
        // The sizes above 640 x 480 are offered as YUY2 only.
        yuy2_ = width > 640;
        ok_ = loop_.Initialize() &&
              loop_.Start(yuy2_ ? host::kFormatYuy2 : host::kFormatI420, width, height, busMode, frameRate, packetSize);
    }
    bool ok() const { return ok_; }
    host::LibraryLoop& loop() { return loop_; }
    SensorOps* ops() { return loop_.Context()->Ops; }
    LibConfig* config() { return loop_.Context()->Config; }
    GainRecord* gains() { return loop_.Context()->Gains; }
    void setLight(const sim::SceneConfig& s) { loop_.Camera().setScene(s); }

    // Runs frames until the exposure loop rests inside its dead band (after `least` frames);
    // returns the frames it took, or -1 after `most`.
    int settleExposure(LONG deadK, LONG deadC, int least, int most) {
        for (int f = 1; f <= most; ++f) {
            loop_.Step();
            if (f >= least && ops()->AeSettled == 1 && std::abs(config()->LumaError) <= deadK + deadC) return f;
        }
        return -1;
    }
    // Index changes over `frames` frames.
    int indexChanges(int frames) {
        int changes = 0;
        LONG last = ops()->ExposureIndex;
        for (int f = 0; f < frames; ++f) {
            loop_.Step();
            changes += ops()->ExposureIndex != last;
            last = ops()->ExposureIndex;
        }
        return changes;
    }
    // Mean U and V of the whole picture, or of its centre quarter (I420 pictures).
    void meanChroma(double* u, double* v, bool centre = false) {
        const auto out = loop_.Output();
        const ULONG w = loop_.OutWidth(), h = loop_.OutHeight();
        const UCHAR* U = out.data() + w * h;
        const UCHAR* V = U + (w / 2) * (h / 2);
        double su = 0, sv = 0;
        int n = 0;
        const ULONG y0 = centre ? h / 8 : 0, y1 = centre ? 3 * h / 8 : h / 2;
        const ULONG x0 = centre ? w / 8 : 0, x1 = centre ? 3 * w / 8 : w / 2;
        for (ULONG y = y0; y < y1; ++y)
            for (ULONG x = x0; x < x1; ++x, ++n) {
                su += U[y * (w / 2) + x];
                sv += V[y * (w / 2) + x];
            }
        *u = su / n;
        *v = sv / n;
    }
    // Largest deviation of the luma row means from a smooth (quartic) fit, relative to the mean.
    double rowBanding() {
        const auto out = loop_.Output();
        const ULONG w = loop_.OutWidth(), h = loop_.OutHeight();
        std::vector<double> rows(h);
        for (ULONG y = 0; y < h; ++y) {
            if (yuy2_) {
                double sum = 0;
                for (ULONG x = 0; x < w; ++x) sum += out[(y * w + x) * 2];
                rows[y] = sum / w;
            } else {
                rows[y] = std::accumulate(out.begin() + y * w, out.begin() + (y + 1) * w, 0.0) / w;
            }
        }
        // Least squares on 1, t, t^2, t^3, t^4 with t in [-1, 1] (normal equations, small and
        // well conditioned at this degree).
        constexpr int K = 5;
        double a[K][K + 1] = {};
        for (ULONG y = 0; y < h; ++y) {
            const double t = 2.0 * y / (h - 1) - 1.0;
            double p[K] = {1, t, t * t, t * t * t, t * t * t * t};
            for (int i = 0; i < K; ++i) {
                for (int j = 0; j < K; ++j) a[i][j] += p[i] * p[j];
                a[i][K] += p[i] * rows[y];
            }
        }
        for (int i = 0; i < K; ++i)
            for (int r = 0; r < K; ++r)
                if (r != i) {
                    const double f = a[r][i] / a[i][i];
                    for (int j = i; j <= K; ++j) a[r][j] -= f * a[i][j];
                }
        double worst = 0, mean = 0;
        for (ULONG y = 0; y < h; ++y) {
            const double t = 2.0 * y / (h - 1) - 1.0;
            double fit = 0, pw = 1;
            for (int i = 0; i < K; ++i, pw *= t) fit += a[i][K] / a[i][i] * pw;
            worst = std::max(worst, std::abs(rows[y] - fit));
            mean += rows[y];
        }
        return worst / (mean / h);
    }

private:
    host::LibraryLoop loop_;
    bool yuy2_ = false;
    bool ok_ = false;
};

class ClosedLoop : public ::testing::TestWithParam<SensorCase> {};

// From 10 lux to 10000 lux and back (daylight, no flicker avoidance, so the whole table is in
// reach): the loop comes to rest inside its dead band, and then holds still. How soon: while the
// error exceeds 24 every step table moves the index by 2 or more (by the largest step while the
// error is beyond its top threshold), so an index distance D takes at most ceil(D / 2)
// measurements; below 24 (about a third of the target, which the tables' entries, each 1 to 4 %
// of exposure apart, span in well under 24 indexes) steps of 1 take at most 24 more; a
// measurement comes every period frames, the first after at most 8. So the bound is
// period x (ceil(D / 2) + 24) + 8 frames; the figures print how far inside it each step settles.
TEST_P(ClosedLoop, ExposureSettlesAfterALightStepAndDoesNotHunt) {
    const SensorCase s = GetParam();
    const std::string name = NameOf({s, 0});
    for (double from : {s.dimLux, 10000.0}) {
        const double to = from == s.dimLux ? 10000.0 : s.dimLux;
        SCOPED_TRACE(::testing::Message() << from << " lux to " << to << " lux");
        Loop l(s.kind, GreyCard(from), 0, 0, s.width, s.height, s.busMode, s.packet, s.frameRate);
        ASSERT_TRUE(l.ok());
        const int first = l.settleExposure(s.deadK, s.deadC, 8, 600);
        ASSERT_GT(first, 0) << "index " << l.ops()->ExposureIndex << " of " << l.ops()->ExposureCount << ", error "
                            << l.config()->LumaError;
        const LONG before = l.ops()->ExposureIndex;
        l.setLight(GreyCard(to));
        const int second = l.settleExposure(s.deadK, s.deadC, 8, 600);
        ASSERT_GT(second, 0) << "index " << l.ops()->ExposureIndex << " of " << l.ops()->ExposureCount << ", error "
                             << l.config()->LumaError;
        const int distance = std::abs(static_cast<int>(l.ops()->ExposureIndex - before));
        const int bound = MeasuringPeriod(s) * ((distance + 1) / 2 + 24) + 8;
        EXPECT_LE(second, bound) << "index distance " << distance;
        // At rest: at most one index change per 30 frames.
        EXPECT_LE(l.indexChanges(150), 5);
        std::printf("[ figures ] %s %g -> %g lux: settled in %d frames (bound %d for %d indexes; first light %d), "
                    "index %d of %d\n",
                    name.c_str(), from, to, second, bound, distance, first, static_cast<int>(l.ops()->ExposureIndex),
                    static_cast<int>(l.ops()->ExposureCount));
    }
}

INSTANTIATE_TEST_SUITE_P(Sensors, ClosedLoop, ::testing::ValuesIn(kSensors), NameOf);
INSTANTIATE_TEST_SUITE_P(OtherFrames, ClosedLoop, ::testing::ValuesIn(kOtherFrames), NameOf);

}  // namespace

namespace {

// How much longer a line is at clock divider d than at divider 0: the bridge's divider stretches
// it by (d + 2) / 2, S5K4AAFX's register 02 by d + 1, S5K4B1FX04's mode code c (24 at the
// fastest) by 24 / c; S5K83AFX's and SOC360's dividers are never written to the sensor.
double ClockFactor(sim::SensorKind kind, int d) {
    switch (kind) {
    case sim::SensorKind::S5K4AAFX: return d + 1.0;
    case sim::SensorKind::S5K4B1FX04: return 24.0 / d;
    case sim::SensorKind::S5K83AFX:
    case sim::SensorKind::SOC360: return 1.0;
    default: return (d + 2.0) / 2.0;
    }
}

// Beyond the table's reach the loop rests on its last entry, and the sensor's line is the last
// clock divider's: longer by the divider's factor than in light, and the frame with it (the
// frame is its lines, or the shutter's when that is longer). Low-light mode enters the slow
// table (or the whole table), which reaches a longer exposure. Frame periods are bus time.
TEST(ClosedLoopDarkness, FrameRateFallsAsTheDividersSayAndLowLightReachesFurther) {
    struct Case {
        sim::SensorKind kind;
        ULONG width, height;
        UCHAR lastDivider, lastDividerLowLight;
        double further;  // how much more exposure low-light mode brings at the table's end
    } cases[] = {
        {sim::SensorKind::OV7660, 640, 480, 4, 30, 2},      {sim::SensorKind::OV7670, 640, 480, 6, 10, 1.2},
        {sim::SensorKind::OV7725, 640, 480, 2, 2, 1},       {sim::SensorKind::OV9650, 640, 480, 10, 22, 1.2},
        {sim::SensorKind::PO1030, 640, 480, 4, 4, 1},       {sim::SensorKind::S5K4AAFX, 640, 480, 1, 2, 1.2},
        {sim::SensorKind::S5K4AAFX, 320, 240, 1, 3, 1.2},   {sim::SensorKind::S5K83AFX, 640, 480, 0, 0, 1.2},
        {sim::SensorKind::S5K4B1FX04, 640, 480, 16, 8, 1.2}, {sim::SensorKind::SOC360, 640, 480, 2, 4, 1.05},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << sim::SensorName(k.kind) << " " << k.width << "x" << k.height);
        double reach[2] = {0, 0};
        for (LONG lowLight : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << "low-light " << lowLight);
            Loop l(k.kind, GreyCard(400), 0, lowLight, k.width, k.height);
            ASSERT_TRUE(l.ok());
            ASSERT_GT(l.settleExposure(6, 6, 8, 400), 0);
            sim::VirtualCamera& camera = l.loop().Camera();
            const double brightLine = camera.lineTime();
            const double brightPeriod = camera.sensorFramePeriod();
            const double brightFactor = ClockFactor(k.kind, l.ops()->ClockDivider);
            const double brightLines = brightPeriod / brightLine;
            l.setLight(GreyCard(0.01));
            for (int f = 0; f < 600 && l.ops()->ExposureIndex < l.ops()->ExposureCount - 1; ++f) l.loop().Step();
            for (int f = 0; f < 8; ++f) l.loop().Step();  // the pending clock reaches the sensor
            EXPECT_EQ(l.ops()->ExposureIndex, l.ops()->ExposureCount - 1);
            const UCHAR d = l.ops()->ClockDivider;
            EXPECT_EQ(d, lowLight ? k.lastDividerLowLight : k.lastDivider);
            const double factor = ClockFactor(k.kind, d) / brightFactor;
            EXPECT_NEAR(camera.lineTime() / brightLine, factor, 0.01 * factor) << "divider " << int(d);
            const double lines = std::max(brightLines, camera.shutterLines() + 1.0);
            const double dark = camera.sensorFramePeriod();
            // S5K83AFX lengthens its frame by the blanking its shutter calls for instead.
            if (k.kind != sim::SensorKind::S5K83AFX) {
                EXPECT_NEAR(dark, camera.lineTime() * lines, 0.01 * dark);
            }
            reach[lowLight] = camera.shutterLines() * camera.lineTime() * camera.sensorGain();
            std::printf("[ figures ] %s %ux%u low-light %d: %.1f fps in light, %.2f fps at the table's end (divider "
                        "%d, shutter %u lines, %.0f ms x gain %.2f)\n",
                        std::string(sim::SensorName(k.kind)).c_str(), static_cast<unsigned>(k.width),
                        static_cast<unsigned>(k.height), static_cast<int>(lowLight), 1.0 / brightPeriod, 1.0 / dark, d,
                        static_cast<unsigned>(camera.shutterLines()), 1000 * camera.shutterLines() * camera.lineTime(),
                        camera.sensorGain());
        }
        EXPECT_GE(reach[1], 0.99 * k.further * reach[0]);
        if (k.further == 1) {
            EXPECT_LE(reach[1], 1.01 * reach[0]);
        }
    }
}

class WhiteBalanceLoop : public ::testing::TestWithParam<SensorCase> {};

// A grey card under warm and cold light comes out neutral once the gains have converged.
TEST_P(WhiteBalanceLoop, GreyCardComesOutNeutralUnderAnyLamp) {
    const SensorCase s = GetParam();
    for (double kelvin : {2800.0, 4000.0, 5000.0, 6500.0}) {
        SCOPED_TRACE(::testing::Message() << kelvin << " K");
        Loop l(s.kind, GreyCard(400, kelvin));
        ASSERT_TRUE(l.ok());
        // Converged: the step found nothing to move (period 5) on two consecutive chances, with
        // the exposure at rest (while it still climbs, the black level's share of each sample,
        // which the gains scale too, still changes).
        int quiet = 0, f = 0;
        for (; f < 600 && quiet < 12; ++f) {
            l.loop().Step();
            quiet = l.gains()->AwbPeriod == 5 && l.ops()->AeSettled == 1 ? quiet + 1 : 0;
        }
        EXPECT_LT(f, 600);
        double u = 0, v = 0, cu = 0, cv = 0;
        l.meanChroma(&u, &v);
        l.meanChroma(&cu, &cv, true);
        EXPECT_LE(std::abs(u - 128), 3.0);
        EXPECT_LE(std::abs(v - 128), 3.0);
        std::printf("[ figures ] %s %g K: U %.1f V %.1f (centre %.1f %.1f) after %d frames, gains R %u B %u\n",
                    std::string(sim::SensorName(s.kind)).c_str(), kelvin, u, v, cu, cv, f,
                    static_cast<unsigned>(l.gains()->WbGainR), static_cast<unsigned>(l.gains()->WbGainB));
    }
}

INSTANTIATE_TEST_SUITE_P(Sensors, WhiteBalanceLoop, ::testing::ValuesIn(kSensors), NameOf);

// The worst row banding (deviation of the luma row means from a smooth fit, relative to their
// mean) over four frames once the exposure loop has come to rest, with the given mains setting.
struct Banding {
    double worst;
    UCHAR divider;
    ULONG shutter;
};
Banding RestingBanding(sim::SensorKind kind, const sim::SceneConfig& scene, LONG setting, LONG lowLight, ULONG width,
                       ULONG height, ULONG busMode, ULONG packet, ULONG frameRate, LONG deadK, LONG deadC) {
    Loop l(kind, scene, setting, lowLight, width, height, busMode, packet, frameRate);
    EXPECT_TRUE(l.ok());
    if (!l.ok()) return {0, 0, 0};
    EXPECT_GT(l.settleExposure(deadK, deadC, 8, 600), 0);
    double worst = 0;
    for (int f = 0; f < 4; ++f) {
        l.loop().Step();
        worst = std::max(worst, l.rowBanding());
    }
    return {worst, l.ops()->ClockDivider, l.ops()->Shutter};
}

// One light setting of the flicker check, for both mains frequencies and both settings: right,
// the rows stay within 2 % of the fit; wrong, the bands show (so the check can fail).
void ExpectBandsOnlyWithTheWrongSetting(const std::string& label, sim::SensorKind kind, double lux, LONG lowLight,
                                        ULONG width, ULONG height, ULONG busMode, ULONG packet, ULONG frameRate,
                                        LONG deadK, LONG deadC) {
    for (int mains : {50, 60}) {
        SCOPED_TRACE(::testing::Message() << label << ", " << mains << " Hz");
        double banding[2];
        for (int right : {1, 0}) {
            const LONG setting = (mains == 50) == (right == 1) ? 1 : 2;
            sim::SceneConfig scene = GreyCard(lux, 4000, mains);
            scene.noise = false;
            const Banding b = RestingBanding(kind, scene, setting, lowLight, width, height, busMode, packet, frameRate,
                                             deadK, deadC);
            banding[right] = b.worst;
            std::printf("[ figures ] %s, %d Hz light, setting %s: divider %u, shutter %u lines, rows within %.2f %% "
                        "of the fit\n",
                        label.c_str(), mains, right ? "right" : "wrong", static_cast<unsigned>(b.divider),
                        static_cast<unsigned>(b.shutter), 100 * b.worst);
        }
        EXPECT_LT(banding[1], 0.02);
        EXPECT_GT(banding[0], 0.02);
    }
}

class FlickerLoop : public ::testing::TestWithParam<SensorCase> {};

// Under lamps on 50 Hz and 60 Hz mains, with the mains setting right, the rows of a grey card
// vary by less than 2 % around a smooth fit (the fit takes out the lens fall-off); with the
// setting wrong the bands show. The light is a little below what the first half-period exposes
// to the target, so that the loop rests on whole half-periods (brighter, flicker avoidance would
// end on its first).
TEST_P(FlickerLoop, RightMainsSettingLeavesNoBands) {
    const SensorCase s = GetParam();
    const bool dim = s.kind == sim::SensorKind::S5K4AAFX || s.kind == sim::SensorKind::SOC360;
    ExpectBandsOnlyWithTheWrongSetting(std::string(sim::SensorName(s.kind)) + " 640x480", s.kind, dim ? 150 : 300, 0,
                                       640, 480, 2, 1024, 30, s.deadK, s.deadC);
}

INSTANTIATE_TEST_SUITE_P(Sensors, FlickerLoop, ::testing::ValuesIn(kSensors), NameOf);

// The tables that the default picture does not reach: other sensor frames (each with its own
// line time, set by its window's registers), the frame-rate classes, the slow tables of
// low-light mode. Where a table's first whole half-period is two of them (OV7725's classes
// 14-16, 17-19 and 24-27) the light is dimmer, for the same reason as above.
TEST(FlickerLoopTables, EveryTableClassLeavesNoBandsWithTheRightSetting) {
    struct Case {
        const char* label;
        sim::SensorKind kind;
        ULONG width, height, frameRate;
        LONG lowLight;
        double lux;
    } cases[] = {
        {"s5k4aafx 640x480 frame, tables A/B", sim::SensorKind::S5K4AAFX, 320, 240, 30, 0, 150},
        {"s5k4aafx 1280x960 frame at 1280 wide, tables E/F", sim::SensorKind::S5K4AAFX, 1280, 960, 30, 0, 150},
        {"s5k4aafx 1024x768 frame, tables E/F", sim::SensorKind::S5K4AAFX, 1024, 768, 30, 0, 150},
        {"s5k4aafx 1280x1024 frame, tables E/F", sim::SensorKind::S5K4AAFX, 1280, 1024, 30, 0, 150},
        {"ov7725 1-4 fps, divider 13", sim::SensorKind::OV7725, 640, 480, 3, 0, 300},
        {"ov7725 5-6 fps, divider 10", sim::SensorKind::OV7725, 640, 480, 5, 0, 300},
        {"ov7725 7-8 fps, divider 6", sim::SensorKind::OV7725, 640, 480, 8, 0, 300},
        {"ov7725 9-10 fps, divider 4", sim::SensorKind::OV7725, 640, 480, 10, 0, 300},
        {"ov7725 11-13 fps, divider 3", sim::SensorKind::OV7725, 640, 480, 12, 0, 300},
        {"ov7725 14-16 fps, divider 5", sim::SensorKind::OV7725, 640, 480, 15, 0, 120},
        {"ov7725 17-19 fps, divider 2", sim::SensorKind::OV7725, 640, 480, 18, 0, 120},
        {"ov7725 20-23 fps, divider 1", sim::SensorKind::OV7725, 640, 480, 21, 0, 300},
        {"ov7725 24-27 fps, divider 2", sim::SensorKind::OV7725, 640, 480, 25, 0, 120},
        {"ov7725 other rates, divider 2", sim::SensorKind::OV7725, 640, 480, 60, 0, 300},
        {"ov7660 320x240, tables A/B", sim::SensorKind::OV7660, 320, 240, 30, 0, 300},
        {"ov7660 15 fps, tables G/H from divider 2", sim::SensorKind::OV7660, 640, 480, 15, 0, 300},
        {"ov7660 low-light, tables I/J from divider 2", sim::SensorKind::OV7660, 640, 480, 30, 1, 300},
        {"ov7670 low-light, tables C/D from divider 2", sim::SensorKind::OV7670, 640, 480, 30, 1, 300},
        {"ov9650 320x240, tables I-L", sim::SensorKind::OV9650, 320, 240, 30, 0, 300},
        {"ov9650 low-light, tables G/H from divider 1", sim::SensorKind::OV9650, 640, 480, 30, 1, 300},
        {"ov9650 1280x1024 frame, tables C/D (fast clock writer)", sim::SensorKind::OV9650, 1280, 1024, 30, 0, 300},
        {"ov9650 1280x1024 low-light, tables A/B from divider 2", sim::SensorKind::OV9650, 1280, 1024, 30, 1, 300},
        {"soc360 low-light, tables C/D from divider 2", sim::SensorKind::SOC360, 640, 480, 30, 1, 150},
        {"po1030 15 fps, tables C/D from divider 2", sim::SensorKind::PO1030, 640, 480, 15, 0, 300},
        {"s5k4b1fx04 1600x1200 frame, tables E/F", sim::SensorKind::S5K4B1FX04, 1600, 1200, 30, 0, 300},
    };
    for (const Case& k : cases) {
        const SensorCase& s = *std::find_if(std::begin(kSensors), std::end(kSensors),
                                            [&](const SensorCase& c) { return c.kind == k.kind; });
        ExpectBandsOnlyWithTheWrongSetting(k.label, k.kind, k.lux, k.lowLight, k.width, k.height, 2, 1024,
                                           k.frameRate, s.deadK, s.deadC);
    }
}

}  // namespace

namespace {

// With automatic white balance off, a preset's gains are loaded and hold, whatever the light;
// the picture of a grey card under each light shows how far each preset is from it.
TEST(WhiteBalancePresets, PresetGainsLoadAndHoldWithAutomaticOff) {
    struct Case {
        sim::SensorKind kind;
        ULONG code;
        ULONG r, b;
    } cases[] = {{sim::SensorKind::OV7670, 2, 185, 288}, {sim::SensorKind::OV7670, 3, 204, 360},
                 {sim::SensorKind::SOC360, 2, 229, 430}, {sim::SensorKind::OV7725, 1, 415, 372}};
    for (const Case& k : cases) {
        SCOPED_TRACE(::testing::Message() << sim::SensorName(k.kind) << " preset " << k.code);
        for (double kelvin : {2800.0, 6500.0}) {
            Loop l(k.kind, GreyCard(400, kelvin));
            ASSERT_TRUE(l.ok());
            l.loop().controls.custom[0].AutoFg = 0;
            l.loop().controls.custom[0].CurVal = static_cast<LONG>(k.code);
            for (int f = 0; f < 8; ++f) l.loop().Step();
            EXPECT_EQ(l.gains()->WbGainR, k.r);
            EXPECT_EQ(l.gains()->WbGainB, k.b);
            for (int f = 0; f < 100; ++f) l.loop().Step();
            EXPECT_EQ(l.gains()->WbGainR, k.r);
            EXPECT_EQ(l.gains()->WbGainB, k.b);
            double u = 0, v = 0;
            l.meanChroma(&u, &v);
            std::printf("[ figures ] %s preset %u under %g K: U %.1f V %.1f\n", std::string(sim::SensorName(k.kind)).c_str(),
                        static_cast<unsigned>(k.code), kelvin, u, v);
        }
    }
}

}  // namespace

namespace {

// PO1030 on a full-speed bus runs its 320 x 240 frame on the slow tables: E and F (divider 8, a
// half-period of 26.6 lines) for small packets, G and H (from divider 3, 53.2 lines) for large
// ones. With the right mains setting their shutters are whole half-periods of the sensor's clock.
TEST(FlickerLoopFullSpeed, PO1030SlowTablesLeaveNoBands) {
    for (ULONG packet : {512u, 1023u})
        ExpectBandsOnlyWithTheWrongSetting("po1030 full speed, packet " + std::to_string(packet), sim::SensorKind::PO1030,
                                           400, 0, 320, 240, 1, packet, 30, 6, 6);
}

}  // namespace
