// The 256-bit half-size demosaic and sharpening line: sixteen 16-bit lanes per vector. Only
// these functions carry the AVX2 target; LineRoutinesFor hands them out only on a processor
// with AVX2.
#include "imaging/scale/frame_layout.h"
#include "imaging/scale/scale_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

namespace kvscale {
namespace {

#define KV_FN __attribute__((target("avx2"), always_inline)) inline
#define KV_TARGET __attribute__((target("avx2")))

using vec = __m256i;
constexpr size_t kLanes = 16;

KV_FN vec Load(const UCHAR* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
KV_FN void Store(UCHAR* p, vec a) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), a); }
KV_FN vec Zero() { return _mm256_setzero_si256(); }
KV_FN vec Set1(int16_t v) { return _mm256_set1_epi16(v); }
KV_FN vec Set1x32(int v) { return _mm256_set1_epi32(v); }
KV_FN vec Add(vec a, vec b) { return _mm256_add_epi16(a, b); }
KV_FN vec Sub(vec a, vec b) { return _mm256_sub_epi16(a, b); }
KV_FN vec Min(vec a, vec b) { return _mm256_min_epi16(a, b); }
KV_FN vec Max(vec a, vec b) { return _mm256_max_epi16(a, b); }
KV_FN vec And(vec a, vec b) { return _mm256_and_si256(a, b); }
KV_FN vec Or(vec a, vec b) { return _mm256_or_si256(a, b); }
KV_FN vec CmpGt(vec a, vec b) { return _mm256_cmpgt_epi16(a, b); }
// a where the lane mask is set, b elsewhere (masks are whole lanes).
KV_FN vec Select(vec mask, vec a, vec b) { return _mm256_blendv_epi8(b, a, mask); }
KV_FN vec Srl1(vec a) { return _mm256_srli_epi16(a, 1); }
KV_FN vec Srl8(vec a) { return _mm256_srli_epi16(a, 8); }
KV_FN vec Sra7(vec a) { return _mm256_srai_epi16(a, 7); }
KV_FN vec Sll1(vec a) { return _mm256_slli_epi16(a, 1); }
KV_FN vec Sll2(vec a) { return _mm256_slli_epi16(a, 2); }
KV_FN vec Abs(vec a) { return _mm256_abs_epi16(a); }
// In-lane unpack and pack give back the lanes in their original order.
KV_FN vec MulSat16(vec a, vec b) {
    const vec lo = _mm256_mullo_epi16(a, b), hi = _mm256_mulhi_epi16(a, b);
    return _mm256_packs_epi32(_mm256_unpacklo_epi16(lo, hi), _mm256_unpackhi_epi16(lo, hi));
}
KV_FN vec UnpackLo16(vec a, vec b) { return _mm256_unpacklo_epi16(a, b); }
KV_FN vec UnpackHi16(vec a, vec b) { return _mm256_unpackhi_epi16(a, b); }
KV_FN vec Madd(vec a, vec b) { return _mm256_madd_epi16(a, b); }
KV_FN vec Add32(vec a, vec b) { return _mm256_add_epi32(a, b); }
KV_FN vec Srl32By16(vec a) { return _mm256_srli_epi32(a, 16); }
KV_FN vec Packs32(vec a, vec b) { return _mm256_packs_epi32(a, b); }
// The lanes of a, then of b, as bytes limited to 0..255: packing works within 128-bit halves,
// the permute puts the four quarters back in order.
KV_FN vec PackLimitedBytes(vec a, vec b) { return _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8); }
// kLanes sites' bytes, widened to 16-bit lanes.
KV_FN vec Widen(const UCHAR* p) { return _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }
// kLanes bytes, each lane limited to 0..255: the two 128-bit halves packed together.
KV_FN void StoreLimitedBytes(UCHAR* p, vec a) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_packus_epi16(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)));
}

#include "imaging/scale/scale_simd.inc"

}  // namespace

const LineRoutines kAvx2Lines{HalfDemosaicEntry, SharpenLineEntry};

}  // namespace kvscale

#endif
