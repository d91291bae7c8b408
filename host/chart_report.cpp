/*
 * Measures a camera picture of a test chart whose layout sim::chart describes. MeasureChart first
 * finds which of four orientations makes the chart's grey steps climb left to right. It then
 * averages each of the 24 colour patches through a Picture that maps scene coordinates to pixels
 * under that orientation, fits one exposure factor on the middle greys, and scores every patch
 * against its reference in CIE Lab with CIEDE2000. It also records how far the greys stray from
 * neutral and hands a luma band around the slanted edge to MeasureEdge for sharpness and ringing;
 * FormatReport turns the Report into text.
 */
#include "host/chart_report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "sim/chart.h"

namespace host::chart {

namespace {

constexpr double kPi = 3.14159265358979323846;

double Radians(double degrees) { return degrees * kPi / 180.0; }

// The sRGB transfer curve from a 0..1 code to linear light: a straight line below the threshold
// and a 2.4 power above it.
double SrgbDecode(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

// The Lab companding function: a cube root above (6/29)^3 and, below it, the matching straight
// line that meets the cube root at that point.
double LabF(double t) {
    constexpr double d = 6.0 / 29.0;
    return t > d * d * d ? std::cbrt(t) : t / (3 * d * d) + 4.0 / 29.0;
}

double LinearLuminance(const double rgb[3]) { return 0.2126729 * rgb[0] + 0.7151522 * rgb[1] + 0.0721750 * rgb[2]; }

// Patch names in index order, used only to name the worst patch in the report.
const char* const kPatchNames[24] = {
    "dark skin", "light skin", "blue sky", "foliage",       "blue flower", "bluish green",
    "orange",    "purplish blue", "moderate red", "purple", "yellow green", "orange yellow",
    "blue",      "green",      "red",      "yellow",        "magenta",     "cyan",
    "white",     "neutral 8",  "neutral 6.5", "neutral 5",  "neutral 3.5", "black",
};

// The picture, readable at scene coordinates under one orientation.
class Picture {
public:
    // Bit 0 of orientation mirrors left to right and bit 1 flips top to bottom, so 3 does both.
    Picture(std::span<const uint8_t> rgb, int width, int height, int orientation)
        : rgb_(rgb), w_(width), h_(height), mirror_(orientation & 1), flip_(orientation & 2) {}

    // Scene u and v run from 0 to 1 across the picture, and the result is clamped: u = 1 on a
    // width of 640 gives 640, kept at 639.
    int column(double u) const { return std::clamp(static_cast<int>((mirror_ ? 1 - u : u) * w_), 0, w_ - 1); }
    int row(double v) const { return std::clamp(static_cast<int>((flip_ ? 1 - v : v) * h_), 0, h_ - 1); }

    // Means over the middle half (each way) of a patch: linear RGB and display U and V.
    struct Mean {
        double linear[3] = {0, 0, 0};
        double luma = 0, u = 128, v = 128;
    };
    // Averaging starts and ends a quarter of the box in from each side, leaving the middle half.
    // Under mirroring or flipping the ends come out reversed, hence the swaps. Pixels are read as
    // interleaved RGB triples.
    Mean mean(double u0, double u1, double v0, double v1) const {
        const double du = (u1 - u0) / 4, dv = (v1 - v0) / 4;
        int xa = column(u0 + du), xb = column(u1 - du), ya = row(v0 + dv), yb = row(v1 - dv);
        if (xa > xb) std::swap(xa, xb);
        if (ya > yb) std::swap(ya, yb);
        Mean m;
        double n = 0;
        for (int y = ya; y <= yb; ++y)
            for (int x = xa; x <= xb; ++x) {
                const uint8_t* p = &rgb_[(static_cast<size_t>(y) * w_ + x) * 3];
                for (int c = 0; c < 3; ++c) m.linear[c] += Decoded(p[c]);
                m.luma += 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
                m.u += -0.168736 * p[0] - 0.331264 * p[1] + 0.5 * p[2];
                m.v += 0.5 * p[0] - 0.418688 * p[1] - 0.081312 * p[2];
                ++n;
            }
        // U and V started at 128, so each sum is 128 plus the raw colour differences; taking 128
        // off before dividing leaves 128 plus their mean.
        for (double& c : m.linear) c /= n;
        m.luma /= n;
        m.u = 128 + (m.u - 128) / n;
        m.v = 128 + (m.v - 128) / n;
        return m;
    }

private:
    // The 256 decodings are built once, on first use.
    static double Decoded(uint8_t code) {
        static const std::array<double, 256> table = [] {
            std::array<double, 256> t{};
            for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = SrgbDecode(i / 255.0);
            return t;
        }();
        return table[code];
    }

    std::span<const uint8_t> rgb_;
    int w_, h_;
    bool mirror_, flip_;
};

struct PatchBox {
    double u0, u1, v0, v1;
};

// The grey step strip is cut into kGreyStepCount equal slices along u, with step i being slice i
// counted from u0.
PatchBox GreyStepBox(int i) {
    const auto& a = sim::chart::kGreySteps;
    const double w = (a.u1 - a.u0) / sim::chart::kGreyStepCount;
    return {a.u0 + i * w, a.u0 + (i + 1) * w, a.v0, a.v1};
}

// Patches are numbered row by row: with C columns, patch i sits at column i % C and row i / C.
// Each cell is inset by kPatchGap of its width and height on every side.
PatchBox CheckerBox(int i) {
    namespace c = sim::chart;
    const auto& a = c::kPatchArea;
    const double cw = (a.u1 - a.u0) / c::kPatchColumns, ch = (a.v1 - a.v0) / c::kPatchRows;
    const int cx = i % c::kPatchColumns, cy = i / c::kPatchColumns;
    return {a.u0 + (cx + c::kPatchGap) * cw, a.u0 + (cx + 1 - c::kPatchGap) * cw, a.v0 + (cy + c::kPatchGap) * ch,
            a.v0 + (cy + 1 - c::kPatchGap) * ch};
}

Picture::Mean MeanOver(const Picture& p, const PatchBox& b) { return p.mean(b.u0, b.u1, b.v0, b.v1); }

// How well the grey steps climb from left to right under an orientation: +1 per rising
// neighbour, -1 per falling one.
int GreyStepOrder(const Picture& p, double* span) {
    // A neighbour counts +1 when it is more than half a luma level brighter than the step before
    // and -1 when more than half a level darker. *span is the last step's luma minus the first's.
    double last = 0, first = 0;
    int score = 0;
    for (int i = 0; i < sim::chart::kGreyStepCount; ++i) {
        const double y = MeanOver(p, GreyStepBox(i)).luma;
        if (i == 0) first = y;
        else score += y > last + 0.5 ? 1 : y < last - 0.5 ? -1 : 0;
        last = y;
    }
    *span = last - first;
    return score;
}

}  // namespace

// Linear RGB goes to XYZ, then to Lab, with X and Z divided by the reference white's values and Y
// taken as already relative to a white of 1.
Lab LinearRgbToLab(double r, double g, double b) {
    const double X = 0.4124564 * r + 0.3575761 * g + 0.1804375 * b;
    const double Y = 0.2126729 * r + 0.7151522 * g + 0.0721750 * b;
    const double Z = 0.0193339 * r + 0.1191920 * g + 0.9503041 * b;
    const double fx = LabF(X / 0.95047), fy = LabF(Y), fz = LabF(Z / 1.08883);
    return {116 * fy - 16, 500 * (fx - fy), 200 * (fy - fz)};
}

Lab SrgbToLab(double r, double g, double b) { return LinearRgbToLab(SrgbDecode(r), SrgbDecode(g), SrgbDecode(b)); }

// The a axis is first stretched by 1 + g, where g grows toward 0.5 as the mean chroma falls well
// below 25. Hues in degrees from 0 to 360 are then taken from the stretched a and from b.
double Ciede2000(const Lab& x, const Lab& y) {
    const double c1 = std::hypot(x.a, x.b), c2 = std::hypot(y.a, y.b);
    const double cMean7 = std::pow((c1 + c2) / 2, 7);
    const double g = 0.5 * (1 - std::sqrt(cMean7 / (cMean7 + std::pow(25.0, 7))));
    const double a1 = (1 + g) * x.a, a2 = (1 + g) * y.a;
    const double cp1 = std::hypot(a1, x.b), cp2 = std::hypot(a2, y.b);
    auto hue = [](double b, double a) {
        if (a == 0 && b == 0) return 0.0;
        const double h = std::atan2(b, a) * 180 / kPi;
        return h < 0 ? h + 360 : h;
    };
    const double h1 = hue(x.b, a1), h2 = hue(y.b, a2);
    // When either colour has no chroma its hue means nothing: the hue difference stays 0 and the
    // mean hue is the plain sum of the two hues.
    const bool achromatic = cp1 * cp2 == 0;
    double dh = 0;
    if (!achromatic) {
        // Brought into -180..180, so going from 350 to 10 degrees is +20, not -340.
        dh = h2 - h1;
        if (dh > 180) dh -= 360;
        else if (dh < -180) dh += 360;
    }
    const double dL = y.L - x.L, dC = cp2 - cp1;
    const double dH = 2 * std::sqrt(cp1 * cp2) * std::sin(Radians(dh / 2));
    const double lMean = (x.L + y.L) / 2, cpMean = (cp1 + cp2) / 2;
    double hMean = h1 + h2;
    if (!achromatic) {
        // The mean takes the shorter way round, so hues 350 and 10 average to 0, not 180.
        if (std::abs(h1 - h2) <= 180) hMean = (h1 + h2) / 2;
        else hMean = h1 + h2 < 360 ? (h1 + h2 + 360) / 2 : (h1 + h2 - 360) / 2;
    }
    // t, the rotation term rt and the weights sl, sc and sh give lightness, chroma and hue their
    // own scales. rt couples the chroma and hue terms and matters only near hue 275, where dTheta
    // peaks.
    const double t = 1 - 0.17 * std::cos(Radians(hMean - 30)) + 0.24 * std::cos(Radians(2 * hMean)) +
                     0.32 * std::cos(Radians(3 * hMean + 6)) - 0.20 * std::cos(Radians(4 * hMean - 63));
    const double dTheta = 30 * std::exp(-std::pow((hMean - 275) / 25, 2));
    const double cpMean7 = std::pow(cpMean, 7);
    const double rc = 2 * std::sqrt(cpMean7 / (cpMean7 + std::pow(25.0, 7)));
    const double l50 = (lMean - 50) * (lMean - 50);
    const double sl = 1 + 0.015 * l50 / std::sqrt(20 + l50);
    const double sc = 1 + 0.045 * cpMean;
    const double sh = 1 + 0.015 * cpMean * t;
    const double rt = -std::sin(Radians(2 * dTheta)) * rc;
    const double l = dL / sl, c = dC / sc, h = dH / sh;
    return std::sqrt(l * l + c * c + h * h + rt * c * h);
}

// Measures one near-vertical edge in the region [x0,x1) by [y0,y1) of a luma picture that is width
// wide. Every failure returns m as it was constructed. The region is clipped to the picture and
// must be at least 16 wide and 8 high.
EdgeMeasure MeasureEdge(std::span<const double> luma, int width, int height, int x0, int y0, int x1, int y1) {
    EdgeMeasure m;
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, width);
    y1 = std::min(y1, height);
    const int w = x1 - x0, h = y1 - y0;
    if (w < 16 || h < 8 || luma.size() < static_cast<size_t>(width) * height) return m;
    // The region as columns 0..w-1 with the dark side on the left.
    double left = 0, right = 0;
    // The three outermost columns on each side are summed over all rows to decide which side is
    // brighter. at() then reads the columns mirrored when needed, so that column 0 is always on
    // the dark side.
    for (int y = y0; y < y1; ++y)
        for (int k = 0; k < 3; ++k) {
            left += luma[static_cast<size_t>(y) * width + x0 + k];
            right += luma[static_cast<size_t>(y) * width + x1 - 1 - k];
        }
    const bool reversed = left > right;
    auto at = [&](int x, int y) {
        return luma[static_cast<size_t>(y0 + y) * width + (reversed ? x1 - 1 - x : x0 + x)];
    };

    // The edge's position in every row: the centroid of the derivative near its peak.
    std::vector<double> ys, xs;
    // In each row the largest central difference marks the edge, and the centroid of the
    // differences within 8 columns of it gives a sub-pixel position. Rows whose differences sum to
    // 0 or less are left out, and fewer than 8 usable rows give up.
    for (int y = 0; y < h; ++y) {
        int peak = 1;
        double best = -1e9;
        for (int x = 1; x < w - 1; ++x) {
            const double d = at(x + 1, y) - at(x - 1, y);
            if (d > best) best = d, peak = x;
        }
        double sum = 0, moment = 0;
        for (int x = std::max(1, peak - 8); x <= std::min(w - 2, peak + 8); ++x) {
            const double d = at(x + 1, y) - at(x - 1, y);
            sum += d;
            moment += d * x;
        }
        if (sum > 0) {
            ys.push_back(y);
            xs.push_back(moment / sum);
        }
    }
    if (ys.size() < 8) return m;
    // x = a + b y by least squares.
    double sy = 0, sx = 0, syy = 0, sxy = 0;
    const double n = static_cast<double>(ys.size());
    for (size_t i = 0; i < ys.size(); ++i) {
        sy += ys[i];
        sx += xs[i];
        syy += ys[i] * ys[i];
        sxy += ys[i] * xs[i];
    }
    const double den = n * syy - sy * sy;
    if (den <= 0) return m;
    const double b = (n * sxy - sy * sx) / den, a = (sx - b * sy) / n;
    // cosine turns a horizontal distance from the fitted line into a distance across the edge; a
    // slope b of 0.1 gives about 0.995.
    const double cosine = 1 / std::sqrt(1 + b * b);

    // Edge spread, four bins a pixel, over the distances every row reaches on both sides.
    const double leftmost = std::min(a, a + b * (h - 1)), rightmost = std::max(a, a + b * (h - 1));
    // reach is the distance across the edge that every row covers on both sides of the line,
    // keeping one column clear of each border. Anything under 6 pixels is too little.
    const int reach = static_cast<int>(std::floor(std::min(leftmost - 1, w - 2 - rightmost) * cosine));
    if (reach < 6) return m;
    // There are four bins a pixel over -reach..+reach: reach 10 gives 80 bins, and distance d
    // lands in bin floor((d + 10) * 4).
    const int bins = 8 * reach;
    std::vector<double> esf(static_cast<size_t>(bins), 0.0), count(static_cast<size_t>(bins), 0.0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = (x - (a + b * y)) * cosine;
            const int bin = static_cast<int>(std::floor((d + reach) * 4));
            if (bin < 0 || bin >= bins) continue;
            esf[static_cast<size_t>(bin)] += at(x, y);
            count[static_cast<size_t>(bin)] += 1;
        }
    // Empty bins (a steep edge leaves some) take the mean of their nearest filled neighbours.
    for (int i = 0; i < bins; ++i) {
        // Filled bins become means first and get a count of 1, so the second pass can tell them
        // from empty ones.
        if (count[static_cast<size_t>(i)] > 0) {
            esf[static_cast<size_t>(i)] /= count[static_cast<size_t>(i)];
            count[static_cast<size_t>(i)] = 1;
        }
    }
    for (int i = 0; i < bins; ++i) {
        if (count[static_cast<size_t>(i)] > 0) continue;
        int l = i - 1, r = i + 1;
        while (l >= 0 && count[static_cast<size_t>(l)] == 0) --l;
        while (r < bins && count[static_cast<size_t>(r)] == 0) ++r;
        // With no filled bin there is nothing to interpolate from; a gap at either end copies its
        // single filled neighbour.
        if (l < 0 && r >= bins) return m;
        esf[static_cast<size_t>(i)] = l < 0 ? esf[static_cast<size_t>(r)]
                                      : r >= bins ? esf[static_cast<size_t>(l)]
                                                  : (esf[static_cast<size_t>(l)] + esf[static_cast<size_t>(r)]) / 2;
    }

    // Plateaus: the outer half of each side, away from any halo.
    double dark = 0, bright = 0;
    // bins / 4 at each end is the outer half of each side, since each side spans bins / 2. A step
    // under 4 luma levels is too faint to measure.
    const int quarter = bins / 4;
    for (int i = 0; i < quarter; ++i) {
        dark += esf[static_cast<size_t>(i)];
        bright += esf[static_cast<size_t>(bins - 1 - i)];
    }
    dark /= quarter;
    bright /= quarter;
    if (bright - dark < 4) return m;
    const auto [mn, mx] = std::minmax_element(esf.begin(), esf.end());
    m.dark = dark;
    m.bright = bright;
    // Overshoot and undershoot are fractions of the step: a peak of 210 over plateaus of 50 and
    // 200 gives (210 - 200) / 150, about 0.067.
    m.overshoot = std::max(0.0, (*mx - bright) / (bright - dark));
    m.undershoot = std::max(0.0, (dark - *mn) / (bright - dark));
    m.clipped = bright >= 254 || dark <= 1 || *mx >= 254 || *mn <= 1;

    // Line spread, Hamming-windowed around its centroid, and its spectrum.
    std::vector<double> lsf(static_cast<size_t>(bins), 0.0);
    double sum = 0, moment = 0;
    // The line spread is half the edge spread's two-bin change. Its centroid, or the middle if the
    // sum is 0, centres a Hamming window that falls to 0.08 at bins / 2 away.
    for (int i = 1; i < bins - 1; ++i) {
        lsf[static_cast<size_t>(i)] = (esf[static_cast<size_t>(i + 1)] - esf[static_cast<size_t>(i - 1)]) / 2;
        sum += lsf[static_cast<size_t>(i)];
        moment += lsf[static_cast<size_t>(i)] * i;
    }
    const double centre = sum != 0 ? moment / sum : bins / 2.0;
    for (int i = 0; i < bins; ++i)
        lsf[static_cast<size_t>(i)] *= 0.54 + 0.46 * std::cos(2 * kPi * (i - centre) / bins);
    // A direct discrete Fourier transform at one index k, giving the magnitude only; each call
    // runs over all bins.
    auto spectrum = [&](int k) {
        double re = 0, im = 0;
        for (int i = 0; i < bins; ++i) {
            re += lsf[static_cast<size_t>(i)] * std::cos(2 * kPi * k * i / bins);
            im -= lsf[static_cast<size_t>(i)] * std::sin(2 * kPi * k * i / bins);
        }
        return std::hypot(re, im);
    };
    const double dc = spectrum(0);
    if (dc <= 0) return m;
    // Normalised by the zero-frequency magnitude, the response is scanned upward until it first
    // drops below 0.5, and the crossing is interpolated linearly from the previous frequency. Bins
    // are a quarter pixel, so index k is 4k / bins cycles per pixel: with 80 bins, k = 10 is 0.5.
    double previous = 1, previousF = 0;
    for (int k = 1; k <= bins / 2; ++k) {
        const double f = 4.0 * k / bins;  // cycles per pixel
        // The central difference over two bins (half a pixel) is itself a filter: divide it out.
        const double x = kPi * f * 0.5;
        // At the top index the frequency is 2 cycles a pixel and sin(x)/x reaches zero, so the
        // divisor is held at 0.1 or more.
        const double mtf = spectrum(k) / dc / std::max(0.1, std::sin(x) / x);
        if (mtf < 0.5) {
            m.mtf50 = previousF + (f - previousF) * (previous - 0.5) / (previous - mtf);
            m.found = true;
            return m;
        }
        previous = mtf;
        previousF = f;
    }
    m.mtf50 = 2.0;  // never fell to half before the bins' limit
    m.found = true;
    return m;
}

// A picture under 64 by 48, or with fewer than width * height * 3 bytes, gives the report as
// constructed.
Report MeasureChart(std::span<const uint8_t> rgb, int width, int height) {
    namespace c = sim::chart;
    Report r;
    if (width < 64 || height < 48 || rgb.size() < static_cast<size_t>(width) * height * 3) return r;
    // Only orientations whose last grey step is more than 20 luma levels above the first are
    // considered. The highest score wins, with ties going to the lower orientation, and a net
    // score below 7 means no chart was recognised.
    int best = -100;
    for (int o = 0; o < 4; ++o) {
        double span = 0;
        const int score = GreyStepOrder(Picture(rgb, width, height, o), &span);
        if (span > 20 && score > best) best = score, r.orientation = o;
    }
    if (best < 7) return r;
    r.found = true;
    const Picture pic(rgb, width, height, r.orientation);

    // Exposure: one factor on the linear picture that brings the checker's four middle greys to
    // their true luminance (least squares), so that the score is of colour, not of the exposure
    // target.
    std::array<Picture::Mean, 24> measured;
    for (int i = 0; i < 24; ++i) measured[static_cast<size_t>(i)] = MeanOver(pic, CheckerBox(i));
    // One factor k minimising the sum of (reference - k * measured)^2 is sum(ref * y) / sum(y *
    // y): a single grey read at 0.1 whose reference is 0.2 gives 2. With no light in those greys,
    // k stays 1.
    double num = 0, den = 0;
    for (int i = c::kFirstNeutralPatch + 1; i < c::kFirstNeutralPatch + 5; ++i) {
        const auto& s = c::kPatchSrgb[static_cast<size_t>(i)];
        const double ref[3] = {SrgbDecode(s[0] / 255.0), SrgbDecode(s[1] / 255.0), SrgbDecode(s[2] / 255.0)};
        const double y = LinearLuminance(measured[static_cast<size_t>(i)].linear);
        num += LinearLuminance(ref) * y;
        den += y * y;
    }
    r.exposureScale = den > 0 ? num / den : 1;

    double total = 0;
    // Each patch is scored with its linear light scaled by the exposure factor. The worst patch is
    // the first one reaching the largest difference.
    for (int i = 0; i < 24; ++i) {
        const auto& s = c::kPatchSrgb[static_cast<size_t>(i)];
        PatchScore& p = r.patches[static_cast<size_t>(i)];
        p.reference = SrgbToLab(s[0] / 255.0, s[1] / 255.0, s[2] / 255.0);
        const double* lin = measured[static_cast<size_t>(i)].linear;
        const double k = r.exposureScale;
        p.measured = LinearRgbToLab(k * lin[0], k * lin[1], k * lin[2]);
        p.deltaE = Ciede2000(p.reference, p.measured);
        total += p.deltaE;
        if (p.deltaE > r.worstDeltaE) r.worstDeltaE = p.deltaE, r.worstPatch = i;
    }
    r.meanDeltaE = total / 24;

    // Each grey entry keeps the reference luminance, the mean display U and V, and the chroma of
    // the exposure-scaled Lab, which is 0 for a perfectly neutral grey.
    auto grey = [&](double reflectance, const Picture::Mean& m) {
        const double k = r.exposureScale;
        const Lab lab = LinearRgbToLab(k * m.linear[0], k * m.linear[1], k * m.linear[2]);
        r.greys.push_back({reflectance, m.u, m.v, std::hypot(lab.a, lab.b)});
    };
    // The checker's neutrals go in first and the grey steps after them, an order FormatReport
    // relies on. Only the neutrals after the first one and before patch 23 feed worstGreyUV, the
    // largest offset of U or V from 128.
    for (int i = c::kFirstNeutralPatch; i < 24; ++i) {
        const auto& s = c::kPatchSrgb[static_cast<size_t>(i)];
        const double ref[3] = {SrgbDecode(s[0] / 255.0), SrgbDecode(s[1] / 255.0), SrgbDecode(s[2] / 255.0)};
        grey(LinearLuminance(ref), measured[static_cast<size_t>(i)]);
        if (i > c::kFirstNeutralPatch && i < 23) {
            const auto& m = measured[static_cast<size_t>(i)];
            r.worstGreyUV = std::max({r.worstGreyUV, std::abs(m.u - 128), std::abs(m.v - 128)});
        }
    }
    for (int i = 0; i < c::kGreyStepCount; ++i) grey(c::GreyStepReflectance(i), MeanOver(pic, GreyStepBox(i)));

    // The slanted edge, on display luma, in the band around its middle.
    std::vector<double> luma(static_cast<size_t>(width) * height);
    // Luma is computed for the whole picture because MeasureEdge indexes it by full picture
    // coordinates.
    for (size_t i = 0; i < luma.size(); ++i)
        luma[i] = 0.299 * rgb[3 * i] + 0.587 * rgb[3 * i + 1] + 0.114 * rgb[3 * i + 2];
    // A band 0.10 either side of the edge's u, inset 0.03 from the top and bottom of its area, is
    // mapped to pixels through the orientation. The swaps undo mirroring or flipping, and the +1
    // makes the far ends inclusive.
    const double ua = c::kEdgeU - 0.10, ub = c::kEdgeU + 0.10;
    const double va = c::kEdgeArea.v0 + 0.03, vb = c::kEdgeArea.v1 - 0.03;
    int xa = pic.column(ua), xb = pic.column(ub), ya = pic.row(va), yb = pic.row(vb);
    if (xa > xb) std::swap(xa, xb);
    if (ya > yb) std::swap(ya, yb);
    r.edge = MeasureEdge(luma, width, height, xa, ya, xb + 1, yb + 1);
    return r;
}

std::string FormatReport(const Report& r) {
    if (!r.found) return "chart report: no chart recognised in the picture\n";
    std::string s;
    char line[256];
    std::snprintf(line, sizeof line,
                  "chart report (%s%s): colour error CIEDE2000 mean %.1f, worst %.1f (%s), exposure factor %.2f\n",
                  r.orientation & 1 ? "mirrored" : "not mirrored", r.orientation & 2 ? ", flipped" : "", r.meanDeltaE,
                  r.worstDeltaE, kPatchNames[r.worstPatch], r.exposureScale);
    s += line;
    s += "  patches dE00:";
    for (int i = 0; i < 24; ++i) {
        // A bar separates each group of six patches after the first.
        std::snprintf(line, sizeof line, "%s %.1f", i % 6 == 0 && i ? " |" : "", r.patches[static_cast<size_t>(i)].deltaE);
        s += line;
    }
    s += "\n  grey patches (U-128, V-128), white to black:";
    for (size_t i = 0; i < r.greys.size(); ++i) {
        // Entry 6 starts the grey steps, which follow the checker's neutrals that MeasureChart
        // appended first.
        if (i == 6) s += "\n  grey steps (U-128, V-128), dark to light:";
        std::snprintf(line, sizeof line, " %+.1f,%+.1f", r.greys[i].u - 128, r.greys[i].v - 128);
        s += line;
    }
    std::snprintf(line, sizeof line, "\n  checker's mid greys within %.1f of neutral\n", r.worstGreyUV);
    s += line;
    if (r.edge.found) {
        // An MTF50 above 0.5 cycles per pixel lies beyond the samples' Nyquist limit, so it gets a
        // note.
        std::snprintf(line, sizeof line,
                      "  slanted edge: MTF50 %.3f cycles/pixel%s, overshoot %.0f %%, undershoot %.0f %% (levels %.0f to "
                      "%.0f%s)\n",
                      r.edge.mtf50, r.edge.mtf50 > 0.5 ? " (beyond Nyquist: aliased or sharpened past the samples)" : "", 100 * r.edge.overshoot, 100 * r.edge.undershoot, r.edge.dark, r.edge.bright,
                      r.edge.clipped ? ", clipped: an overshoot beyond 0 or 255 cannot show" : "");
        s += line;
    } else {
        s += "  slanted edge: not measurable in this picture\n";
    }
    return s;
}

}  // namespace host::chart
