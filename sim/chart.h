// The built-in test chart: where its parts lie in the scene (u across, v down, both 0 to 1) and
// what they are made of. The renderer draws it from these; a picture of it is scored against
// them (host/chart_report.h).
#pragma once
#include <array>
#include <cmath>

namespace sim::chart {

struct Area {
    double u0, u1, v0, v1;
    constexpr bool contains(double u, double v) const { return u >= u0 && u < u1 && v >= v0 && v < v1; }
};

constexpr double kBackground = 0.20;  // reflectance of the card around everything

// Grey steps: twelve patches side by side, from 3 % to 90 % reflectance in even ratios.
constexpr Area kGreySteps{0.05, 0.95, 0.05, 0.22};
constexpr int kGreyStepCount = 12;
inline double GreyStepReflectance(int i) { return 0.03 * std::pow(30.0, i / 11.0); }

// Colour patches: a standard colour checker's 24 patches, 6 x 4, separated by dark gaps.
constexpr Area kPatchArea{0.05, 0.95, 0.26, 0.63};
constexpr int kPatchColumns = 6, kPatchRows = 4;
constexpr double kPatchGap = 0.08;     // of a cell, on each side
constexpr double kGapReflectance = 0.04;
// sRGB, 8 bit, row by row; the last row is the neutral series, white to black.
constexpr std::array<std::array<unsigned char, 3>, 24> kPatchSrgb = {{
    {115, 82, 68},   {194, 150, 130}, {98, 122, 157},  {87, 108, 67},   {133, 128, 177}, {103, 189, 170},
    {214, 126, 44},  {80, 91, 166},   {193, 90, 99},   {94, 60, 108},   {157, 188, 64},  {224, 163, 46},
    {56, 61, 150},   {70, 148, 73},   {175, 54, 60},   {231, 199, 31},  {187, 86, 149},  {8, 133, 161},
    {243, 243, 242}, {200, 200, 200}, {160, 160, 160}, {122, 122, 121}, {85, 85, 85},    {52, 52, 52},
}};
constexpr int kFirstNeutralPatch = 18;

// Slanted edge: dark left of a line through (kEdgeU, kEdgeV), leaning kEdgeDegrees off vertical.
// Four to one, as sharpness charts are made: at the exposure the grey steps want, neither side
// clips, so the halo a sharpener draws shows on both sides.
constexpr Area kEdgeArea{0.05, 0.45, 0.67, 0.95};
constexpr double kEdgeU = 0.25, kEdgeV = 0.81, kEdgeDegrees = 5.0;
constexpr double kEdgeDark = 0.10, kEdgeBright = 0.40;
inline const double kEdgeSlope = std::tan(kEdgeDegrees * 3.14159265358979323846 / 180.0);
inline double EdgeU(double v) { return kEdgeU + (v - kEdgeV) * kEdgeSlope; }

// Fine detail: a zone plate whose rings get finer towards its rim.
constexpr Area kZonePlate{0.55, 0.95, 0.67, 0.95};

}  // namespace sim::chart
