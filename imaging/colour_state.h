// The records of a colour-matrix bank: the 11 saturation levels of one sensor matrix and the
// working vectors the selection loads. Each library context holds one (imaging/context.h).
#pragma once
#include <array>
#include <cstdint>

#include "platform/types.h"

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

}  // namespace colour
