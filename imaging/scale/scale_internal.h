// Shared pieces of the scaling stages: position maps, normalisers, the processor variants.
#pragma once
#include <cstddef>
#include <cstdint>

#include "imaging/context.h"

namespace kvscale {

// One output position of a bilinear map: source index, weight numerator of the far neighbour
// (the remainder) and the byte step to that neighbour (0 when the remainder is 0, so that the
// far neighbour is never read past the last source sample).
struct MapEntry {
    USHORT index;
    USHORT frac;
};

// map[j] = j x num / den (quotient, remainder) for j < count. Divisions only here.
constexpr void BuildMap(MapEntry* map, size_t count, uint32_t num, uint32_t den) {
    for (size_t j = 0; j < count; ++j) {
        const uint32_t p = static_cast<uint32_t>(j) * num;
        map[j] = MapEntry{static_cast<USHORT>(p / den), static_cast<USHORT>(p % den)};
    }
}

// value = (sum x mul + 2^(shift-1)) >> shift: weighted sums normalised with rounding to nearest.
struct Normaliser {
    uint64_t mul;
    unsigned shift;
    uint32_t operator()(uint64_t sum) const {
        return static_cast<uint32_t>((sum * mul + (uint64_t{1} << (shift - 1))) >> shift);
    }
};

// Normaliser for weight products summing to `total`, to 32 fractional bits. For every total a
// frame of 1600 x 1200 can give, the relative error (< 2.3e-4) keeps a flat value exact.
constexpr Normaliser NormaliserFor(uint64_t total) {
    return Normaliser{((uint64_t{1} << 32) + total / 2) / total, 32};
}

// Exact truncating division by a constant for numerators below 2^24: (x * m) >> 40.
struct ExactDivider {
    uint64_t m;
    uint32_t operator()(uint32_t x) const { return static_cast<uint32_t>((x * m) >> 40); }
};
constexpr ExactDivider DividerFor(uint32_t d) { return ExactDivider{((uint64_t{1} << 40) + d - 1) / d}; }

// Half-size demosaic of output lines [y0, y1) : raw stride 2w + 8, output stride 3w.
using HalfDemosaicFn = void (*)(const UCHAR* raw, UCHAR* out, size_t w, size_t y0, size_t y1);
void HalfDemosaicSites(const UCHAR* raw, UCHAR* out, size_t w, size_t y, size_t x0, size_t x1);
void HalfDemosaicPortable(const UCHAR* raw, UCHAR* out, size_t w, size_t y0, size_t y1);

// One sharpened luma line. rows[k] (k = 0..3 for line offsets -2..+1) are padded copies of the
// source lines: sample x of the line at rows[k][x + 2], with two replicated samples on the left
// and one on the right. Writes w luma samples to out, step bytes apart (1 for I420, 2 for YUY2).
using SharpenLineFn = void (*)(const UCHAR* const rows[4], UCHAR* out, size_t step, size_t w,
                               int threshold, int strength);
void SharpenLinePortable(const UCHAR* const rows[4], UCHAR* out, size_t step, size_t w,
                         int threshold, int strength);

// The line routines of one processor variant.
struct LineRoutines {
    HalfDemosaicFn halfDemosaic;
    SharpenLineFn sharpenLine;
};
#if defined(__x86_64__) || defined(__i386__)
extern const LineRoutines kSse2Lines;  // scale_sse2.cpp
extern const LineRoutines kAvx2Lines;  // scale_avx2.cpp
#endif

// The variant CpuType chooses: 0 SSE2, 1 AVX2 (SSE2 when the processor lacks it), 2 portable;
// null for anything else, which does nothing. Non-x86 builds run the portable variant for 0..2.
const LineRoutines* LineRoutinesFor(ULONG cpuType);

// Work rows of the context reserved for the scalers and effects (position maps, line copies).
constexpr size_t kFirstWorkRow = 48;
inline UCHAR* WorkRow(LibContext* ctx, size_t k) { return ctx->Scratch.WorkRows[kFirstWorkRow + k]; }
constexpr size_t kWorkRowsOwned = libsize::WorkRows - kFirstWorkRow;

}  // namespace kvscale
