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

namespace {

struct SensorCase {
    sim::SensorKind kind;
    LONG deadK, deadC;  // the exposure step's dead band
    double dimLux;      // the dim end of the light step: 10 lux, or the least light the sensor's
                        // normal tables bring to the target (below it the picture stays darker)
};

const SensorCase kSensors[] = {
    {sim::SensorKind::OV7660, 6, 6, 25},   {sim::SensorKind::OV7670, 4, 6, 10},     {sim::SensorKind::OV7725, 6, 6, 10},
    {sim::SensorKind::OV9650, 6, 6, 50},   {sim::SensorKind::PO1030, 6, 6, 50},     {sim::SensorKind::S5K4AAFX, 4, 6, 50},
    {sim::SensorKind::S5K83AFX, 4, 4, 100}, {sim::SensorKind::S5K4B1FX04, 4, 6, 100}, {sim::SensorKind::SOC360, 6, 6, 10},
};

std::string NameOf(const ::testing::TestParamInfo<SensorCase>& info) {
    return std::string(sim::SensorName(info.param.kind));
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
                  ULONG width = 640, ULONG height = 480, ULONG busMode = 2, ULONG packetSize = 1024)
        : loop_({.sensor = kind,
                 .speed = busMode == 2 ? platform::usb::LinkSpeed::High : platform::usb::LinkSpeed::Full,
                 .scene = scene}) {
        loop_.controls.custom[1].CurVal = mainsSetting;
        loop_.controls.custom[7].Enable = 1;
        loop_.controls.custom[7].CurVal = lowLight;
        ok_ = loop_.Initialize() && loop_.Start(host::kFormatI420, width, height, busMode, 30, packetSize);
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
    // Mean U and V of the whole picture, or of its centre quarter.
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
        for (ULONG y = 0; y < h; ++y)
            rows[y] = std::accumulate(out.begin() + y * w, out.begin() + (y + 1) * w, 0.0) / w;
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
    bool ok_ = false;
};

class ClosedLoop : public ::testing::TestWithParam<SensorCase> {};

// From 10 lux to 10000 lux and back (daylight, no flicker avoidance, so the whole table is in
// reach): the loop comes to rest inside its dead band, and then holds still.
TEST_P(ClosedLoop, ExposureSettlesAfterALightStepAndDoesNotHunt) {
    const SensorCase s = GetParam();
    for (double from : {s.dimLux, 10000.0}) {
        const double to = from == s.dimLux ? 10000.0 : s.dimLux;
        SCOPED_TRACE(::testing::Message() << from << " lux to " << to << " lux");
        Loop l(s.kind, GreyCard(from));
        ASSERT_TRUE(l.ok());
        const int first = l.settleExposure(s.deadK, s.deadC, 8, 400);
        ASSERT_GT(first, 0) << "index " << l.ops()->ExposureIndex << " of " << l.ops()->ExposureCount << ", error "
                            << l.config()->LumaError;
        l.setLight(GreyCard(to));
        const int second = l.settleExposure(s.deadK, s.deadC, 8, 400);
        ASSERT_GT(second, 0) << "index " << l.ops()->ExposureIndex << " of " << l.ops()->ExposureCount << ", error "
                             << l.config()->LumaError;
        // At rest: at most one index change per 30 frames.
        EXPECT_LE(l.indexChanges(150), 5);
        std::printf("[ figures ] %s %g -> %g lux: settled in %d frames (first light %d), index %d of %d\n",
                    std::string(sim::SensorName(s.kind)).c_str(), from, to, second, first,
                    static_cast<int>(l.ops()->ExposureIndex), static_cast<int>(l.ops()->ExposureCount));
    }
}

INSTANTIATE_TEST_SUITE_P(Sensors, ClosedLoop, ::testing::ValuesIn(kSensors), NameOf);

}  // namespace

namespace {

// Beyond the table's reach the loop rests on its last entry, and the sensor's frame period is
// the table's last clock divider's: longer by the divider's factor than at divider 0 (bridge
// clocked sensors: d + 1; PO1030: (d + 2) / 2). Low-light mode enters the slow table, which
// reaches further.
TEST(ClosedLoopDarkness, FrameRateFallsAsTheDividersSayAndLowLightReachesFurther) {
    struct Case {
        sim::SensorKind kind;
        UCHAR lastDivider, lastDividerLowLight;
    } cases[] = {{sim::SensorKind::OV7670, 6, 10}, {sim::SensorKind::OV7725, 2, 2}, {sim::SensorKind::PO1030, 4, 4}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(sim::SensorName(k.kind)));
        double periods[2] = {0, 0};
        for (LONG lowLight : {0, 1}) {
            Loop l(k.kind, GreyCard(400), 0, lowLight);
            ASSERT_TRUE(l.ok());
            ASSERT_GT(l.settleExposure(6, 6, 8, 400), 0);
            // The frame period at divider 0: the period in light over its divider's factor.
            auto factor = [&](UCHAR d) { return k.kind == sim::SensorKind::PO1030 ? (d + 2.0) / 2.0 : d + 1.0; };
            const double bright = l.loop().Camera().sensorFramePeriod();
            const double base = bright / factor(l.ops()->ClockDivider);
            l.setLight(GreyCard(0.01));
            for (int f = 0; f < 400 && l.ops()->ExposureIndex < l.ops()->ExposureCount - 1; ++f) l.loop().Step();
            for (int f = 0; f < 8; ++f) l.loop().Step();  // the pending clock reaches the sensor
            EXPECT_EQ(l.ops()->ExposureIndex, l.ops()->ExposureCount - 1);
            const UCHAR d = l.ops()->ClockDivider;
            EXPECT_EQ(d, lowLight ? k.lastDividerLowLight : k.lastDivider);
            const double dark = l.loop().Camera().sensorFramePeriod();
            EXPECT_NEAR(dark / base, factor(d), 0.02 * factor(d)) << "divider " << int(d);
            periods[lowLight] = dark;
            std::printf("[ figures ] %s low-light %d: %.1f fps in light, %.2f fps at the table's end (divider %d)\n",
                        std::string(sim::SensorName(k.kind)).c_str(), static_cast<int>(lowLight), 1.0 / bright,
                        1.0 / dark, d);
        }
        if (k.lastDividerLowLight > k.lastDivider) {
            EXPECT_GT(periods[1], periods[0]);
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

class FlickerLoop : public ::testing::TestWithParam<SensorCase> {};

// Under lamps on 50 Hz and 60 Hz mains, with the mains setting right, the rows of a grey card
// vary by less than 2 % around a smooth fit (the fit takes out the lens fall-off); with the
// setting wrong the bands show.
TEST_P(FlickerLoop, RightMainsSettingLeavesNoBands) {
    const SensorCase s = GetParam();
    for (int mains : {50, 60}) {
        SCOPED_TRACE(::testing::Message() << mains << " Hz");
        double banding[2];
        for (int right : {1, 0}) {
            const LONG setting = (mains == 50) == (right == 1) ? 1 : 2;
            // Light a little below what the first half-period exposes to the target, so that the
            // loop rests on whole half-periods (brighter, flicker avoidance would end on its first).
            const bool dim = s.kind == sim::SensorKind::S5K4AAFX || s.kind == sim::SensorKind::SOC360;
            sim::SceneConfig scene = GreyCard(dim ? 150 : 300, 4000, mains);
            scene.noise = false;
            // S5K4AAFX runs a 640-wide output from its 1280 x 960 frame, whose tables assume that
            // frame's own line time; the virtual camera gives every window one line time, that of
            // the 640 x 480 frame, so its flicker is judged there (a 320-wide output).
            const bool small = s.kind == sim::SensorKind::S5K4AAFX;
            Loop l(s.kind, scene, setting, 0, small ? 320 : 640, small ? 240 : 480);
            ASSERT_TRUE(l.ok());
            ASSERT_GT(l.settleExposure(s.deadK, s.deadC, 8, 400), 0);
            double worst = 0;
            for (int f = 0; f < 4; ++f) {
                l.loop().Step();
                worst = std::max(worst, l.rowBanding());
            }
            banding[right] = worst;
            std::printf("[ figures ] %s %d Hz light, setting %s: shutter %u lines, rows within %.2f %% of the fit\n",
                        std::string(sim::SensorName(s.kind)).c_str(), mains, right ? "right" : "wrong",
                        static_cast<unsigned>(l.ops()->Shutter), 100 * worst);
        }
        EXPECT_LT(banding[1], 0.02);
        EXPECT_GT(banding[0], 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(Sensors, FlickerLoop, ::testing::ValuesIn(kSensors), NameOf);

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
    for (ULONG packet : {512u, 1023u}) {
        for (int mains : {50, 60}) {
            SCOPED_TRACE(::testing::Message() << "packet " << packet << ", " << mains << " Hz");
            double banding[2];
            for (int right : {1, 0}) {
                const LONG setting = (mains == 50) == (right == 1) ? 1 : 2;
                sim::SceneConfig scene = GreyCard(400, 4000, mains);
                scene.noise = false;
                Loop l(sim::SensorKind::PO1030, scene, setting, 0, 320, 240, 1, packet);
                ASSERT_TRUE(l.ok());
                ASSERT_GT(l.settleExposure(6, 6, 8, 600), 0);
                double worst = 0;
                for (int f = 0; f < 4; ++f) {
                    l.loop().Step();
                    worst = std::max(worst, l.rowBanding());
                }
                banding[right] = worst;
                std::printf("[ figures ] po1030 full speed, packet %u, %d Hz light, setting %s: divider %u, shutter %u "
                            "lines, rows within %.2f %% of the fit\n",
                            static_cast<unsigned>(packet), mains, right ? "right" : "wrong",
                            static_cast<unsigned>(l.ops()->ClockDivider), static_cast<unsigned>(l.ops()->Shutter),
                            100 * worst);
            }
            EXPECT_LT(banding[1], 0.02);
            EXPECT_GT(banding[0], 0.02);
        }
    }
}

}  // namespace
