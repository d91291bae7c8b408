#include "sim/lens.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace sim {

namespace {

// clang-format off
// One module lens class for every family (f/2.8, a plastic lens of 1.6 um residual blur); the
// arrays differ: their pitch and how many pixels span the scene at full resolution (the
// field of view the driver's start-up window takes; the reduced read-outs combine pixels).
constexpr std::array<LensOptics, kSensorKinds> kLenses = {{
    // pitch um, field pixels, N, aberration um
    {4.2, 648, 2.8, 1.6},    // OV7660: 1/5" VGA
    {3.6, 648, 2.8, 1.6},    // OV7670: 1/6" VGA
    {6.0, 648, 2.8, 1.6},    // OV7725: 1/4" VGA, large pixels
    {3.18, 1288, 2.8, 1.6},  // OV9650: 1/4" SXGA; its VGA read-out combines pixel pairs
    {3.6, 648, 2.8, 1.6},    // PO1030: VGA
    {2.8, 1288, 2.8, 1.6},   // S5K4AAFX: 1/4" SXGA
    {3.6, 648, 2.8, 1.6},    // S5K83AFX: VGA
    {3.6, 808, 2.8, 1.6},    // S5K4B1FX04: SVGA
    {5.6, 648, 2.8, 1.6},    // SOC360: 1/4" VGA, large pixels
    {2.8, 1616, 2.8, 1.6},   // MT9D111: UXGA
}};
// clang-format on

constexpr double kWavelengthUm = 0.55;
constexpr double kAiryCoreShare = 0.84;   // light inside the Airy pattern's first dark ring
constexpr double kAiryCoreSigma = 0.42;   // x lambda N: Gaussian fitted to the central disc
constexpr double kAiryRingSigma = 1.5;    // x lambda N: the rings, as one wide Gaussian
constexpr double kFocusM = 1.2, kChartM = 0.6;
constexpr double kHalfFieldDegrees = 26;  // 52 degrees across

}  // namespace

const LensOptics& Lens(SensorKind kind) { return kLenses[static_cast<size_t>(kind)]; }

PointSpread LensSpread(SensorKind kind) {
    const LensOptics& l = Lens(kind);
    const double n = l.fNumber;
    const double focalM = l.fieldPixels * l.pitchUm * 1e-6 / (2 * std::tan(kHalfFieldDegrees * 3.14159265358979323846 / 180));
    const double blurDiscUm = focalM * focalM / (n * (kFocusM - focalM)) * std::abs(kFocusM - kChartM) / kChartM * 1e6;
    const double defocus = blurDiscUm / 4;
    const double core = kAiryCoreSigma * kWavelengthUm * n, ring = kAiryRingSigma * kWavelengthUm * n;
    const double shared = defocus * defocus + l.aberrationUm * l.aberrationUm;
    return {std::sqrt(core * core + shared) / l.pitchUm, std::sqrt(ring * ring + shared) / l.pitchUm,
            1 - kAiryCoreShare};
}

PointSpread LensSpreadInSamples(SensorKind kind, uint32_t fieldSamples) {
    // A read-out never has more samples than the array has pixels across the same field.
    const double pixelsPerSample =
        fieldSamples ? std::max(1.0, static_cast<double>(Lens(kind).fieldPixels) / fieldSamples) : 1.0;
    return LensSpread(kind).per(pixelsPerSample);
}

}  // namespace sim
