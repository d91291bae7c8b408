// SSE2 and AVX2 variants of the sharpening line: 8 and 16 sites per step in 16-bit lanes, the
// 32-bit product packed back with signed saturation, so that every byte equals the portable
// reference's. The remaining sites of a line go through the reference.
#include "imaging/scale/scale_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace kvscale {
namespace {

// Loads exactly eight bytes from p and zero-extends each one into a 16-bit lane.
inline __m128i Widen8(const UCHAR* p) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}

// Sharpened luma of eight sites starting at x (16-bit lanes).
inline __m128i Eight(const UCHAR* a, const UCHAR* b, const UCHAR* c, const UCHAR* d, __m128i ts, __m128i s) {
    // Lane i of a load at offset k holds the sample at x + i + k. The twelve loads, at offsets -2
    // to +1, therefore supply every tap of the 4 x 4 high-pass for eight sites at once.
    const __m128i am1 = Widen8(a - 1), a0 = Widen8(a), ap1 = Widen8(a + 1);
    const __m128i bm2 = Widen8(b - 2), bm1 = Widen8(b - 1), b0 = Widen8(b);
    const __m128i cm2 = Widen8(c - 2), cm1 = Widen8(c - 1), c0 = Widen8(c), cp1 = Widen8(c + 1);
    const __m128i dm2 = Widen8(d - 2), d0 = Widen8(d), dp1 = Widen8(d + 1);
    // Positive terms 2 b[-1] + 3 b[0] + 3 c[-1] + 4 c[0], then the negative ones.
    __m128i pos = _mm_add_epi16(_mm_slli_epi16(bm1, 1), _mm_add_epi16(b0, _mm_slli_epi16(b0, 1)));
    pos = _mm_add_epi16(pos, _mm_add_epi16(cm1, _mm_slli_epi16(cm1, 1)));
    pos = _mm_add_epi16(pos, _mm_slli_epi16(c0, 2));
    __m128i neg = _mm_add_epi16(_mm_add_epi16(am1, ap1), _mm_slli_epi16(a0, 1));
    neg = _mm_add_epi16(neg, _mm_add_epi16(bm2, _mm_slli_epi16(cm2, 1)));
    neg = _mm_add_epi16(neg, _mm_add_epi16(cp1, _mm_add_epi16(dm2, d0)));
    neg = _mm_add_epi16(neg, _mm_slli_epi16(dp1, 1));
    // Positive and negative weights each sum to twelve, so hp lies within -3060..3060 and no
    // 16-bit sum can wrap. A flat patch gives hp = 0.
    const __m128i hp = _mm_sub_epi16(pos, neg);
    const __m128i mag = _mm_max_epi16(hp, _mm_sub_epi16(_mm_setzero_si128(), hp));
    // Example: hp = 40 at strength 64 gives 2560, and 2560 >> 7 = 20, so sharp = c0 + 20. hp =
    // 3060 at strength 32767 saturates to 32767, which adds 255.
    const __m128i lo = _mm_mullo_epi16(hp, s), hi = _mm_mulhi_epi16(hp, s);
    const __m128i prod = _mm_packs_epi32(_mm_unpacklo_epi16(lo, hi), _mm_unpackhi_epi16(lo, hi));
    const __m128i sharp = _mm_add_epi16(c0, _mm_srai_epi16(prod, 7));
    // The test is strictly greater: a site whose |hp| equals the threshold keeps c0 unchanged.
    const __m128i use = _mm_cmpgt_epi16(mag, ts);
    return _mm_or_si128(_mm_and_si128(use, sharp), _mm_andnot_si128(use, c0));
}

}  // namespace

void SharpenLineSse2(const UCHAR* const rows[4], UCHAR* out, size_t step, size_t w, int threshold,
                     int strength) {
    const UCHAR* a = rows[0] + 2;
    const UCHAR* b = rows[1] + 2;
    const UCHAR* c = rows[2] + 2;
    const UCHAR* d = rows[3] + 2;
    // Both values go into every 16-bit lane, so only their low 16 bits take part.
    const __m128i ts = _mm_set1_epi16(static_cast<int16_t>(threshold));
    const __m128i s = _mm_set1_epi16(static_cast<int16_t>(strength));
    size_t x = 0;
    // Reads reach sample x + 8 (row index x + 10), inside the w + 3 padded samples.
    for (; x + 8 <= w; x += 8) {
        // packus limits each lane to 0..255. A sharpened value such as c0 + 255 = 400 becomes 255,
        // and a negative one becomes 0.
        const __m128i y = _mm_packus_epi16(Eight(a + x, b + x, c + x, d + x, ts, s), _mm_setzero_si128());
        if (step == 1) {
            _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), y);
        } else {
            // YUY2: luma in the low byte of each pixel's 16 bits, chroma kept.
            __m128i* p = reinterpret_cast<__m128i*>(out + 2 * x);
            // The mask 0xFF00 keeps the chroma byte of each of the eight 16-bit pixel pairs, and
            // the unpacked luma fills the low byte. out is read here while the taps come from the
            // padded row copies, so writing the frame line never changes the inputs of later
            // sites.
            const __m128i keep = _mm_and_si128(_mm_loadu_si128(p), _mm_set1_epi16(static_cast<int16_t>(0xFF00)));
            _mm_storeu_si128(p, _mm_or_si128(keep, _mm_unpacklo_epi8(y, _mm_setzero_si128())));
        }
    }
    // Shifting each row pointer by x keeps the layout the reference expects. For example, w = 21
    // runs sites 0..15 in two vector steps and sends the last five sites here.
    if (x < w) {
        const UCHAR* tail[4] = {rows[0] + x, rows[1] + x, rows[2] + x, rows[3] + x};
        SharpenLinePortable(tail, out + x * step, step, w - x, threshold, strength);
    }
}

namespace {

// These helpers carry the avx2 target and are called only from SharpenLineAvx2, which has the same
// target.
#define KV_AVX2 __attribute__((target("avx2"))) inline

KV_AVX2 __m256i Widen16(const UCHAR* p) {
    return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Same taps and arithmetic as Eight over sixteen sites, using the native 256-bit absolute value
// and byte blend.
KV_AVX2 __m256i Sixteen(const UCHAR* a, const UCHAR* b, const UCHAR* c, const UCHAR* d, __m256i ts, __m256i s) {
    const __m256i am1 = Widen16(a - 1), a0 = Widen16(a), ap1 = Widen16(a + 1);
    const __m256i bm2 = Widen16(b - 2), bm1 = Widen16(b - 1), b0 = Widen16(b);
    const __m256i cm2 = Widen16(c - 2), cm1 = Widen16(c - 1), c0 = Widen16(c), cp1 = Widen16(c + 1);
    const __m256i dm2 = Widen16(d - 2), d0 = Widen16(d), dp1 = Widen16(d + 1);
    __m256i pos = _mm256_add_epi16(_mm256_slli_epi16(bm1, 1), _mm256_add_epi16(b0, _mm256_slli_epi16(b0, 1)));
    pos = _mm256_add_epi16(pos, _mm256_add_epi16(cm1, _mm256_slli_epi16(cm1, 1)));
    pos = _mm256_add_epi16(pos, _mm256_slli_epi16(c0, 2));
    __m256i neg = _mm256_add_epi16(_mm256_add_epi16(am1, ap1), _mm256_slli_epi16(a0, 1));
    neg = _mm256_add_epi16(neg, _mm256_add_epi16(bm2, _mm256_slli_epi16(cm2, 1)));
    neg = _mm256_add_epi16(neg, _mm256_add_epi16(cp1, _mm256_add_epi16(dm2, d0)));
    neg = _mm256_add_epi16(neg, _mm256_slli_epi16(dp1, 1));
    const __m256i hp = _mm256_sub_epi16(pos, neg);
    const __m256i mag = _mm256_abs_epi16(hp);
    const __m256i lo = _mm256_mullo_epi16(hp, s), hi = _mm256_mulhi_epi16(hp, s);
    // In-lane unpack and pack give back the lanes in their original order.
    const __m256i prod = _mm256_packs_epi32(_mm256_unpacklo_epi16(lo, hi), _mm256_unpackhi_epi16(lo, hi));
    const __m256i sharp = _mm256_add_epi16(c0, _mm256_srai_epi16(prod, 7));
    const __m256i use = _mm256_cmpgt_epi16(mag, ts);
    // blendv picks per byte, but use sets or clears whole 16-bit lanes, so each site takes either
    // sharp or c0 entirely.
    return _mm256_blendv_epi8(c0, sharp, use);
}

}  // namespace

// The avx2 target lets AVX2 instructions appear in this function, so it may run only on a
// processor that has them.
__attribute__((target("avx2"))) void SharpenLineAvx2(const UCHAR* const rows[4], UCHAR* out, size_t step,
                                                     size_t w, int threshold, int strength) {
    const UCHAR* a = rows[0] + 2;
    const UCHAR* b = rows[1] + 2;
    const UCHAR* c = rows[2] + 2;
    const UCHAR* d = rows[3] + 2;
    const __m256i ts = _mm256_set1_epi16(static_cast<int16_t>(threshold));
    const __m256i s = _mm256_set1_epi16(static_cast<int16_t>(strength));
    size_t x = 0;
    // Reads reach sample x + 16 (row index x + 18), inside the w + 3 padded samples.
    for (; x + 16 <= w; x += 16) {
        const __m256i v = Sixteen(a + x, b + x, c + x, d + x, ts, s);
        // Saturate to bytes: pack the two 128-bit halves of the 16 lanes.
        const __m128i y = _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        if (step == 1) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), y);
        } else {
            __m256i* p = reinterpret_cast<__m256i*>(out + 2 * x);
            // The 32 bytes cover sixteen pixels. cvtepu8 widens the sixteen luma bytes back into
            // the low byte of each pair, beside the kept chroma.
            const __m256i keep = _mm256_and_si256(_mm256_loadu_si256(p), _mm256_set1_epi16(static_cast<int16_t>(0xFF00)));
            _mm256_storeu_si256(p, _mm256_or_si256(keep, _mm256_cvtepu8_epi16(y)));
        }
    }
    if (x < w) {
        const UCHAR* tail[4] = {rows[0] + x, rows[1] + x, rows[2] + x, rows[3] + x};
        SharpenLinePortable(tail, out + x * step, step, w - x, threshold, strength);
    }
}

}  // namespace kvscale

#else

namespace kvscale {
// Builds for other processors forward both names to the portable reference, so callers get the
// same bytes.
void SharpenLineSse2(const UCHAR* const rows[4], UCHAR* out, size_t step, size_t w, int threshold,
                     int strength) {
    SharpenLinePortable(rows, out, step, w, threshold, strength);
}
void SharpenLineAvx2(const UCHAR* const rows[4], UCHAR* out, size_t step, size_t w, int threshold,
                     int strength) {
    SharpenLinePortable(rows, out, step, w, threshold, strength);
}
}  // namespace kvscale

#endif
