#include "imaging/kernels/kernel_constants.h"

#include <algorithm>

namespace kernels {
namespace {

KernelConstants g_constants;

Vector16 Splat(LONG value) {
    Vector16 v;
    v.fill(static_cast<int16_t>(std::clamp<LONG>(value, INT16_MIN, INT16_MAX)));
    return v;
}

Narrow16 SplatNarrow(LONG value) {
    Narrow16 v;
    v.fill(static_cast<int16_t>(std::clamp<LONG>(value, INT16_MIN, INT16_MAX)));
    return v;
}

struct Initialiser {
    Initialiser() { ResetConstants(); }
} g_initialiser;

}  // namespace

const KernelConstants& Constants() { return g_constants; }

void SetGreenThresholds(LONG narrow, LONG wide) {
    g_constants.greenThresholdNarrow = SplatNarrow(narrow);
    g_constants.greenThreshold = Splat(wide);
}
void SetSharpenThresholds(LONG narrow, LONG wide) {
    g_constants.sharpenThresholdNarrow = SplatNarrow(narrow);
    g_constants.sharpenThreshold = Splat(wide);
}
void SetGreenThreshold(LONG tg) { SetGreenThresholds(tg, tg); }
void SetSharpenThreshold(LONG ts) { SetSharpenThresholds(ts, ts); }
void SetSharpness(LONG s) { g_constants.sharpness = Splat(s); }

void SetColourMatrix(const int16_t y[3], const int16_t u[3], const int16_t v[3]) {
    for (int c = 0; c < 3; ++c) {
        g_constants.matrixY[c] = Splat(y[c]);
        g_constants.matrixU[c] = Splat(u[c]);
        g_constants.matrixV[c] = Splat(v[c]);
    }
}

void PrepareConstantTables() {
    g_constants.lowByteMask = Splat(0x00FF);
    g_constants.highByteMask = Splat(static_cast<int16_t>(0xFF00));
    g_constants.ones = Splat(1);
    g_constants.threes = Splat(3);
    g_constants.signBytes = Splat(static_cast<int16_t>(0x8080));
    for (int d = -512; d < 512; ++d) {
        int a = d > 255 ? 255 : d < -255 ? 0 : (d < 0 ? -d : d);
        g_constants.absDiff[static_cast<size_t>(d + 512)] = static_cast<UCHAR>(a);
    }
}

void ResetConstants() {
    PrepareConstantTables();
    SetGreenThreshold(48);
    SetSharpenThreshold(64);
    SetSharpness(0);
    SetColourMatrix(kIdentityY, kIdentityU, kIdentityV);
}

}  // namespace kernels

void KV_SetDemosaicThreshold(LONG tg) { kernels::SetGreenThreshold(tg); }
void KV_SetSharpenThreshold(LONG ts) { kernels::SetSharpenThreshold(ts); }
void KV_SetDemosaicThresholds(LONG fourLane, LONG eightLane) { kernels::SetGreenThresholds(fourLane, eightLane); }
void KV_SetSharpenThresholds(LONG fourLane, LONG eightLane) { kernels::SetSharpenThresholds(fourLane, eightLane); }
void KV_LoadKernelSharpness(LONG sharpness) { kernels::SetSharpness(sharpness); }
void KV_LoadKernelColour(const int16_t y[3], const int16_t u[3], const int16_t v[3]) {
    kernels::SetColourMatrix(y, u, v);
}
void KV_PrepareKernelConstants() { kernels::PrepareConstantTables(); }
