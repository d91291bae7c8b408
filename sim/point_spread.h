// How a lens spreads one point of the scene over the sensor: a narrow Gaussian core and a wider,
// weaker Gaussian around it (the Airy pattern's central disc and its rings, each widened by the
// lens's defocus and aberrations). Each sample then integrates the light over its own square.
//
// The closed forms here are what the renderer's sampling of the scene is checked against: the
// modulation transfer of the spread together with the sample's square.
#pragma once
#include <algorithm>
#include <cmath>

namespace sim {

struct PointSpread {
    double core = 0;       // standard deviation of the core, in samples (per axis)
    double wide = 0;       // standard deviation of the wide part, in samples
    double wideShare = 0;  // fraction of the light in the wide part
    // No spread at all: each sample is the scene at its centre (no lens, no sample area).
    bool none() const { return core <= 0 && wide <= 0; }
    bool operator==(const PointSpread&) const = default;

    // The same spread measured in samples `factor` times as large.
    PointSpread per(double factor) const { return {core / factor, wide / factor, wideShare}; }
};

// Modulation at `cyclesPerSample` of the spread followed by the sample's square (one sample
// wide): [(1 - w) G(core) + w G(wide)] x sinc. An empty spread is a point sample: 1.
inline double SpreadMtf(const PointSpread& s, double cyclesPerSample) {
    if (s.none()) return 1.0;
    constexpr double kPi = 3.14159265358979323846;
    const double f = std::abs(cyclesPerSample);
    auto gauss = [&](double sigma) { return std::exp(-2 * kPi * kPi * sigma * sigma * f * f); };
    const double box = f == 0 ? 1.0 : std::sin(kPi * f) / (kPi * f);
    return ((1 - s.wideShare) * gauss(s.core) + s.wideShare * gauss(s.wide)) * box;
}

// Where SpreadMtf falls to one half, in cycles per sample (the modulation falls monotonically
// up to the first zero of the square's sinc at 1 cycle per sample).
inline double SpreadMtf50(const PointSpread& s) {
    if (s.none()) return INFINITY;
    double lo = 0, hi = 1;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2;
        (SpreadMtf(s, mid) > 0.5 ? lo : hi) = mid;
    }
    return (lo + hi) / 2;
}

}  // namespace sim
