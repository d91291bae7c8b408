// The chart report's measures against known values: CIEDE2000 on the published test pairs,
// CIELAB of known sRGB colours, MTF50 and overshoot of synthetic slanted edges whose response is
// known in closed form, and the chart found and scored perfect in an ideal picture of itself at
// every orientation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "host/chart_report.h"
#include "sim/lens.h"
#include "sim/renderer.h"

namespace {

using host::chart::Lab;

TEST(ChartMaths, Ciede2000MatchesThePublishedTestPairs) {
    struct Pair {
        Lab x, y;
        double expected;
    } pairs[] = {
        {{50, 2.6772, -79.7751}, {50, 0, -82.7485}, 2.0425},
        {{50, 3.1571, -77.2803}, {50, 0, -82.7485}, 2.8615},
        {{50, 2.8361, -74.0200}, {50, 0, -82.7485}, 3.4412},
        {{50, -1.3802, -84.2814}, {50, 0, -82.7485}, 1.0000},
        {{50, -1.1848, -84.8006}, {50, 0, -82.7485}, 1.0000},
        {{50, -0.9009, -85.5211}, {50, 0, -82.7485}, 1.0000},
        {{50, 0, 0}, {50, -1, 2}, 2.3669},
        {{50, -1, 2}, {50, 0, 0}, 2.3669},
        {{50, 2.4900, -0.0010}, {50, -2.4900, 0.0009}, 7.1792},
        {{50, 2.4900, -0.0010}, {50, -2.4900, 0.0010}, 7.1792},
        {{50, 2.4900, -0.0010}, {50, -2.4900, 0.0011}, 7.2195},
        {{50, 2.4900, -0.0010}, {50, -2.4900, 0.0012}, 7.2195},
        {{50, -0.0010, 2.4900}, {50, 0.0009, -2.4900}, 4.8045},
        {{50, -0.0010, 2.4900}, {50, 0.0010, -2.4900}, 4.8045},
        {{50, -0.0010, 2.4900}, {50, 0.0011, -2.4900}, 4.7461},
        {{50, 2.5, 0}, {50, 0, -2.5}, 4.3065},
        {{50, 2.5, 0}, {73, 25, -18}, 27.1492},
        {{50, 2.5, 0}, {61, -5, 29}, 22.8977},
        {{50, 2.5, 0}, {56, -27, -3}, 31.9030},
        {{50, 2.5, 0}, {58, 24, 15}, 19.4535},
        {{50, 2.5, 0}, {50, 3.1736, 0.5854}, 1.0000},
        {{50, 2.5, 0}, {50, 3.2972, 0}, 1.0000},
        {{50, 2.5, 0}, {50, 1.8634, 0.5757}, 1.0000},
        {{50, 2.5, 0}, {50, 3.2592, 0.3350}, 1.0000},
        {{60.2574, -34.0099, 36.2677}, {60.4626, -34.1751, 39.4387}, 1.2644},
        {{63.0109, -31.0961, -5.8663}, {62.8187, -29.7946, -4.0864}, 1.2630},
        {{61.2901, 3.7196, -5.3901}, {61.4292, 2.2480, -4.9620}, 1.8731},
        {{35.0831, -44.1164, 3.7933}, {35.0232, -40.0716, 1.5901}, 1.8645},
        {{22.7233, 20.0904, -46.6940}, {23.0331, 14.9730, -42.5619}, 2.0373},
        {{36.4612, 47.8580, 18.3852}, {36.2715, 50.5065, 21.2231}, 1.4146},
        {{90.8027, -2.0831, 1.4410}, {91.1528, -1.6435, 0.0447}, 1.4441},
        {{90.9257, -0.5406, -0.9208}, {88.6381, -0.8985, -0.7239}, 1.5381},
        {{6.7747, -0.2908, -2.4247}, {5.8714, -0.0985, -2.2286}, 0.6377},
        {{2.0776, 0.0795, -1.1350}, {0.9033, -0.0636, -0.5514}, 0.9082},
    };
    for (const Pair& p : pairs) {
        EXPECT_NEAR(host::chart::Ciede2000(p.x, p.y), p.expected, 5e-5) << p.x.L << " " << p.x.a << " " << p.x.b;
        EXPECT_NEAR(host::chart::Ciede2000(p.y, p.x), p.expected, 5e-5);
    }
}

TEST(ChartMaths, SrgbToLabOfKnownColours) {
    struct Case {
        double r, g, b;
        Lab expected;
    } cases[] = {
        {1, 1, 1, {100, 0, 0}},
        {0, 0, 0, {0, 0, 0}},
        {1, 0, 0, {53.2408, 80.0925, 67.2032}},
        {0, 0, 1, {32.2970, 79.1875, -107.8602}},
        {128 / 255.0, 128 / 255.0, 128 / 255.0, {53.5850, 0, 0}},
    };
    for (const Case& c : cases) {
        const Lab lab = host::chart::SrgbToLab(c.r, c.g, c.b);
        EXPECT_NEAR(lab.L, c.expected.L, 0.01) << c.r << " " << c.g << " " << c.b;
        EXPECT_NEAR(lab.a, c.expected.a, 0.02);
        EXPECT_NEAR(lab.b, c.expected.b, 0.02);
    }
}

// A slanted edge whose profile across the edge is `profile` (0 dark, 1 bright), sampled at pixel
// centres (no pixel aperture), between codes 40 and 200.
template <class Profile>
std::vector<double> SyntheticEdge(int w, int h, double degrees, bool brightLeft, Profile profile) {
    std::vector<double> luma(static_cast<size_t>(w) * h);
    const double t = std::tan(degrees * 3.14159265358979323846 / 180), c = std::cos(std::atan(t));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double d = (x - (w / 2.0 + (y - h / 2.0) * t)) * c;
            if (brightLeft) d = -d;
            luma[static_cast<size_t>(y) * w + x] = 40 + 160 * profile(d);
        }
    return luma;
}

double Phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// A Gaussian blur of sigma pixels has MTF exp(-2 pi^2 sigma^2 f^2): half at
// sqrt(ln 2 / (2 pi^2)) / sigma cycles per pixel.
TEST(ChartMaths, SlantedEdgeOfAGaussianBlurHasItsClosedFormMtf50) {
    for (double sigma : {0.6, 1.0, 1.6}) {
        for (bool brightLeft : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "sigma " << sigma << (brightLeft ? ", bright left" : ""));
            const auto luma = SyntheticEdge(160, 120, 6.5, brightLeft, [&](double d) { return Phi(d / sigma); });
            const auto m = host::chart::MeasureEdge(luma, 160, 120, 16, 10, 144, 110);
            ASSERT_TRUE(m.found);
            const double expected = std::sqrt(std::log(2.0) / (2 * 3.14159265358979323846 * 3.14159265358979323846)) / sigma;
            EXPECT_NEAR(m.mtf50, expected, 0.03 * expected);
            EXPECT_LT(m.overshoot, 0.005);
            EXPECT_LT(m.undershoot, 0.005);
            EXPECT_NEAR(m.dark, 40, 0.5);
            EXPECT_NEAR(m.bright, 200, 0.5);
            EXPECT_FALSE(m.clipped);
        }
    }
}

// A sharpened edge: the blurred step plus a halo that rises above the bright level and dips
// below the dark level. The measured overshoot is the profile's own peak.
TEST(ChartMaths, SlantedEdgeOvershootIsThePeakOfTheProfile) {
    for (double amount : {0.08, 0.25, 0.5}) {
        SCOPED_TRACE(::testing::Message() << "halo " << amount);
        const double sigma = 1.2;
        auto profile = [&](double d) {
            const double s = d / sigma;
            return Phi(s) + amount * s * std::exp(-s * s / 4);
        };
        double peak = 0, dip = 0;
        for (double d = -20; d < 20; d += 0.001) {
            peak = std::max(peak, profile(d));
            dip = std::min(dip, profile(d));
        }
        const auto luma = SyntheticEdge(160, 120, 5, false, profile);
        const auto m = host::chart::MeasureEdge(luma, 160, 120, 16, 10, 144, 110);
        ASSERT_TRUE(m.found);
        EXPECT_NEAR(m.overshoot, peak - 1, 0.01);
        EXPECT_NEAR(m.undershoot, -dip, 0.01);
    }
}

// The chart as an ideal camera sees it: the scene's own colours, sRGB-encoded, at each
// orientation. Found, oriented, with (next to) no colour error and neutral greys.
TEST(ChartMaths, IdealPictureOfTheChartScoresPerfectAtEveryOrientation) {
    sim::SceneImage chart;
    sim::SceneConfig config;
    config.kind = sim::SceneKind::Chart;
    ASSERT_TRUE(chart.load(config, nullptr));
    const int w = 640, h = 480;
    auto encode = [](double c) {
        c = std::clamp(c, 0.0, 1.0);
        const double e = c <= 0.0031308 ? c * 12.92 : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
        return static_cast<uint8_t>(std::lround(e * 255));
    };
    for (int orientation = 0; orientation < 4; ++orientation) {
        SCOPED_TRACE(::testing::Message() << "orientation " << orientation);
        std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double u = (x + 0.5) / w, v = (y + 0.5) / h;
                if (orientation & 1) u = 1 - u;
                if (orientation & 2) v = 1 - v;
                float c[3];
                chart.sample(u, v, c);
                for (int k = 0; k < 3; ++k) rgb[(static_cast<size_t>(y) * w + x) * 3 + k] = encode(c[k]);
            }
        const auto r = host::chart::MeasureChart(rgb, w, h);
        ASSERT_TRUE(r.found);
        EXPECT_EQ(r.orientation, orientation);
        EXPECT_NEAR(r.exposureScale, 1.0, 0.01);
        EXPECT_LT(r.meanDeltaE, 0.3);
        EXPECT_LT(r.worstDeltaE, 0.6);
        EXPECT_LE(r.worstGreyUV, 0.6);  // the checker's neutral 5 is itself a shade off (122, 122, 121)
        ASSERT_TRUE(r.edge.found);
        // A hard edge sampled at pixel centres: above what any demosaicked picture reaches.
        EXPECT_GT(r.edge.mtf50, 0.4);
        EXPECT_LT(r.edge.overshoot, 0.01);
    }
}

// The virtual camera's lens, seen in its raw frame: the chart's slanted edge, each Bayer
// channel divided by its own gain (the edge is grey), measured as a picture. Its MTF50 is the
// closed form of the lens's spread with the sample's square, for the sensors' own lenses and
// read-outs (a reduced read-out's larger samples see a narrower spread).
TEST(ChartLens, RawEdgeHasTheClosedFormOfTheLens) {
    struct Case {
        sim::SensorKind kind;
        uint32_t width, height;  // the read-out's field of view, in samples
    } cases[] = {
        {sim::SensorKind::OV7670, 648, 484},
        {sim::SensorKind::OV7725, 648, 484},
        {sim::SensorKind::OV9650, 648, 484},  // the VGA read-out of a 1288-pixel array
        {sim::SensorKind::S5K4AAFX, 1288, 964},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(sim::SensorName(c.kind)));
        sim::SceneConfig scene;
        scene.noise = false;
        scene.lensFalloff = 0;
        sim::FrameRenderer renderer(3);
        ASSERT_TRUE(renderer.setScene(scene));
        sim::ExposureParams p;
        p.width = p.arrayWidth = c.width;
        p.height = p.arrayHeight = c.height;
        p.shutterLines = 100;
        p.lineTime = 1e-4;
        p.blackLevel = 0;
        p.sensitivity = 500 / (scene.lux * 100 * 1e-4);  // the edge's bright side near 200
        p.lens = sim::LensSpreadInSamples(c.kind, c.width);
        std::vector<uint8_t> raw(size_t{c.width} * c.height);
        renderer.render(p, raw.data());

        // Each channel's gain from a patch on the edge's bright side.
        const int w = static_cast<int>(c.width), h = static_cast<int>(c.height);
        const int x0 = w * 10 / 100, x1 = w * 40 / 100, y0 = h * 70 / 100, y1 = h * 92 / 100;
        double sum[2][2] = {}, n[2][2] = {};
        for (int y = y0; y < y1; ++y)
            for (int x = x1 - w / 20; x < x1; ++x) sum[y & 1][x & 1] += raw[size_t(y) * w + x], n[y & 1][x & 1]++;
        std::vector<double> luma(raw.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                luma[size_t(y) * w + x] = raw[size_t(y) * w + x] * 200.0 / (sum[y & 1][x & 1] / n[y & 1][x & 1]);
        const auto m = host::chart::MeasureEdge(luma, w, h, x0, y0, x1, y1);
        ASSERT_TRUE(m.found);
        const double expected = sim::SpreadMtf50(p.lens);
        EXPECT_NEAR(m.mtf50, expected, 0.05 * expected);
        EXPECT_LT(m.mtf50, 0.5);
        // A lens alone rings nowhere.
        EXPECT_LT(m.overshoot, 0.01);
        EXPECT_LT(m.undershoot, 0.01);
    }
}

TEST(ChartMaths, APictureWithoutTheChartIsNotScored) {
    std::vector<uint8_t> grey(640 * 480 * 3, 120);
    EXPECT_FALSE(host::chart::MeasureChart(grey, 640, 480).found);
    EXPECT_FALSE(host::chart::MeasureChart(std::span<const uint8_t>(grey.data(), 100), 640, 480).found);
}

}  // namespace

#include "host/library_loop.h"
#include "imaging/context.h"
#include "sim/lens.h"

namespace {

const sim::SensorKind kPictureSensors[] = {
    sim::SensorKind::OV7660,   sim::SensorKind::OV7670,   sim::SensorKind::OV7725,
    sim::SensorKind::OV9650,   sim::SensorKind::PO1030,   sim::SensorKind::S5K4AAFX,
    sim::SensorKind::S5K83AFX, sim::SensorKind::S5K4B1FX04, sim::SensorKind::SOC360,
};

std::string SensorNameOf(const ::testing::TestParamInfo<sim::SensorKind>& info) {
    return std::string(sim::SensorName(info.param));
}

// The chart under a light, through the image library with its default loop controls (RGB24
// out); run until exposure rests and white balance has stopped moving.
class ChartLoop {
public:
    ChartLoop(sim::SensorKind kind, double kelvin, double lux = 400) : loop_({.sensor = kind, .scene = Scene(kelvin, lux)}) {
        ok_ = loop_.Initialize() && loop_.Start(host::kFormatRgb24, 640, 480, 2, 30, 1024);
    }
    bool ok() const { return ok_; }
    host::LibraryLoop& loop() { return loop_; }

    // Frames until white balance has found nothing to move on several chances in a row, or -1.
    int converge(int most = 600) {
        int quiet = 0;
        for (int f = 1; f <= most; ++f) {
            loop_.Step();
            quiet = loop_.Context()->Gains->AwbPeriod == 5 ? quiet + 1 : 0;
            if (f >= 60 && quiet >= 12) return f;
        }
        return -1;
    }
    // The picture upright in RGB order (the library writes a bottom-up BGR bitmap).
    host::chart::Report report() const {
        const auto out = loop_.Output();
        const ULONG w = loop_.OutWidth(), h = loop_.OutHeight();
        std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
        for (ULONG y = 0; y < h; ++y)
            for (ULONG x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    rgb[(static_cast<size_t>(y) * w + x) * 3 + c] = out[(static_cast<size_t>(h - 1 - y) * w + x) * 3 + 2 - c];
        return host::chart::MeasureChart(rgb, static_cast<int>(w), static_cast<int>(h));
    }

private:
    static sim::SceneConfig Scene(double kelvin, double lux) {
        sim::SceneConfig s;
        s.kind = sim::SceneKind::Chart;
        s.colourTemperature = kelvin;
        s.lux = lux;
        return s;
    }
    host::LibraryLoop loop_;
    bool ok_ = false;
};

class ChartUnderLight : public ::testing::TestWithParam<sim::SensorKind> {};

// Automatic white balance brings the whole picture's colour means together; the chart's colours
// do not average to grey, so its grey patches end near neutral, not on it. How far, per light,
// is printed with the rest of the report; under the lights between 4000 K and 6500 K the
// checker's mid greys stay within 11 codes of neutral (strong gains tint the shadows and the
// highlights oppositely, because they apply to samples that still carry the black level: OV9650
// under 6500 K ends 10.3 codes off in its light greys, V - 128 = -10.3, -8 in its dark ones).
TEST_P(ChartUnderLight, GreyPatchesEndNearNeutralAfterWhiteBalance) {
    const sim::SensorKind kind = GetParam();
    for (double kelvin : {2800.0, 4000.0, 5000.0, 6500.0}) {
        SCOPED_TRACE(::testing::Message() << kelvin << " K");
        ChartLoop l(kind, kelvin);
        ASSERT_TRUE(l.ok());
        const int frames = l.converge();
        EXPECT_GT(frames, 0);
        const auto r = l.report();
        ASSERT_TRUE(r.found);
        std::printf("[ figures ] %s %g K: %s", std::string(sim::SensorName(kind)).c_str(), kelvin,
                    host::chart::FormatReport(r).c_str());
        // PO1030's daylight gains (red x 1.7, what its presets ask for) also scale its black level
        // of 16 codes: its shadows go red and its light greys cyan, the mid greys up to 14 codes.
        if (kelvin >= 4000) {
            EXPECT_LE(r.worstGreyUV, kind == sim::SensorKind::PO1030 ? 15.0 : 11.0);
        }
        EXPECT_TRUE(r.edge.found);
    }
}

INSTANTIATE_TEST_SUITE_P(Sensors, ChartUnderLight, ::testing::ValuesIn(kPictureSensors), SensorNameOf);

class ChartThroughTheLens : public ::testing::TestWithParam<sim::SensorKind> {};

// The report measures the lens. Without sharpening the picture's MTF50 lies below Nyquist and
// near the closed form of the lens's spread over the sensor's samples, converted to the
// picture's pixels: demosaicking and the pipelines' scaling only lose (the large sensors' 2:1
// and 5:4 reductions most), and the report reads the edge in luma codes, which the tone curve
// bends, some per cent above the linear figure; a demosaic that halved the sharpness would show.
// With the installations' default sharpness the edge gets sharper and rings: those figures are
// printed for the picture-quality notes.
TEST_P(ChartThroughTheLens, Mtf50MeasuresTheLensThroughTheDemosaic) {
    const sim::SensorKind kind = GetParam();
    double unsharpened = 0;
    for (LONG sharpness : {0, 32}) {
        SCOPED_TRACE(::testing::Message() << "sharpness " << sharpness);
        ChartLoop l(kind, 5000);
        ASSERT_TRUE(l.ok());
        l.loop().controls.Set(4, sharpness);
        EXPECT_GT(l.converge(), 0);
        const auto r = l.report();
        ASSERT_TRUE(r.found);
        ASSERT_TRUE(r.edge.found);
        const LibConfig* c = l.loop().Context()->Config;
        // Sensor samples per picture pixel, and the lens in the sensor's samples (its field of
        // view is the sensor frame and its margin).
        const double scale = static_cast<double>(c->SensorWidth) / l.loop().OutWidth();
        const double lens = sim::SpreadMtf50(sim::LensSpreadInSamples(kind, c->SensorWidth + 8)) * scale;
        std::printf("[ figures ] %s sharpness %ld: MTF50 %.3f cycles/pixel (lens %.3f), overshoot %.0f %%, undershoot %.0f %%\n",
                    std::string(sim::SensorName(kind)).c_str(), static_cast<long>(sharpness), r.edge.mtf50, lens,
                    100 * r.edge.overshoot, 100 * r.edge.undershoot);
        if (sharpness == 0) {
            unsharpened = r.edge.mtf50;
            EXPECT_FALSE(r.edge.clipped);
            EXPECT_LT(r.edge.mtf50, 0.5);
            EXPECT_LE(r.edge.mtf50, 1.10 * lens);
            EXPECT_GE(r.edge.mtf50, 0.6 * lens);
            EXPECT_LT(r.edge.overshoot, 0.03);  // a lens and a demosaic ring nowhere
        } else {
            EXPECT_GT(r.edge.mtf50, unsharpened);
            EXPECT_GT(r.edge.overshoot + r.edge.undershoot, 0.05);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sensors, ChartThroughTheLens, ::testing::ValuesIn(kPictureSensors), SensorNameOf);



}  // namespace
