// The lens-shading map: one 16-bit gain per raw sample from radial rings around the centre.
#include <cstring>

#include "imaging/shading/shading.h"
#include "platform/pool.h"

namespace {

constexpr LONG kUnity = 8192;

// A channel's curve on the map's scale. Registry gains are limited to what the map can hold.
struct Scaled {
    LONG c[shading::kPoints];
};

Scaled Scale(const shading::Curve& curve, bool second, bool halveExcess) {
    Scaled s{};
    for (size_t k = 0; k < shading::kPoints; ++k) {
        LONG g = static_cast<LONG>(curve[k] > shading::MaxProfileGain ? shading::MaxProfileGain : curve[k]) * 8;
        if (second && halveExcess) g = ((g - kUnity) >> 1) + kUnity;
        s.c[k] = g;
    }
    return s;
}

int64_t FloorDiv(int64_t a, int64_t b) {
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Gain at distance t beyond the inner radius, rings of width u (u > 0).
USHORT GainAt(const Scaled& s, int64_t t, int64_t u, int64_t rings) {
    if (t < 0) return kUnity;
    int64_t g;
    if (t >= rings * u) {
        g = s.c[rings];  // past the last ring the curve's last point holds
    } else {
        const int64_t k = t / u;
        // Rounded to nearest, so that a flat curve gives its own value exactly.
        g = s.c[k] + FloorDiv((t - k * u) * (s.c[k + 1] - s.c[k]) + u / 2, u);
    }
    return static_cast<USHORT>(g < 0 ? 0 : g > 65535 ? 65535 : g);
}

void Fill(USHORT* map, size_t n, USHORT v) {
    for (size_t i = 0; i < n; ++i) map[i] = v;
}

// Makes the map large enough for w x h samples (a sensor frame beyond the standard size).
bool Reserve(LibContext* ctx, size_t w, size_t h) {
    const size_t bytes = w * h * sizeof(USHORT);
    if (ctx->ShadeMap && ctx->ShadeMapBytes >= bytes) return true;
    void* p = ExAllocatePoolWithTag(NonPagedPool, bytes, TAG_WDM);
    if (!p) return false;
    if (ctx->ShadeMap) ExFreePool(ctx->ShadeMap);
    ctx->ShadeMap = static_cast<USHORT*>(p);
    ctx->ShadeMapBytes = bytes;
    return true;
}

}  // namespace

int KV_BuildShadeMap(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return 0;
    LibConfig* c = ctx->Config;
    if (c->ShadeEnable != 1) return 0;
    const size_t W = size_t{c->SensorWidth} + 8, H = size_t{c->SensorHeight} + 4;
    ctx->ShadeMapWidth = ctx->ShadeMapHeight = 0;
    if (H > libsize::ShadeRows || !Reserve(ctx, W, H)) return 0;
    USHORT* map = ctx->ShadeMap;
    for (size_t y = 0; y < H; ++y) ctx->Scratch.ShadeRowPtr[y] = map + y * W;
    ctx->ShadeMapWidth = static_cast<ULONG>(W);
    ctx->ShadeMapHeight = static_cast<ULONG>(H);

    // No profile: gain 1.0, so that the picture is left as it is.
    if (c->LensType == shading::LensNoProfile) {
        Fill(map, W * H, kUnity);
        return 1;
    }
    const bool second = c->LensType == shading::LensSecondProfile;
    KV_ReadShadeProfile(c, second ? shading::SecondProfileKey : shading::DefaultProfileKey);
    const bool halve = c->GammaType != 1;
    const Scaled red = Scale(c->ShadeGainR, second, halve);
    const Scaled green = Scale(c->ShadeGainG, second, halve);
    const Scaled blue = Scale(c->ShadeGainB, second, halve);

    const int64_t param = c->ShadeParam > 255 ? 255 : c->ShadeParam;
    const int64_t cy = static_cast<int64_t>(H / 2), cx = static_cast<int64_t>(W / 2);
    const int64_t R = shading::CeilSqrt(static_cast<uint64_t>(cy * cy + cx * cx));
    const int64_t r0 = (R * param) >> 8;
    const int64_t rings = second ? 16 : 8;
    const int64_t u = ((256 - param) * R) >> (second ? 12 : 11);
    if (u == 0) {  // no ring width: no correction, and no division by it
        Fill(map, W * H, kUnity);
        return 1;
    }
    // 2 x 2 blocks share the distance of their first sample; blue-green over green-red.
    for (size_t y = 0; y < H; y += 2) {
        USHORT* top = map + y * W;
        USHORT* bottom = y + 1 < H ? top + W : nullptr;
        const int64_t dy = static_cast<int64_t>(y) - cy;
        for (size_t x = 0; x < W; x += 2) {
            const int64_t dx = static_cast<int64_t>(x) - cx;
            const int64_t t = static_cast<int64_t>(shading::CeilSqrt(static_cast<uint64_t>(dy * dy + dx * dx))) - r0;
            top[x] = GainAt(blue, t, u, rings);
            if (x + 1 < W) top[x + 1] = GainAt(green, t, u, rings);
            if (bottom) {
                bottom[x] = GainAt(green, t, u, rings);
                if (x + 1 < W) bottom[x + 1] = GainAt(red, t, u, rings);
            }
        }
    }
    return 1;
}
