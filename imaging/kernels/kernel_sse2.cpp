// The 128-bit implementation: 16 sites per step in two vectors of eight 16-bit lanes.
#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>

#include "imaging/kernels/kernel_engine.h"

namespace kernels {
namespace {

#define KV_FN __attribute__((target("sse2"), always_inline)) inline
#define KV_TARGET __attribute__((target("sse2")))

using vec = __m128i;
constexpr int kLanes = 8;

KV_FN vec Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
KV_FN void Store(void* p, vec a) { _mm_storeu_si128(static_cast<__m128i*>(p), a); }
KV_FN vec Zero() { return _mm_setzero_si128(); }
KV_FN vec Add(vec a, vec b) { return _mm_add_epi16(a, b); }
KV_FN vec AddS(vec a, vec b) { return _mm_adds_epi16(a, b); }
KV_FN vec Sub(vec a, vec b) { return _mm_sub_epi16(a, b); }
KV_FN vec SubUS(vec a, vec b) { return _mm_subs_epu16(a, b); }
KV_FN vec Avg(vec a, vec b) { return _mm_avg_epu16(a, b); }
KV_FN vec Min(vec a, vec b) { return _mm_min_epi16(a, b); }
KV_FN vec Max(vec a, vec b) { return _mm_max_epi16(a, b); }
KV_FN vec CmpGt(vec a, vec b) { return _mm_cmpgt_epi16(a, b); }
KV_FN vec And(vec a, vec b) { return _mm_and_si128(a, b); }
KV_FN vec AndNot(vec mask, vec b) { return _mm_andnot_si128(mask, b); }
KV_FN vec Or(vec a, vec b) { return _mm_or_si128(a, b); }
// a where the lane mask is set, b elsewhere.
KV_FN vec Select(vec mask, vec a, vec b) { return Or(And(mask, a), AndNot(mask, b)); }
KV_FN vec Srl2(vec a) { return _mm_srli_epi16(a, 2); }
KV_FN vec Srl8(vec a) { return _mm_srli_epi16(a, 8); }
KV_FN vec Sra2(vec a) { return _mm_srai_epi16(a, 2); }
KV_FN vec Sra4(vec a) { return _mm_srai_epi16(a, 4); }
KV_FN vec Sra7(vec a) { return _mm_srai_epi16(a, 7); }
KV_FN vec Sll1(vec a) { return _mm_slli_epi16(a, 1); }
KV_FN vec Sll3(vec a) { return _mm_slli_epi16(a, 3); }
KV_FN vec Sll6(vec a) { return _mm_slli_epi16(a, 6); }
KV_FN vec Sll7(vec a) { return _mm_slli_epi16(a, 7); }
KV_FN vec Sll8(vec a) { return _mm_slli_epi16(a, 8); }
KV_FN vec Sll9(vec a) { return _mm_slli_epi16(a, 9); }
KV_FN vec Abs(vec a) { return _mm_max_epi16(a, _mm_sub_epi16(_mm_setzero_si128(), a)); }
KV_FN vec MulHi(vec a, vec b) { return _mm_mulhi_epi16(a, b); }
// The full 32-bit product, saturated back to 16 bits.
KV_FN vec MulSat16(vec a, vec b) {
    const vec lo = _mm_mullo_epi16(a, b), hi = _mm_mulhi_epi16(a, b);
    return _mm_packs_epi32(_mm_unpacklo_epi16(lo, hi), _mm_unpackhi_epi16(lo, hi));
}
// Stores even[0] odd[0] even[1] odd[1] ... as 16-bit values (2 * kLanes of them).
KV_FN void StoreInterleave16(void* p, vec even, vec odd) {
    __m128i* q = static_cast<__m128i*>(p);
    _mm_storeu_si128(q, _mm_unpacklo_epi16(even, odd));
    _mm_storeu_si128(q + 1, _mm_unpackhi_epi16(even, odd));
}
// Bytes even[0] odd[0] even[1] odd[1] ... from lanes not yet limited to 0..255: the unsigned
// byte packing limits them.
KV_FN vec InterleaveLimitedBytes(vec even, vec odd) {
    return _mm_unpacklo_epi8(_mm_packus_epi16(even, even), _mm_packus_epi16(odd, odd));
}
// 2 * kLanes bytes even[0] odd[0] even[1] odd[1] ..., each limited to 0..255.
KV_FN void StoreInterleaveLimitedBytes(UCHAR* p, vec even, vec odd) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), InterleaveLimitedBytes(even, odd));
}
// kLanes bytes of u to pu and of v to pv: each lane limited to -128..127, then 128 added.
KV_FN void StoreChromaPair(UCHAR* pu, UCHAR* pv, vec u, vec v) {
    const vec b = _mm_xor_si128(_mm_packs_epi16(u, v), _mm_set1_epi8(static_cast<char>(0x80)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(pu), b);
    // The high half by the single-precision form: its store is a builtin, while the double form
    // is a typed store that needs an 8-byte aligned destination, which the V plane of an odd
    // half-width is not.
    _mm_storeh_pi(reinterpret_cast<__m64*>(pv), _mm_castsi128_ps(b));
}

// Both vectors limited to 0..255 and stored as 16-bit values.
KV_FN void StoreLimitedPair(int16_t* pa, int16_t* pb, vec a, vec b) {
    const vec p = _mm_packus_epi16(a, b);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pa), _mm_unpacklo_epi8(p, _mm_setzero_si128()));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pb), _mm_unpackhi_epi8(p, _mm_setzero_si128()));
}
// 4 * kLanes bytes a[0] b[0] a[1] b[1] ... from 2 * kLanes bytes of each.
KV_FN void StoreInterleaveBytes(UCHAR* p, vec a, vec b) {
    __m128i* q = reinterpret_cast<__m128i*>(p);
    _mm_storeu_si128(q, _mm_unpacklo_epi8(a, b));
    _mm_storeu_si128(q + 1, _mm_unpackhi_epi8(a, b));
}

#include "imaging/kernels/kernel_simd_engine.inc"

}  // namespace

void RunSse2(const KernelView& v) {
    if (!v.lineSlot[0] || !v.lumaSlot[0])
        RunPortable(v);
    else
        WalkFrame<Simd>(v);
}

}  // namespace kernels
#endif
