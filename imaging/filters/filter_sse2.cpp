// The 128-bit defect filter: one block of 16 samples per vector.
#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>

#include "imaging/filters/filter_engine.h"

namespace defect {
namespace sse2 {

// KV_FN gives the small helpers the SSE2 target and forces inlining; KV_TARGET gives only the
// target, with no inlining required. Both are undefined again after the include.
#define KV_FN __attribute__((target("sse2"), always_inline)) inline
#define KV_TARGET __attribute__((target("sse2")))

using vec = __m128i;
// One vector is 16 bytes, so each block is 16 one-byte samples.
constexpr size_t kLanes = 16;

KV_FN vec Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
KV_FN void Store(void* p, vec a) { _mm_storeu_si128(static_cast<__m128i*>(p), a); }
KV_FN vec Zero() { return _mm_setzero_si128(); }
// The minimum and maximum compare lanes as unsigned bytes, so 200 counts as larger than 100.
KV_FN vec Min(vec a, vec b) { return _mm_min_epu8(a, b); }
KV_FN vec Max(vec a, vec b) { return _mm_max_epu8(a, b); }
KV_FN vec And(vec a, vec b) { return _mm_and_si128(a, b); }
KV_FN vec Or(vec a, vec b) { return _mm_or_si128(a, b); }
KV_FN vec Set16(int v) { return _mm_set1_epi16(static_cast<short>(v)); }
// Bitwise choice: each set mask bit takes a's bit and each clear bit takes b's, so whole-byte
// masks select whole samples.
KV_FN vec Select(vec m, vec a, vec b) { return Or(And(m, a), _mm_andnot_si128(m, b)); }
// The vector that starts K samples earlier, across the block boundary: cur moves up K bytes and
// the top K bytes of prev fill the bottom. For K = 1, lane 0 is prev[15] and lane i is cur[i - 1].
template <int K>
KV_FN vec Carry(vec prev, vec cur) { return Or(_mm_slli_si128(cur, K), _mm_srli_si128(prev, 16 - K)); }
// The vector that starts one sample later: lane i is cur[i + 1], and lane 15 is next[0].
KV_FN vec Next1(vec cur, vec next) { return Or(_mm_srli_si128(cur, 1), _mm_slli_si128(next, 15)); }
KV_FN vec SecondBlockStart() { return Zero(); }  // one block per vector: nothing to redo

#include "imaging/filters/filter_simd.inc"

#undef KV_FN
#undef KV_TARGET

}  // namespace sse2

void RunSse2(const Frame& f, Strength s) {
    // Any strength other than Strong runs the Mild instantiation.
    if (s == Strength::Strong)
        sse2::RunAll<Strength::Strong>(f);
    else
        sse2::RunAll<Strength::Mild>(f);
}

}  // namespace defect
#endif
