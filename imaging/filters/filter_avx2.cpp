// The 256-bit defect filter: two blocks of 16 samples per vector. Only these functions carry
// the AVX2 target; the dispatcher runs them only on a processor that has AVX2.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "imaging/filters/filter_engine.h"

namespace defect {
namespace avx2 {

#define KV_FN __attribute__((target("avx2"), always_inline)) inline
#define KV_TARGET __attribute__((target("avx2")))

using vec = __m256i;
constexpr size_t kLanes = 32;

KV_FN vec Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
KV_FN void Store(void* p, vec a) { _mm256_storeu_si256(static_cast<__m256i*>(p), a); }
KV_FN vec Zero() { return _mm256_setzero_si256(); }
KV_FN vec Min(vec a, vec b) { return _mm256_min_epu8(a, b); }
KV_FN vec Max(vec a, vec b) { return _mm256_max_epu8(a, b); }
KV_FN vec And(vec a, vec b) { return _mm256_and_si256(a, b); }
KV_FN vec Or(vec a, vec b) { return _mm256_or_si256(a, b); }
KV_FN vec Set16(int v) { return _mm256_set1_epi16(static_cast<short>(v)); }
KV_FN vec Select(vec m, vec a, vec b) { return _mm256_blendv_epi8(b, a, m); }
// Byte shifts across the two 128-bit halves: the permute lines up the half that feeds the
// shifted-in bytes, the in-half align does the rest.
template <int K>
KV_FN vec Carry(vec prev, vec cur) {
    return _mm256_alignr_epi8(cur, _mm256_permute2x128_si256(prev, cur, 0x21), 16 - K);
}
KV_FN vec Next1(vec cur, vec next) {
    return _mm256_alignr_epi8(_mm256_permute2x128_si256(cur, next, 0x21), cur, 1);
}
// Lanes 16 and 17: the first two samples of the second block.
KV_FN vec SecondBlockStart() {
    return _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                            0, 0, 0, 0);
}

#include "imaging/filters/filter_simd.inc"

#undef KV_FN
#undef KV_TARGET

}  // namespace avx2

void RunAvx2(const Frame& f, Strength s) {
    if (s == Strength::Strong)
        avx2::RunAll<Strength::Strong>(f);
    else
        avx2::RunAll<Strength::Mild>(f);
}

}  // namespace defect
#endif
