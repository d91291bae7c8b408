// Scores a picture of the virtual camera's test chart the way a camera lab scores a real camera:
// colour error of the checker patches (CIEDE2000 against the chart's true colours), how neutral
// the grey patches come out, and from the slanted edge the sharpness (MTF50) and the edge's
// overshoot. The picture is display RGB (sRGB transfer, as the full-range YCbCr the driver
// delivers decodes to); the chart is found in it at any of the four orientations.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace host::chart {

struct Lab {
    double L = 0, a = 0, b = 0;
};

// sRGB (each 0 to 1, encoded) to CIELAB under D65.
Lab SrgbToLab(double r, double g, double b);
// Linear sRGB (each 0 to 1) to CIELAB under D65.
Lab LinearRgbToLab(double r, double g, double b);
// The CIEDE2000 colour difference (kL = kC = kH = 1).
double Ciede2000(const Lab& x, const Lab& y);

// A slanted edge's response, measured on luma across the edge (4x oversampled edge spread,
// its derivative windowed and transformed).
struct EdgeMeasure {
    bool found = false;
    double mtf50 = 0;       // cycles per pixel, across the edge
    double overshoot = 0;   // peak above the bright level, over the edge's step (0.10 = 10 %)
    double undershoot = 0;  // dip below the dark level, likewise
    double dark = 0, bright = 0;  // the two plateaus (luma codes)
    bool clipped = false;   // a plateau or peak at 0 or 255: overshoot cannot show beyond it
};

// `luma` is width x height, row by row; the region [x0, x1) x [y0, y1) holds one edge running
// roughly top to bottom, dark on either side.
EdgeMeasure MeasureEdge(std::span<const double> luma, int width, int height, int x0, int y0, int x1, int y1);

struct PatchScore {
    Lab reference, measured;
    double deltaE = 0;
};

struct GreyScore {
    double reflectance = 0;  // the patch's true reflectance
    double u = 0, v = 0;     // mean chroma of the picture over it, 128 = neutral
    double chroma = 0;       // C*ab of the exposure-normalised picture
};

struct Report {
    bool found = false;    // the chart was recognised in the picture
    int orientation = 0;   // bit 0: mirrored, bit 1: flipped
    double exposureScale = 1;  // linear factor that brought the checker's greys to their true lightness
    std::array<PatchScore, 24> patches{};
    double meanDeltaE = 0, worstDeltaE = 0;
    int worstPatch = 0;
    std::vector<GreyScore> greys;  // the checker's neutral series, then the twelve grey steps
    double worstGreyUV = 0;        // largest |U - 128| or |V - 128| over the checker's mid greys
    EdgeMeasure edge;
};

// `rgb` is width x height x 3, row by row, top line first.
Report MeasureChart(std::span<const uint8_t> rgb, int width, int height);

// A few lines of text for a person.
std::string FormatReport(const Report& report);

}  // namespace host::chart
