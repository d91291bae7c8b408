// Enlargements of YUY2 frames: 640 x 480 to 1280 x 1024 or 1280 x 960, and the 4-to-5
// enlargement 1280 x 960 to 1600 x 1200.
#include <algorithm>

#include "imaging/scale/scale.h"
#include "imaging/scale/scale_internal.h"
#include "imaging/tables/tables.h"

void KV_BuildScaleMaps(LibContext* context, ULONG outWidth, ULONG outHeight) {
    if (!context) return;
    auto& index = context->Scratch.ScaleIndex;
    auto& frac = context->Scratch.ScaleFrac;
    auto build = [&](size_t count, uint32_t num, uint32_t den) {
        for (size_t j = 0; j < count; ++j) {
            const uint32_t p = static_cast<uint32_t>(j) * num;
            index[j] = static_cast<USHORT>(p / den);
            frac[j] = static_cast<USHORT>(p % den);
        }
    };
    if (outWidth == 800) build(800, 639, 799);
    if (outHeight == 1024) build(1280, 479, 1023);
    if (outHeight == 960 || outHeight == 800) build(1280, 639, 1279);
}

// ---- 640 x 480 to 1280 x 1024 / 960 ---------------------------------------------------------
// Output line j lies between source lines i = ScaleIndex[j] and i + 1, weight d = ScaleFrac[j]
// of the lower one: a + (d (b - a)) >> 10 for 1024 lines, a + (d (b - a) 51) >> 16 for 960.
// The 960-line map (j x 639 / 1279) places the last output line between source lines 479 and
// 480; there is no line 480, so the lower neighbour is held at the last line. Entries are
// checked per line, so a map built for another size cannot send the stage outside its source.
// Across, each source sample gives two output samples: itself and the rounding mean (a + b + 1)
// >> 1 of it and the next sample (the last sample pairs with itself).
int KV_Up1280Yuy2(LibBlock* block, ConstBytes source, Bytes destination, ULONG outHeight) {
    LibContext* ctx = KV_GetContext(nullptr, block);
    if (!ctx || (outHeight != 1024 && outHeight != 960)) return 0;
    constexpr size_t sw = 640, sh = 480, ow = 1280;
    if (source.size() < kvframe::Yuy2Bytes(sw, sh) || destination.size() < kvframe::Yuy2Bytes(ow, outHeight))
        return 0;

    const bool tall = outHeight == 1024;
    const int32_t fracMax = tall ? 1023 : 1284;  // keeps d/1024 and 51 d/65536 below 1
    const size_t ss = 2 * sw, ds = 2 * ow;
    // One vertically interpolated source line, then doubled across.
    UCHAR* mixed = kvscale::WorkRow(ctx, 0);
    static_assert(2 * sw <= libsize::WorkRowBytes);

    for (size_t j = 0; j < outHeight; ++j) {
        size_t i = ctx->Scratch.ScaleIndex[j];
        int32_t d = ctx->Scratch.ScaleFrac[j];
        if (i > sh - 1) i = sh - 1;
        if (d > fracMax) d = fracMax;
        const UCHAR* a = source.data() + i * ss;
        const UCHAR* b = i + 1 < sh ? a + ss : a;
        if (tall) {
            for (size_t x = 0; x < ss; ++x) mixed[x] = static_cast<UCHAR>(a[x] + ((d * (b[x] - a[x])) >> 10));
        } else {
            for (size_t x = 0; x < ss; ++x)
                mixed[x] = static_cast<UCHAR>(a[x] + ((d * (b[x] - a[x]) * 51) >> 16));
        }
        UCHAR* o = destination.data() + j * ds;
        // Luma: source sample x (byte 2x) gives output samples 2x and 2x + 1.
        for (size_t x = 0; x < sw; ++x) {
            const int v = mixed[2 * x];
            const int n = x + 1 < sw ? mixed[2 * x + 2] : v;
            o[4 * x] = static_cast<UCHAR>(v);
            o[4 * x + 2] = static_cast<UCHAR>((v + n + 1) >> 1);
        }
        // Chroma: source U (V) sample k of pair k gives the U (V) of output pairs 2k and 2k + 1.
        for (size_t c = 1; c <= 3; c += 2) {
            for (size_t k = 0; k < sw / 2; ++k) {
                const int v = mixed[4 * k + c];
                const int n = k + 1 < sw / 2 ? mixed[4 * k + 4 + c] : v;
                o[8 * k + c] = static_cast<UCHAR>(v);
                o[8 * k + 4 + c] = static_cast<UCHAR>((v + n + 1) >> 1);
            }
        }
    }
    return 1;
}

// ---- 1280 x 960 to 1600 x 1200 ---------------------------------------------------------------
namespace {

// Four samples a, b, c, d of one channel give five: the outer two by extrapolation from the
// inner ones. 178 + 77 and 292 - 37 make 255, not 256, so a flat channel loses one level at
// positions 0, 1, 3 and 4 of each group: that is the stage's known character, kept.
struct Enlarger {
    const int32_t* m178;
    const int32_t* m77;
    const int32_t* m292;
    const int32_t* m37;
    const UCHAR* clamp;  // index 0 of the clamp table

    void operator()(int a, int b, int c, int d, UCHAR o[5]) const {
        const UCHAR o1 = clamp[((m178[b] + m77[a]) >> 8) + ((2 * b - a - c) >> 3)];
        const UCHAR o2 = clamp[((b + c) >> 1) + ((b + c - a - d) >> 3)];
        const UCHAR o3 = clamp[((m178[c] + m77[d]) >> 8) + ((2 * c - b - d) >> 3)];
        o[0] = clamp[(m292[a] - m37[o1]) >> 8];
        o[1] = o1;
        o[2] = o2;
        o[3] = o3;
        o[4] = clamp[(m292[d] - m37[o3]) >> 8];
    }
};

}  // namespace

int KV_Up1600Yuy2(LibBlock*, ConstBytes source, Bytes destination) {
    constexpr size_t sw = 1280, sh = 960, ow = 1600, oh = 1200;
    if (source.size() < kvframe::Yuy2Bytes(sw, sh) || destination.size() < kvframe::Yuy2Bytes(ow, oh)) return 0;
    const kvtables::TableSet& t = kvtables::Tables();
    const Enlarger enlarge{t.mul178.data(), t.mul77.data(), t.mul292.data(), t.mul37.data(),
                           t.clamp.data() + kvtables::kClampBelow};
    const size_t ss = 2 * sw, ds = 2 * ow;

    for (size_t g = 0; g < sh / 4; ++g) {
        // Across: source lines 4g .. 4g + 3 into output lines 5g .. 5g + 3 (the fifth line of
        // the group is written by the pass down). Luma groups of four samples two bytes apart,
        // U and V groups four bytes apart.
        for (size_t k = 0; k < 4; ++k) {
            const UCHAR* s = source.data() + (4 * g + k) * ss;
            UCHAR* o = destination.data() + (5 * g + k) * ds;
            UCHAR r[5];
            for (size_t q = 0; q < sw / 4; ++q) {  // luma: 4 samples in 8 bytes -> 5 in 10
                const UCHAR* p = s + 8 * q;
                enlarge(p[0], p[2], p[4], p[6], r);
                for (int n = 0; n < 5; ++n) o[10 * q + 2 * n] = r[n];
            }
            for (size_t c = 1; c <= 3; c += 2) {
                for (size_t q = 0; q < sw / 8; ++q) {  // chroma: 4 samples in 16 bytes -> 5 in 20
                    const UCHAR* p = s + 16 * q + c;
                    enlarge(p[0], p[4], p[8], p[12], r);
                    for (int n = 0; n < 5; ++n) o[20 * q + 4 * n + c] = r[n];
                }
            }
        }
        // Down: each output column of the four intermediate lines becomes five lines, in place.
        UCHAR* l0 = destination.data() + 5 * g * ds;
        for (size_t x = 0; x < ds; ++x) {
            UCHAR r[5];
            enlarge(l0[x], l0[x + ds], l0[x + 2 * ds], l0[x + 3 * ds], r);
            for (size_t n = 0; n < 5; ++n) l0[x + n * ds] = r[n];
        }
    }
    return 1;
}
