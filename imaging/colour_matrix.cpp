#include "imaging/colour_matrix.h"

#include <algorithm>

#include "imaging/kernels/kernel_constants.h"

namespace colour {
namespace {

int16_t Saturate16(int64_t v) {
    return static_cast<int16_t>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX));
}
int32_t Saturate32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

Lane16 Replicate(int16_t v) {
    Lane16 lanes;
    lanes.fill(v);
    return lanes;
}

void LoadMatrix(LibHandle handle, LibBlock* block, ColourState& state, int level) {
    const Level& l = state.Bank[static_cast<size_t>(level)];
    state.Current.Matrix = l;
    KV_LoadKernelColour(handle, block, l.Y.data(), l.U.data(), l.V.data());
}

void LoadSharpness(LibHandle handle, LibBlock* block, ColourState& state, LONG sharpness) {
    const int16_t s = Saturate16(sharpness);
    Working& w = state.Current;
    w.Sharpness = s;
    w.SharpLanes = Replicate(s);
    const uint64_t lane = static_cast<uint16_t>(s);
    w.SharpPattern = lane | lane << 16 | lane << 32 | lane << 48;
    KV_LoadKernelSharpness(handle, block, sharpness);
}

int ClampLevel(LONG level) { return static_cast<int>(std::clamp<LONG>(level, 0, Levels - 1)); }

}  // namespace

ColourState* State(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    return ctx ? &ctx->Colour : nullptr;
}

Level BuildLevel(const SensorMatrix& m, int64_t a, int64_t b) {
    Level L{};
    // 64-bit intermediates: sensor coefficients of 16 bits times any 32-bit saturation scale
    // cannot wrap; what leaves the 16-bit range saturates.
    for (size_t j = 0; j < 3; ++j) {
        const int64_t r = m[0][j], g = m[1][j], bl = m[2][j];
        const int64_t y = r * 77 + g * 150 + bl * 29;
        const int64_t u = (bl * 9988 - g * 6600 - r * 3388) * a / b / 77;
        const int64_t v = (r * 23449 - g * 19650 - bl * 3799) * a / b / 179;
        L.Y32[j] = Saturate32(y);
        L.U32[j] = Saturate32(u);
        L.V32[j] = Saturate32(v);
        L.Y[j] = Saturate16(y >> 8);
        L.U[j] = Saturate16(u >> 8);
        L.V[j] = Saturate16(v >> 8);
        L.YLanes[j] = Replicate(L.Y[j]);
        L.ULanes[j] = Replicate(L.U[j]);
        L.VLanes[j] = Replicate(L.V[j]);
        for (int lane = 0; lane < Lanes; ++lane) L.UVLanes[j][lane] = lane % 2 == 0 ? L.U[j] : L.V[j];
    }
    return L;
}

}  // namespace colour

int KV_BuildColourMatrices(LibHandle handle, LibBlock* block, LONG /*level*/, LONG base, LONG divisor,
                           const colour::SensorMatrix& matrix) {
    colour::ColourState* state = colour::State(handle, block);
    if (!state) return 0;
    // A divisor of 0 or below cannot scale the chroma: -1 (SaDivitor 0 less one) would invert
    // and amplify it. The default 6 stands in.
    if (divisor <= 0) divisor = 6;
    colour::ColourState& s = *state;
    // base + level in 64 bits: a registry SaBase near the top of the range must not overflow.
    bool changed = !s.Built;
    for (int k = 0; k < colour::Levels; ++k) {
        const colour::Level level = colour::BuildLevel(matrix, int64_t{base} + k, divisor);
        colour::Level& slot = s.Bank[static_cast<size_t>(k)];
        if (level.Y != slot.Y || level.U != slot.U || level.V != slot.V) changed = true;
        slot = level;
    }
    s.Built = true;
    // A new matrix at an unchanged saturation level (the dark-scene matrix of a frame routine)
    // must still reach the kernels: forget the level last loaded, so that the next selection
    // loads it whether or not the level moved.
    if (changed) KV_GetConfig(handle, block)->SatLevel = -10;
    return 1;
}

int KV_SelectColour(LibHandle handle, LibBlock* block, LONG level, LONG sharpness) {
    LibConfig* c = KV_GetConfig(handle, block);
    colour::ColourState* state = colour::State(handle, block);
    if (!c || !state) return 0;
    const int k = colour::ClampLevel(level);
    colour::LoadMatrix(handle, block, *state, k);
    colour::LoadSharpness(handle, block, *state, sharpness);
    c->SatLevel = k;
    c->SharpLevel = sharpness;
    return 1;
}

int KV_SelectColourIfChanged(LibHandle handle, LibBlock* block, LONG level, LONG sharpness) {
    LibConfig* c = KV_GetConfig(handle, block);
    colour::ColourState* state = colour::State(handle, block);
    if (!c || !state) return 0;
    const int k = colour::ClampLevel(level);
    if (k != c->SatLevel) {
        colour::LoadMatrix(handle, block, *state, k);
        c->SatLevel = k;
    }
    if (sharpness != c->SharpLevel) {
        colour::LoadSharpness(handle, block, *state, sharpness);
        c->SharpLevel = sharpness;
    }
    return 1;
}
