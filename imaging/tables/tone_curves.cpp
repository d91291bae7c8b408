// Construction of the stored tone curves and the gamma remap.
//
// Tone curves. Let P_j(x) = 255 * (x/255)^(1 - j/100), the shape every curve follows. Five
// curves are anchors:
//   - curve 1 is the identity (and so is curve 0, which is not an anchor of the blend);
//   - curves 10, 30, 40 and 70 are pinned to measured points (kPinned* below).
// For an anchor curve a the residual R_a(x) = curve_a(x) - P_a(x) is known at its points (and is
// 0 at x = 0 and x = 255); between points it is interpolated linearly in x. For curve 1 the
// residual is x - P_1(x), which makes it the identity. A curve j between two anchors a < j < b
// takes the residual blended linearly in j: R_j = (1 - t) R_a + t R_b with t = (j - a)/(b - a).
// Then curve_j(x) = round(P_j(x) + R_j(x)) (halves round up). Each pinned point is hit exactly
// because P_j + R_j equals the measured value there; the static_asserts below prove that, and
// that every curve is non-decreasing from 0 to 255.
//
// Gamma remap. A monotone piecewise-cubic Hermite interpolant (Fritsch-Carlson slopes with the
// Brodlie weighting, one-sided slopes at the ends) through the eleven measured points and
// (0, 0), rounded to the nearest integer. Monotone data give a monotone interpolant, and the
// interpolant passes through the points, so rounding keeps both properties.
//
// Everything is evaluated at compile time with the small constexpr ln/exp below, so no floating
// point happens in the driver at run time.
#include "imaging/tables/tone_curves.h"

namespace kvtables {
namespace {

// ---- constexpr ln and exp, accurate to well below the 1/2 that rounding needs ---------------
constexpr double kLn2 = 0.69314718055994530942;

constexpr double Ln(double x) {
    // x = m * 2^e with m in [1, 2); ln m = 2 atanh((m - 1)/(m + 1)).
    int e = 0;
    while (x >= 2.0) {
        x /= 2.0;
        ++e;
    }
    while (x < 1.0) {
        x *= 2.0;
        --e;
    }
    const double z = (x - 1.0) / (x + 1.0);
    const double z2 = z * z;
    double term = z, sum = 0.0;
    for (int k = 0; k < 40; ++k) {
        sum += term / (2 * k + 1);
        term *= z2;
    }
    return 2.0 * sum + e * kLn2;
}

constexpr double Exp(double y) {
    // y = k ln2 + r with |r| <= ln2/2; Taylor series for e^r, then scale by 2^k.
    int k = static_cast<int>(y / kLn2 + (y < 0 ? -0.5 : 0.5));
    const double r = y - k * kLn2;
    double term = 1.0, sum = 1.0;
    for (int n = 1; n < 30; ++n) {
        term *= r / n;
        sum += term;
    }
    while (k > 0) {
        sum *= 2.0;
        --k;
    }
    while (k < 0) {
        sum /= 2.0;
        ++k;
    }
    return sum;
}

constexpr double Shape(int j, int x) {
    if (x <= 0) return 0.0;
    return 255.0 * Exp((1.0 - j / 100.0) * Ln(x / 255.0));
}

constexpr int RoundHalfUp(double v) { return v < 0 ? 0 : static_cast<int>(v + 0.5); }

// ---- the measured points --------------------------------------------------------------------
constexpr CurvePoint kPinned10[] = {{0, 0},     {16, 21},   {32, 39},   {48, 56},   {64, 73},
                                    {80, 89},   {96, 105},  {112, 121}, {128, 137}, {144, 152},
                                    {160, 167}, {176, 182}, {192, 197}, {208, 212}, {224, 226},
                                    {240, 241}, {255, 255}};
constexpr CurvePoint kPinned30[] = {{0, 0},     {4, 13},    {32, 59},  {64, 96},
                                    {128, 156}, {192, 208}, {255, 255}};
constexpr CurvePoint kPinned40[] = {{0, 0},     {16, 47},   {32, 72},   {48, 92},   {64, 110},
                                    {80, 126},  {96, 141},  {112, 154}, {128, 167}, {144, 180},
                                    {160, 192}, {176, 203}, {192, 214}, {208, 225}, {224, 235},
                                    {240, 245}, {255, 255}};
constexpr CurvePoint kPinned70[] = {{0, 0},     {16, 108},  {32, 134},  {48, 151},  {64, 166},
                                    {80, 178},  {96, 188},  {112, 197}, {128, 205}, {144, 213},
                                    {160, 220}, {176, 227}, {192, 233}, {208, 239}, {224, 244},
                                    {240, 250}, {255, 255}};

constexpr CurvePoint kRemapPoints[] = {{0, 0},     {4, 5},     {8, 10},    {16, 26},
                                       {32, 75},   {64, 131},  {96, 171},  {128, 199},
                                       {160, 217}, {192, 231}, {224, 245}, {255, 255}};

template <size_t N>
constexpr int Count(const CurvePoint (&)[N]) {
    return static_cast<int>(N);
}

constexpr PinnedCurve kPinned[] = {
    {10, kPinned10, Count(kPinned10)},
    {30, kPinned30, Count(kPinned30)},
    {40, kPinned40, Count(kPinned40)},
    {70, kPinned70, Count(kPinned70)},
};

// ---- tone-curve construction ----------------------------------------------------------------
// Residual of a pinned curve, linear in x between its points.
constexpr double PinnedResidual(const PinnedCurve& c, int x) {
    for (int i = 0; i + 1 < c.count; ++i) {
        const CurvePoint p0 = c.points[i], p1 = c.points[i + 1];
        if (x >= p0.x && x <= p1.x) {
            const double r0 = p0.y - Shape(c.curve, p0.x);
            const double r1 = p1.y - Shape(c.curve, p1.x);
            return r0 + (r1 - r0) * (x - p0.x) / (p1.x - p0.x);
        }
    }
    return 0.0;
}

// Residual of anchor a (1 or a pinned curve).
constexpr double AnchorResidual(int a, int x) {
    if (a == 1) return x - Shape(1, x);
    for (const PinnedCurve& c : kPinned)
        if (c.curve == a) return PinnedResidual(c, x);
    return 0.0;
}

constexpr int kAnchors[] = {1, 10, 30, 40, 70};

constexpr double Residual(int j, int x) {
    for (int i = 0; i + 1 < static_cast<int>(std::size(kAnchors)); ++i) {
        const int a = kAnchors[i], b = kAnchors[i + 1];
        if (j == a) return AnchorResidual(a, x);
        if (j == b) return AnchorResidual(b, x);
        if (j > a && j < b) {
            const double t = static_cast<double>(j - a) / (b - a);
            return (1.0 - t) * AnchorResidual(a, x) + t * AnchorResidual(b, x);
        }
    }
    return 0.0;
}

constexpr ToneBank BuildBank() {
    ToneBank bank{};
    for (int j = 0; j < kToneCurves; ++j) {
        for (int x = 0; x < 256; ++x) {
            int y = x;
            if (j >= 2) {
                y = RoundHalfUp(Shape(j, x) + Residual(j, x));
                if (y > 255) y = 255;
            }
            bank[j][x] = static_cast<UCHAR>(y);
        }
    }
    return bank;
}

// ---- gamma-remap construction ---------------------------------------------------------------
constexpr ToneCurve BuildRemap() {
    constexpr int n = static_cast<int>(std::size(kRemapPoints));
    double h[n - 1]{}, d[n - 1]{}, m[n]{};
    for (int i = 0; i + 1 < n; ++i) {
        h[i] = kRemapPoints[i + 1].x - kRemapPoints[i].x;
        d[i] = (kRemapPoints[i + 1].y - kRemapPoints[i].y) / h[i];
    }
    m[0] = d[0];
    m[n - 1] = d[n - 2];
    for (int i = 1; i + 1 < n; ++i) {
        if (d[i - 1] * d[i] <= 0) {
            m[i] = 0;
        } else {
            const double w1 = 2 * h[i] + h[i - 1], w2 = h[i] + 2 * h[i - 1];
            m[i] = (w1 + w2) / (w1 / d[i - 1] + w2 / d[i]);
        }
    }
    ToneCurve remap{};
    for (int x = 0; x < 256; ++x) {
        int i = 0;
        while (i + 2 < n && x > kRemapPoints[i + 1].x) ++i;
        const double t = (x - kRemapPoints[i].x) / h[i];
        const double t2 = t * t, t3 = t2 * t;
        const double v = (2 * t3 - 3 * t2 + 1) * kRemapPoints[i].y + (t3 - 2 * t2 + t) * h[i] * m[i] +
                         (-2 * t3 + 3 * t2) * kRemapPoints[i + 1].y + (t3 - t2) * h[i] * m[i + 1];
        int y = RoundHalfUp(v);
        remap[x] = static_cast<UCHAR>(y > 255 ? 255 : y);
    }
    return remap;
}

constexpr ToneBank kStoredBank = BuildBank();
constexpr ToneCurve kStoredRemap = BuildRemap();

// ---- proofs ---------------------------------------------------------------------------------
constexpr bool NonDecreasing(const ToneCurve& c) {
    for (int x = 0; x < 255; ++x)
        if (c[x + 1] < c[x]) return false;
    return c[0] == 0 && c[255] == 255;
}

constexpr bool BankHolds() {
    for (const ToneCurve& c : kStoredBank)
        if (!NonDecreasing(c)) return false;
    for (int x = 0; x < 256; ++x)
        if (kStoredBank[0][x] != x || kStoredBank[1][x] != x) return false;
    for (const PinnedCurve& p : kPinned)
        for (int i = 0; i < p.count; ++i)
            if (kStoredBank[p.curve][p.points[i].x] != p.points[i].y) return false;
    return true;
}

constexpr bool RemapHolds() {
    if (!NonDecreasing(kStoredRemap)) return false;
    for (const CurvePoint& p : kRemapPoints)
        if (kStoredRemap[p.x] != p.y) return false;
    return true;
}

static_assert(BankHolds(), "tone curves must be increasing, identity at 0 and 1, and pinned");
static_assert(RemapHolds(), "gamma remap must be increasing and pass through its points");

// Every stored curve passed through the remap: as constant as the stored bank, so that each
// library context points at the bank its sensor and GammaType choose.
constexpr ToneBank BuildRemappedBank() {
    ToneBank bank{};
    for (int j = 0; j < kToneCurves; ++j)
        for (int x = 0; x < 256; ++x) bank[j][x] = kStoredRemap[kStoredBank[j][x]];
    return bank;
}
constexpr ToneBank kRemappedBank = BuildRemappedBank();

}  // namespace

const ToneBank& StoredToneCurves() { return kStoredBank; }
const ToneCurve& StoredGammaRemap() { return kStoredRemap; }
const ToneBank& RemappedToneCurves() { return kRemappedBank; }

const PinnedCurve* PinnedCurves(int* count) {
    *count = static_cast<int>(std::size(kPinned));
    return kPinned;
}

const CurvePoint* GammaRemapPoints(int* count) {
    *count = static_cast<int>(std::size(kRemapPoints));
    return kRemapPoints;
}

}  // namespace kvtables
