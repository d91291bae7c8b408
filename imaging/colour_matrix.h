// The colour-matrix bank: for each of the 11 saturation levels the nine coefficients that fold
// the sensor's colour correction, the YUV transform and the saturation into one 3 x 3 matrix
// (2048 = 1.0), and the selection that loads one level and the sharpness into the working
// vectors the conversion kernels read. Process-wide, like every table of the library: the last
// library start's sensor wins.
#pragma once
#include <array>
#include <cstdint>

#include "imaging/context.h"

namespace colour {

constexpr int Levels = 11;  // saturation levels 0..10
constexpr int Lanes = 8;    // 16-bit lanes of one vector

using Lane16 = std::array<int16_t, Lanes>;
// Rows R', G', B' of output, columns R, G, B of input; 2048 = 1.0.
using SensorMatrix = std::array<std::array<LONG, 3>, 3>;

// One saturation level. Index j is the input column (R, G, B).
struct Level {
    std::array<int16_t, 3> Y, U, V;    // the coefficients (2048 = 1.0)
    std::array<int32_t, 3> Y32, U32, V32;  // the same before the final >> 8 (narrow-SIMD copies)
    std::array<Lane16, 3> YLanes, ULanes, VLanes;  // replicated into every lane (I420)
    std::array<Lane16, 3> UVLanes;  // YUY2: U row in even lanes, V row in odd lanes
};

struct Working {
    Level Matrix;        // the level last selected
    int16_t Sharpness;   // strength S
    Lane16 SharpLanes;   // S in every lane
    uint64_t SharpPattern;  // four 16-bit copies of S
};

struct ColourState {
    std::array<Level, Levels> Bank;
    bool Built;
    Working Current;
};

// The process-wide record.
ColourState& State();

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
