/*
 * Fills each context's kernel constants with broadcast 16-bit vectors. Every value is clamped into
 * the 16-bit range, then copied into each lane. The KV_ entry points find the device's context and
 * do nothing when there is none. ResetConstants brings a record to its starting state, and the
 * narrower setters change single fields afterwards.
 */
#include "imaging/kernels/kernel_constants.h"

#include <algorithm>

#include "imaging/context.h"

namespace kernels {
namespace {

// Clamps before narrowing, so 40000 becomes 32767 and -40000 becomes -32768 rather than wrapping.
Vector16 Splat(LONG value) {
    Vector16 v;
    v.fill(static_cast<int16_t>(std::clamp<LONG>(value, INT16_MIN, INT16_MAX)));
    return v;
}

// The same clamp and fill, for the four-lane copy.
Narrow16 SplatNarrow(LONG value) {
    Narrow16 v;
    v.fill(static_cast<int16_t>(std::clamp<LONG>(value, INT16_MIN, INT16_MAX)));
    return v;
}

}  // namespace

// narrow goes to the four-lane copy and wide to the sixteen-lane vector; they may differ.
void SetGreenThresholds(KernelConstants& k, LONG narrow, LONG wide) {
    k.greenThresholdNarrow = SplatNarrow(narrow);
    k.greenThreshold = Splat(wide);
}
void SetSharpenThresholds(KernelConstants& k, LONG narrow, LONG wide) {
    k.sharpenThresholdNarrow = SplatNarrow(narrow);
    k.sharpenThreshold = Splat(wide);
}
void SetGreenThreshold(KernelConstants& k, LONG tg) { SetGreenThresholds(k, tg, tg); }
void SetSharpenThreshold(KernelConstants& k, LONG ts) { SetSharpenThresholds(k, ts, ts); }
void SetSharpness(KernelConstants& k, LONG s) { k.sharpness = Splat(s); }

// Each of the nine coefficients gets its own vector; c runs over the columns, so every row array
// must hold three entries.
void SetColourMatrix(KernelConstants& k, const int16_t y[3], const int16_t u[3], const int16_t v[3]) {
    for (int c = 0; c < 3; ++c) {
        k.matrixY[c] = Splat(y[c]);
        k.matrixU[c] = Splat(u[c]);
        k.matrixV[c] = Splat(v[c]);
    }
}

void PrepareConstantTables(KernelConstants& k) {
    // 0xFF00 as int16_t is -256, which is inside the clamp range, so the bit pattern survives;
    // 0x8080 becomes -32640 the same way.
    k.lowByteMask = Splat(0x00FF);
    k.highByteMask = Splat(static_cast<int16_t>(0xFF00));
    k.ones = Splat(1);
    k.threes = Splat(3);
    k.signBytes = Splat(static_cast<int16_t>(0x8080));
}

// Writes every field: the masks, then T_g 48, T_s 64 in both copies, S 0 and the identity rows.
void ResetConstants(KernelConstants& k) {
    PrepareConstantTables(k);
    SetGreenThreshold(k, 48);
    SetSharpenThreshold(k, 64);
    SetSharpness(k, 0);
    SetColourMatrix(k, kIdentityY, kIdentityU, kIdentityV);
}

}  // namespace kernels

namespace {

kernels::KernelConstants* ConstantsOf(LibHandle handle, LibBlock* block) {
    LibContext* c = KV_GetContext(handle, block);
    // Null without a context; every KV_ setter below checks it.
    return c ? &c->Kernel : nullptr;
}

}  // namespace

void KV_SetDemosaicThreshold(LibHandle handle, LibBlock* block, LONG tg) {
    if (auto* k = ConstantsOf(handle, block)) kernels::SetGreenThreshold(*k, tg);
}
void KV_SetSharpenThreshold(LibHandle handle, LibBlock* block, LONG ts) {
    if (auto* k = ConstantsOf(handle, block)) kernels::SetSharpenThreshold(*k, ts);
}
// fourLane loads the four-lane copy and eightLane the sixteen-lane vector.
void KV_SetDemosaicThresholds(LibHandle handle, LibBlock* block, LONG fourLane, LONG eightLane) {
    if (auto* k = ConstantsOf(handle, block)) kernels::SetGreenThresholds(*k, fourLane, eightLane);
}
void KV_SetSharpenThresholds(LibHandle handle, LibBlock* block, LONG fourLane, LONG eightLane) {
    if (auto* k = ConstantsOf(handle, block)) kernels::SetSharpenThresholds(*k, fourLane, eightLane);
}
void KV_LoadKernelSharpness(LibHandle handle, LibBlock* block, LONG sharpness) {
    if (auto* k = ConstantsOf(handle, block)) kernels::SetSharpness(*k, sharpness);
}
void KV_LoadKernelColour(LibHandle handle, LibBlock* block, const int16_t y[3], const int16_t u[3],
                         const int16_t v[3]) {
    if (auto* k = ConstantsOf(handle, block)) kernels::SetColourMatrix(*k, y, u, v);
}
void KV_PrepareKernelConstants(LibHandle handle, LibBlock* block) {
    // Only the masks are reloaded; the thresholds, sharpness and matrix keep their values.
    if (auto* k = ConstantsOf(handle, block)) kernels::PrepareConstantTables(*k);
}
