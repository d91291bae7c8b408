// The lens of each sensor family's camera module, and the point spread it gives on the array.
//
// A module lens is a small fixed-focus plastic lens in front of the array. Three things spread a
// point of the scene, added as variances:
//   - diffraction at the aperture: the Airy pattern of green light (550 nm) at the lens's
//     f-number N. Its central disc (84 % of the light) is close to a Gaussian of
//     0.42 x lambda x N; the rings (16 %) are taken as a Gaussian of 1.5 x lambda x N;
//   - defocus: the lens is focused at 1.2 m and the chart stands at 0.6 m, so a point is a disc
//     of diameter f^2 / (N (s - f)) x |s - d| / d on the array, whose spread per axis is a
//     quarter of that diameter;
//   - the residual aberrations of a two- or three-element plastic lens, a Gaussian of its own
//     (about 1.6 um, MTF50 near 100 line pairs per mm at the image).
// The focal length follows from the array's width and a horizontal field of view of 52 degrees.
// The sample's own square (the pixel with its micro-lens) is applied by the renderer.
#pragma once
#include <cstdint>

#include "sim/point_spread.h"
#include "sim/sensor_model.h"

namespace sim {

struct LensOptics {
    double pitchUm;         // pixel pitch of the array
    uint16_t fieldPixels;   // array pixels across the scene at the array's full resolution
    double fNumber;
    double aberrationUm;    // the lens's residual blur, standard deviation per axis
};

const LensOptics& Lens(SensorKind kind);

// The family's point spread in array pixels.
PointSpread LensSpread(SensorKind kind);

// The spread in samples of a read-out whose field of view is `fieldSamples` samples wide: a
// reduced read-out averages the array pixels it combines, so its samples are larger and the
// same spread covers fewer of them.
PointSpread LensSpreadInSamples(SensorKind kind, uint32_t fieldSamples);

}  // namespace sim
