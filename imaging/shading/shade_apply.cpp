// The raw pre-processing with lens shading.
#include "imaging/shading/shading.h"

namespace {

constexpr ULONG kMaxWidth = 1600;
constexpr ULONG kMaxHeight = 1200;

// Products of up to 8 + 16 + 32 bits: 64-bit, the table index saturated at its end.
inline UCHAR Look(const UCHAR* lut, uint64_t v) { return lut[v > 255 ? 255 : v]; }

template <bool Flat>
void Apply(const LibContext* ctx, UCHAR* raw, size_t W, size_t H, uint64_t wbR, uint64_t wbB) {
    const UCHAR* green = ctx->RawLut;
    const UCHAR* red = ctx->ShadeLutR.data();
    const UCHAR* blue = ctx->ShadeLutB.data();
    for (size_t y = 0; y < H; ++y) {
        UCHAR* p = raw + y * W;
        const USHORT* s = Flat ? nullptr : ctx->ShadeMap + y * W;
        auto gain = [&](size_t x) -> uint64_t { return Flat ? 8192 : s[x]; };
        size_t x = 0;
        if ((y & 1) == 0) {
            for (; x + 1 < W; x += 2) {
                p[x] = Look(blue, (p[x] * gain(x) * wbB) >> 21);
                p[x + 1] = Look(green, (p[x + 1] * gain(x + 1)) >> 13);
            }
            if (x < W) p[x] = Look(blue, (p[x] * gain(x) * wbB) >> 21);
        } else {
            for (; x + 1 < W; x += 2) {
                p[x] = Look(green, (p[x] * gain(x)) >> 13);
                p[x + 1] = Look(red, (p[x + 1] * gain(x + 1) * wbR) >> 21);
            }
            if (x < W) p[x] = Look(green, (p[x] * gain(x)) >> 13);
        }
    }
}

}  // namespace

int KV_LutShade(LibHandle handle, LibBlock* block, UCHAR* raw, ULONG width, ULONG height) {
    const LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx || ctx->Config->ShadeEnable != 1) return 0;
    if (!raw || width > kMaxWidth || height > kMaxHeight) return 1;
    const size_t W = size_t{width} + 8, H = size_t{height} + 4;
    const uint64_t wbR = ctx->Gains->WbGainR, wbB = ctx->Gains->WbGainB;
    // A map built for another frame size (or none: LensType 7 at a failed allocation) would be
    // read out of step or past its end: such a frame gets gain 1.0.
    if (ctx->ShadeMap && ctx->ShadeMapWidth == W && ctx->ShadeMapHeight == H)
        Apply<false>(ctx, raw, W, H, wbR, wbB);
    else
        Apply<true>(ctx, raw, W, H, wbR, wbB);
    return 1;
}
