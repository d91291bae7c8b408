// The colour-matrix bank: for each of the 11 saturation levels the nine coefficients that fold
// the sensor's colour correction, the YUV transform and the saturation into one 3 x 3 matrix
// (2048 = 1.0), and the selection that loads one level and the sharpness into the working
// vectors the conversion kernels read. Each library context has its own bank, built from its own
// sensor's matrix: two cameras of different models never convert with each other's colours.
#pragma once
#include <array>
#include <cstdint>

#include "imaging/colour_state.h"
#include "imaging/context.h"

namespace colour {

// The bank of one library context (null without a context).
ColourState* State(LibHandle handle, LibBlock* block);

// One level from the sensor matrix with a = base + level and b = divisor (exposed for tests and
// the demosaic tool).
Level BuildLevel(const SensorMatrix& m, int64_t a, int64_t b);

// The identity sensor matrix.
constexpr SensorMatrix Identity{{{2048, 0, 0}, {0, 2048, 0}, {0, 0, 2048}}};

}  // namespace colour

// Builds the bank for levels 0..10 from the sensor matrix: a = base + level, b = divisor. The
// level argument is not used. A divisor of 0 or below cannot scale anything: the default 6 is
// used.
int KV_BuildColourMatrices(LibHandle handle, LibBlock* block, LONG level, LONG base, LONG divisor,
                           const colour::SensorMatrix& matrix);
// Loads level (0..10; others are limited to that range) and sharpness into the working vectors
// and stores them in SatLevel and SharpLevel.
int KV_SelectColour(LibHandle handle, LibBlock* block, LONG level, LONG sharpness);
// The same, loading only what differs from SatLevel and SharpLevel.
int KV_SelectColourIfChanged(LibHandle handle, LibBlock* block, LONG level, LONG sharpness);
