#include "imaging/statistics/bayer_sums.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>
#endif

namespace stats {

void AddRun(const UCHAR* p, size_t n, PairSums& s) {
    size_t i = 0;
#if defined(__x86_64__) || defined(__i386__)
    // Sums of absolute differences against zero add eight bytes into a 64-bit lane: no lane
    // can overflow, whatever the frame.
    const __m128i evenMask = _mm_set1_epi16(0x00FF), zero = _mm_setzero_si128();
    __m128i all = zero, even = zero;
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        all = _mm_add_epi64(all, _mm_sad_epu8(v, zero));
        even = _mm_add_epi64(even, _mm_sad_epu8(_mm_and_si128(v, evenMask), zero));
    }
    alignas(16) uint64_t a[2], e[2];
    _mm_store_si128(reinterpret_cast<__m128i*>(a), all);
    _mm_store_si128(reinterpret_cast<__m128i*>(e), even);
    s.even += e[0] + e[1];
    s.odd += a[0] + a[1] - e[0] - e[1];
#endif
    for (; i + 1 < n; i += 2) {
        s.even += p[i];
        s.odd += p[i + 1];
    }
    if (i < n) s.even += p[i];
}

}  // namespace stats
