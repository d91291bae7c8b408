// The stored bank of 71 tone curves and the gamma remap, generated at compile time.
//
// Curve j is "about 255 * (x/255)^(1 - j/100)": increasing, 0 -> 0, 255 -> 255, darker inputs
// lifted more as j grows. A handful of curves are pinned by measured sample points (the tuning
// the sensors' GammaIndex values were chosen against); everything else is derived from them by
// the construction documented in tone_curves.cpp, so the tables have a source and can be
// regenerated rather than pasted.
#pragma once
#include <array>
#include <cstdint>

#include "platform/types.h"

namespace kvtables {

constexpr int kToneCurves = 71;
using ToneCurve = std::array<UCHAR, 256>;
using ToneBank = std::array<ToneCurve, kToneCurves>;

// One measured point of a curve: input x maps to output y.
struct CurvePoint {
    int x;
    int y;
};

// The stored curves as generated (before any gamma remap).
const ToneBank& StoredToneCurves();
// The stored 256-entry gamma remap applied to every curve when GammaType is 1.
const ToneCurve& StoredGammaRemap();
// The stored curves passed through the gamma remap.
const ToneBank& RemappedToneCurves();

// The points the construction is pinned to (used by the tests and documented here so that a
// change to the construction cannot silently move them).
struct PinnedCurve {
    int curve;
    const CurvePoint* points;
    int count;
};
const PinnedCurve* PinnedCurves(int* count);
const CurvePoint* GammaRemapPoints(int* count);

}  // namespace kvtables
