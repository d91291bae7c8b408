// SSE2 and AVX2 variants of the half-size demosaic: 16 and 32 sites per step, the same
// arithmetic as the portable reference (pmaddwd forms the exact 32-bit weighted sums), the
// remaining sites of a line by the reference.
#include "imaging/scale/frame_layout.h"
#include "imaging/scale/scale_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace kvscale {
namespace {

// The same weights as the reference, each below 32768 so they fit the signed 16-bit multipliers of
// pmaddwd. They add up to 65537, so a flat byte v comes back as v: 200 x 65537 = 13107400, and
// shifting right by 16 gives 200.
constexpr int kNear = 29419, kNext = 13149, kFar = 9820;

// (near x 29419 + next1 x 13149 + next2 x 13149 + far x 9820) >> 16 for eight 16-bit lanes.
inline __m128i Weigh8(__m128i near, __m128i next1, __m128i next2, __m128i far) {
    // Interleaving near with next1 puts one (near, next1) pair in each 32-bit lane, and madd
    // against (kNear, kNext) forms near x kNear + next1 x kNext. The largest full sum is 255 x
    // 65537 = 16711935, which stays below 2^31, so the 32-bit adds are exact.
    const __m128i w01 = _mm_set1_epi32((kNext << 16) | kNear);
    const __m128i w23 = _mm_set1_epi32((kFar << 16) | kNext);
    const __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(near, next1), w01),
                                     _mm_madd_epi16(_mm_unpacklo_epi16(next2, far), w23));
    const __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(near, next1), w01),
                                     _mm_madd_epi16(_mm_unpackhi_epi16(next2, far), w23));
    // After the shift each lane holds at most 255, so the signed saturating pack never clips. Low
    // and high halves are packed back in their original lane order.
    return _mm_packs_epi32(_mm_srli_epi32(lo, 16), _mm_srli_epi32(hi, 16));
}

inline __m128i Load(const UCHAR* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// In little-endian order, the low byte of each 16-bit lane is the even column and the high byte is
// the odd one. On a B G line, Even therefore gives the blues and Odd gives the greens.
inline __m128i Even(__m128i v) { return _mm_and_si128(v, _mm_set1_epi16(0x00FF)); }
inline __m128i Odd(__m128i v) { return _mm_srli_epi16(v, 8); }

// Eight sites from the 16 bytes at each pointer (columns 2x .. 2x + 15 of the lines).
struct Sites8 {
    __m128i r, g, b;
};
// Blue's next samples are two columns right (l0 + 2) and one line pair down (lDown). Red's are two
// columns left (l1 - 2) and the line above (lUp). At the first and last steps these loads reach at
// most two bytes outside the image, inside the 4-column margin.
inline Sites8 Eight(const UCHAR* l0, const UCHAR* l1, const UCHAR* lUp, const UCHAR* lDown) {
    Sites8 s;
    const __m128i a0 = Load(l0), a1 = Load(l1);
    // The two greens add up to at most 510, which fits the 16-bit lanes. The shift truncates,
    // matching the reference.
    s.g = _mm_srli_epi16(_mm_add_epi16(Odd(a0), Even(a1)), 1);
    s.b = Weigh8(Even(a0), Even(Load(l0 + 2)), Even(Load(lDown)), Even(Load(lDown + 2)));
    s.r = Weigh8(Odd(a1), Odd(Load(l1 - 2)), Odd(Load(lUp)), Odd(Load(lUp - 2)));
    return s;
}

}  // namespace

void HalfDemosaicSse2(const UCHAR* raw, UCHAR* out, size_t w, size_t y0, size_t y1) {
    const size_t S = 2 * w + 2 * kvframe::kPadColumns;
    for (size_t y = y0; y < y1; ++y) {
        const UCHAR* l0 = raw + (kvframe::kPadLines + 2 * y) * S + kvframe::kPadColumns;
        const UCHAR* l1 = l0 + S;
        UCHAR* r = out + y * 3 * w;
        UCHAR* g = r + w;
        UCHAR* b = g + w;
        size_t x = 0;
        // Each step covers 16 sites as two groups of eight, and each group reads 16 bytes per
        // line.
        for (; x + 16 <= w; x += 16) {
            const size_t X = 2 * x;
            const Sites8 p = Eight(l0 + X, l1 + X, l0 + X - S, l1 + X + S);
            const Sites8 q = Eight(l0 + X + 16, l1 + X + 16, l0 + X + 16 - S, l1 + X + 16 + S);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(r + x), _mm_packus_epi16(p.r, q.r));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(g + x), _mm_packus_epi16(p.g, q.g));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(b + x), _mm_packus_epi16(p.b, q.b));
        }
        // The reference finishes the sites past the last whole step. With w = 40, the loop covers
        // sites 0 to 15 and 16 to 31, and the reference does 32 to 39. When w < 16, the reference
        // does the whole line.
        HalfDemosaicSites(raw, out, w, y, x, w);
    }
}

namespace {

// unpack and packs both work within each 128-bit lane, so the pair of them returns values in the
// same lane order they came in.
__attribute__((target("avx2"))) inline __m256i Weigh16(__m256i near, __m256i next1, __m256i next2,
                                                       __m256i far) {
    const __m256i w01 = _mm256_set1_epi32((kNext << 16) | kNear);
    const __m256i w23 = _mm256_set1_epi32((kFar << 16) | kNext);
    const __m256i lo = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpacklo_epi16(near, next1), w01),
                                        _mm256_madd_epi16(_mm256_unpacklo_epi16(next2, far), w23));
    const __m256i hi = _mm256_add_epi32(_mm256_madd_epi16(_mm256_unpackhi_epi16(near, next1), w01),
                                        _mm256_madd_epi16(_mm256_unpackhi_epi16(next2, far), w23));
    return _mm256_packs_epi32(_mm256_srli_epi32(lo, 16), _mm256_srli_epi32(hi, 16));
}

__attribute__((target("avx2"))) inline __m256i Load32(const UCHAR* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
__attribute__((target("avx2"))) inline __m256i Even32(__m256i v) {
    return _mm256_and_si256(v, _mm256_set1_epi16(0x00FF));
}
__attribute__((target("avx2"))) inline __m256i Odd32(__m256i v) { return _mm256_srli_epi16(v, 8); }

struct Sites16 {
    __m256i r, g, b;
};
__attribute__((target("avx2"))) inline Sites16 Sixteen(const UCHAR* l0, const UCHAR* l1,
                                                       const UCHAR* lUp, const UCHAR* lDown) {
    Sites16 s;
    const __m256i a0 = Load32(l0), a1 = Load32(l1);
    s.g = _mm256_srli_epi16(_mm256_add_epi16(Odd32(a0), Even32(a1)), 1);
    s.b = Weigh16(Even32(a0), Even32(Load32(l0 + 2)), Even32(Load32(lDown)), Even32(Load32(lDown + 2)));
    s.r = Weigh16(Odd32(a1), Odd32(Load32(l1 - 2)), Odd32(Load32(lUp)), Odd32(Load32(lUp - 2)));
    return s;
}

// packus works within 128-bit lanes; put the four quarters back in order.
__attribute__((target("avx2"))) inline __m256i Pack(__m256i a, __m256i b) {
    // packus yields the quarters a.lo, b.lo, a.hi, b.hi. Mask 0xD8 selects quarters 0, 2, 1, 3,
    // giving a.lo, a.hi, b.lo, b.hi.
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8);
}

}  // namespace

// The target attribute compiles this function for AVX2 without a global flag. Running it on a
// processor without AVX2 is therefore invalid.
__attribute__((target("avx2"))) void HalfDemosaicAvx2(const UCHAR* raw, UCHAR* out, size_t w,
                                                      size_t y0, size_t y1) {
    const size_t S = 2 * w + 2 * kvframe::kPadColumns;
    for (size_t y = y0; y < y1; ++y) {
        const UCHAR* l0 = raw + (kvframe::kPadLines + 2 * y) * S + kvframe::kPadColumns;
        const UCHAR* l1 = l0 + S;
        UCHAR* r = out + y * 3 * w;
        UCHAR* g = r + w;
        UCHAR* b = g + w;
        size_t x = 0;
        for (; x + 32 <= w; x += 32) {
            const size_t X = 2 * x;
            const Sites16 p = Sixteen(l0 + X, l1 + X, l0 + X - S, l1 + X + S);
            const Sites16 q = Sixteen(l0 + X + 32, l1 + X + 32, l0 + X + 32 - S, l1 + X + 32 + S);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(r + x), Pack(p.r, q.r));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(g + x), Pack(p.g, q.g));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + x), Pack(p.b, q.b));
        }
        HalfDemosaicSites(raw, out, w, y, x, w);
    }
}

}  // namespace kvscale

#else

namespace kvscale {
// On other architectures both names run the portable routine, so every selectable variant still
// gives the same bytes.
void HalfDemosaicSse2(const UCHAR* raw, UCHAR* out, size_t w, size_t y0, size_t y1) {
    HalfDemosaicPortable(raw, out, w, y0, y1);
}
void HalfDemosaicAvx2(const UCHAR* raw, UCHAR* out, size_t w, size_t y0, size_t y1) {
    HalfDemosaicPortable(raw, out, w, y0, y1);
}
}  // namespace kvscale

#endif
