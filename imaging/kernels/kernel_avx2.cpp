// The 256-bit implementation: 32 sites per step in two vectors of sixteen 16-bit lanes. Only
// these functions carry the AVX2 target; the rest of the build stays baseline x86-64, and the
// dispatcher runs this code only on a processor that has AVX2.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include "imaging/kernels/kernel_engine.h"

namespace kernels {
namespace {

#define KV_FN __attribute__((target("avx2"), always_inline)) inline
#define KV_TARGET __attribute__((target("avx2")))

using vec = __m256i;
constexpr int kLanes = 16;

KV_FN vec Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
KV_FN void Store(void* p, vec a) { _mm256_storeu_si256(static_cast<__m256i*>(p), a); }
KV_FN vec Zero() { return _mm256_setzero_si256(); }
KV_FN vec Add(vec a, vec b) { return _mm256_add_epi16(a, b); }
KV_FN vec AddS(vec a, vec b) { return _mm256_adds_epi16(a, b); }
KV_FN vec Sub(vec a, vec b) { return _mm256_sub_epi16(a, b); }
KV_FN vec SubUS(vec a, vec b) { return _mm256_subs_epu16(a, b); }
KV_FN vec Avg(vec a, vec b) { return _mm256_avg_epu16(a, b); }
KV_FN vec Min(vec a, vec b) { return _mm256_min_epi16(a, b); }
KV_FN vec Max(vec a, vec b) { return _mm256_max_epi16(a, b); }
KV_FN vec CmpGt(vec a, vec b) { return _mm256_cmpgt_epi16(a, b); }
KV_FN vec And(vec a, vec b) { return _mm256_and_si256(a, b); }
KV_FN vec Or(vec a, vec b) { return _mm256_or_si256(a, b); }
// a where the lane mask is set, b elsewhere (masks are whole lanes).
KV_FN vec Select(vec mask, vec a, vec b) { return _mm256_blendv_epi8(b, a, mask); }
KV_FN vec Srl2(vec a) { return _mm256_srli_epi16(a, 2); }
KV_FN vec Srl8(vec a) { return _mm256_srli_epi16(a, 8); }
KV_FN vec Sra2(vec a) { return _mm256_srai_epi16(a, 2); }
KV_FN vec Sra4(vec a) { return _mm256_srai_epi16(a, 4); }
KV_FN vec Sra7(vec a) { return _mm256_srai_epi16(a, 7); }
KV_FN vec Sll1(vec a) { return _mm256_slli_epi16(a, 1); }
KV_FN vec Sll3(vec a) { return _mm256_slli_epi16(a, 3); }
KV_FN vec Sll6(vec a) { return _mm256_slli_epi16(a, 6); }
KV_FN vec Sll7(vec a) { return _mm256_slli_epi16(a, 7); }
KV_FN vec Sll8(vec a) { return _mm256_slli_epi16(a, 8); }
KV_FN vec Sll9(vec a) { return _mm256_slli_epi16(a, 9); }
KV_FN vec Abs(vec a) { return _mm256_abs_epi16(a); }
KV_FN vec MulHi(vec a, vec b) { return _mm256_mulhi_epi16(a, b); }
// Unpack and pack both work within 128-bit halves, so the lane order comes back unchanged.
KV_FN vec MulSat16(vec a, vec b) {
    const vec lo = _mm256_mullo_epi16(a, b), hi = _mm256_mulhi_epi16(a, b);
    return _mm256_packs_epi32(_mm256_unpacklo_epi16(lo, hi), _mm256_unpackhi_epi16(lo, hi));
}
// Stores even[0] odd[0] even[1] odd[1] ... as 16-bit values (2 * kLanes of them). Unpacking
// interleaves within each 128-bit half; the cross-half permutes put the four quarters back in
// site order.
KV_FN void StoreInterleave16(void* p, vec even, vec odd) {
    const vec lo = _mm256_unpacklo_epi16(even, odd), hi = _mm256_unpackhi_epi16(even, odd);
    __m256i* q = static_cast<__m256i*>(p);
    _mm256_storeu_si256(q, _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(q + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
}
// Bytes even[0] odd[0] even[1] odd[1] ... from lanes not yet limited to 0..255: the unsigned
// byte packing limits them. Packing keeps 128-bit halves apart (even's eight lanes, then odd's,
// in each half); one byte shuffle per half interleaves them in site order.
KV_FN vec InterleaveLimitedBytes(vec even, vec odd) {
    const vec order = _mm256_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15,  //
                                       0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    return _mm256_shuffle_epi8(_mm256_packus_epi16(even, odd), order);
}
// 2 * kLanes bytes even[0] odd[0] even[1] odd[1] ..., each limited to 0..255.
KV_FN void StoreInterleaveLimitedBytes(UCHAR* p, vec even, vec odd) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), InterleaveLimitedBytes(even, odd));
}
// kLanes bytes of u to pu and of v to pv: each lane limited to -128..127, then 128 added.
// Packing keeps 128-bit halves apart; the permute puts u's bytes in the low half, v's in the high.
KV_FN void StoreChromaPair(UCHAR* pu, UCHAR* pv, vec u, vec v) {
    const vec b = _mm256_xor_si256(_mm256_permute4x64_epi64(_mm256_packs_epi16(u, v), 0xD8),
                                   _mm256_set1_epi8(static_cast<char>(0x80)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pu), _mm256_castsi256_si128(b));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(pv), _mm256_extracti128_si256(b, 1));
}

// Both vectors limited to 0..255 and stored as 16-bit values: packing keeps each 128-bit half
// apart, so widening the low and high bytes of each half gives a's and b's lanes in order.
KV_FN void StoreLimitedPair(int16_t* pa, int16_t* pb, vec a, vec b) {
    const vec p = _mm256_packus_epi16(a, b);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pa), _mm256_unpacklo_epi8(p, _mm256_setzero_si256()));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pb), _mm256_unpackhi_epi8(p, _mm256_setzero_si256()));
}
// 4 * kLanes bytes a[0] b[0] a[1] b[1] ... from 2 * kLanes bytes of each.
KV_FN void StoreInterleaveBytes(UCHAR* p, vec a, vec b) {
    const vec lo = _mm256_unpacklo_epi8(a, b), hi = _mm256_unpackhi_epi8(a, b);
    __m256i* q = reinterpret_cast<__m256i*>(p);
    _mm256_storeu_si256(q, _mm256_permute2x128_si256(lo, hi, 0x20));
    _mm256_storeu_si256(q + 1, _mm256_permute2x128_si256(lo, hi, 0x31));
}

#include "imaging/kernels/kernel_simd_engine.inc"

}  // namespace

// 32 sites per step: a width that is not a multiple of 32 runs the 128-bit code, which gives
// the same bytes.
void RunAvx2(const KernelView& v) {
    if (v.w % 32 != 0) {
        RunSse2(v);
        return;
    }
    if (!v.lineSlot[0] || !v.lumaSlot[0])
        RunPortable(v);
    else
        WalkFrame<Simd>(v);
}

bool CpuHasAvx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

}  // namespace kernels
#endif
