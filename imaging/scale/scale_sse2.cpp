// The 128-bit half-size demosaic and sharpening line: eight 16-bit lanes per vector.
#include "imaging/scale/frame_layout.h"
#include "imaging/scale/scale_internal.h"

#if defined(__x86_64__) || defined(__i386__)
#include <emmintrin.h>

namespace kvscale {
namespace {

// The sse2 target lets these helpers use SSE2 intrinsics whatever the file's default target is.
// always_inline folds them into the routines of scale_simd.inc, which is written against these
// names and is compiled again in scale_avx2.cpp with 256-bit versions of them.
#define KV_FN __attribute__((target("sse2"), always_inline)) inline
#define KV_TARGET __attribute__((target("sse2")))

using vec = __m128i;
// Eight 16-bit lanes fill 128 bits. The shared routines step through a line by this count.
constexpr size_t kLanes = 8;

KV_FN vec Load(const UCHAR* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
KV_FN void Store(UCHAR* p, vec a) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), a); }
KV_FN vec Zero() { return _mm_setzero_si128(); }
KV_FN vec Set1(int16_t v) { return _mm_set1_epi16(v); }
KV_FN vec Set1x32(int v) { return _mm_set1_epi32(v); }
KV_FN vec Add(vec a, vec b) { return _mm_add_epi16(a, b); }
KV_FN vec Sub(vec a, vec b) { return _mm_sub_epi16(a, b); }
KV_FN vec Min(vec a, vec b) { return _mm_min_epi16(a, b); }
KV_FN vec Max(vec a, vec b) { return _mm_max_epi16(a, b); }
KV_FN vec And(vec a, vec b) { return _mm_and_si128(a, b); }
KV_FN vec Or(vec a, vec b) { return _mm_or_si128(a, b); }
KV_FN vec CmpGt(vec a, vec b) { return _mm_cmpgt_epi16(a, b); }
// a where the lane mask is set, b elsewhere.
KV_FN vec Select(vec mask, vec a, vec b) { return Or(And(mask, a), _mm_andnot_si128(mask, b)); }
KV_FN vec Srl1(vec a) { return _mm_srli_epi16(a, 1); }
KV_FN vec Srl8(vec a) { return _mm_srli_epi16(a, 8); }
KV_FN vec Sra7(vec a) { return _mm_srai_epi16(a, 7); }
KV_FN vec Sll1(vec a) { return _mm_slli_epi16(a, 1); }
KV_FN vec Sll2(vec a) { return _mm_slli_epi16(a, 2); }
// SSE2 has no 16-bit absolute value, so this takes max(a, 0 - a), which matches |a| for every lane
// above -32768.
KV_FN vec Abs(vec a) { return _mm_max_epi16(a, _mm_sub_epi16(_mm_setzero_si128(), a)); }
// mullo and mulhi give the low and high halves of each signed 32-bit product, and interleaving
// them rebuilds the eight products in order. packs_epi32 then saturates each one to -32768..32767,
// so 3000 x 100 = 300000 becomes 32767.
KV_FN vec MulSat16(vec a, vec b) {
    const vec lo = _mm_mullo_epi16(a, b), hi = _mm_mulhi_epi16(a, b);
    return _mm_packs_epi32(_mm_unpacklo_epi16(lo, hi), _mm_unpackhi_epi16(lo, hi));
}
KV_FN vec UnpackLo16(vec a, vec b) { return _mm_unpacklo_epi16(a, b); }
KV_FN vec UnpackHi16(vec a, vec b) { return _mm_unpackhi_epi16(a, b); }
KV_FN vec Madd(vec a, vec b) { return _mm_madd_epi16(a, b); }
KV_FN vec Add32(vec a, vec b) { return _mm_add_epi32(a, b); }
KV_FN vec Srl32By16(vec a) { return _mm_srli_epi32(a, 16); }
KV_FN vec Packs32(vec a, vec b) { return _mm_packs_epi32(a, b); }
// The lanes of a, then of b, as bytes limited to 0..255.
KV_FN vec PackLimitedBytes(vec a, vec b) { return _mm_packus_epi16(a, b); }
// kLanes sites' bytes, widened to 16-bit lanes.
KV_FN vec Widen(const UCHAR* p) {
    // loadl reads only eight bytes, so no more than kLanes bytes past p are touched. Unpacking
    // with zero extends each byte as unsigned.
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), _mm_setzero_si128());
}
// kLanes bytes, each lane limited to 0..255.
KV_FN void StoreLimitedBytes(UCHAR* p, vec a) {
    // packus limits each lane to 0..255. storel writes only the low eight bytes, so nothing past
    // the kLanes output bytes changes.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packus_epi16(a, _mm_setzero_si128()));
}

#include "imaging/scale/scale_simd.inc"

}  // namespace

// The entries come from scale_simd.inc built on these helpers. LineRoutinesFor hands this table
// out for CpuType 0, and for CpuType 1 when the processor lacks AVX2.
const LineRoutines kSse2Lines{HalfDemosaicEntry, SharpenLineEntry};

}  // namespace kvscale

#endif
