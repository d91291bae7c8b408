// The raw pre-processing with lens shading.
#include "imaging/shading/shading.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

namespace {

constexpr ULONG kMaxWidth = 1600;
constexpr ULONG kMaxHeight = 1200;
constexpr size_t kMaxLine = kMaxWidth + 8;
constexpr uint64_t kUnity = 8192;

// The table index of one sample: (p x s x m) >> 21 saturated at 255, where m is the
// white-balance gain for red and blue and 256 for green ((p x s) >> 13). Up to 8 + 16 + 32 bits:
// formed in 64.
inline UCHAR Index(uint64_t p, uint64_t s, uint64_t m) {
    const uint64_t v = (p * s * m) >> 21;
    return static_cast<UCHAR>(v > 255 ? 255 : v);
}

// Indexes of one line, n samples, gains s (null: 1.0), multipliers m0 for even and m1 for odd
// columns.
void LineIndexes(const UCHAR* p, const USHORT* s, size_t n, uint64_t m0, uint64_t m1, UCHAR* out) {
    size_t x = 0;
#if defined(__x86_64__) || defined(__i386__)
    // Eight samples at a time while the products fit the 32-bit lanes: p x s < 2^24 and the
    // multipliers at most 2^24 give (p x s x m) >> 21 below 2^27.
    if (s && m0 <= (uint64_t{1} << 24) && m1 <= (uint64_t{1} << 24)) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i m = _mm_set_epi32(static_cast<int>(m1), static_cast<int>(m0), static_cast<int>(m1), static_cast<int>(m0));
        const __m128i mOdd = _mm_srli_epi64(m, 32);
        auto times = [&](__m128i q) {  // four (q x m) >> 21, exact
            const __m128i even = _mm_srli_epi64(_mm_mul_epu32(q, m), 21);
            const __m128i odd = _mm_slli_epi64(_mm_srli_epi64(_mm_mul_epu32(_mm_srli_epi64(q, 32), mOdd), 21), 32);
            return _mm_or_si128(even, odd);
        };
        for (; x + 8 <= n; x += 8) {
            const __m128i pv = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + x)), zero);
            const __m128i sv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x));
            const __m128i lo = _mm_mullo_epi16(pv, sv), hi = _mm_mulhi_epu16(pv, sv);
            const __m128i a = times(_mm_unpacklo_epi16(lo, hi)), b = times(_mm_unpackhi_epi16(lo, hi));
            const __m128i idx = _mm_packus_epi16(_mm_packs_epi32(a, b), zero);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), idx);
        }
    }
#endif
    for (; x < n; ++x) out[x] = Index(p[x], s ? s[x] : kUnity, (x & 1) ? m1 : m0);
}

void Apply(const LibContext* ctx, UCHAR* raw, size_t W, size_t H, const USHORT* map) {
    const UCHAR* green = ctx->RawLut;
    const UCHAR* red = ctx->ShadeLutR.data();
    const UCHAR* blue = ctx->ShadeLutB.data();
    const uint64_t wbR = ctx->Gains->WbGainR, wbB = ctx->Gains->WbGainB;
    UCHAR idx[kMaxLine];
    for (size_t y = 0; y < H; ++y) {
        UCHAR* p = raw + y * W;
        const USHORT* s = map ? map + y * W : nullptr;
        // Blue-green lines: blue on even columns; green-red lines: red on odd columns.
        const bool bg = (y & 1) == 0;
        LineIndexes(p, s, W, bg ? wbB : 256, bg ? 256 : wbR, idx);
        const UCHAR* even = bg ? blue : green;
        const UCHAR* odd = bg ? green : red;
        size_t x = 0;
        for (; x + 1 < W; x += 2) {
            p[x] = even[idx[x]];
            p[x + 1] = odd[idx[x + 1]];
        }
        if (x < W) p[x] = even[idx[x]];
    }
}

}  // namespace

int KV_LutShade(LibHandle handle, LibBlock* block, UCHAR* raw, ULONG width, ULONG height) {
    const LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx || ctx->Config->ShadeEnable != 1) return 0;
    if (!raw || width > kMaxWidth || height > kMaxHeight) return 1;
    const size_t W = size_t{width} + 8, H = size_t{height} + 4;
    // A map built for another frame size (or none) would be read out of step or past its end:
    // such a frame gets gain 1.0.
    const bool mapFits = ctx->ShadeMap && ctx->ShadeMapWidth == W && ctx->ShadeMapHeight == H;
    Apply(ctx, raw, W, H, mapFits ? ctx->ShadeMap : nullptr);
    return 1;
}
