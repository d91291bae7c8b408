// Process-wide tables of the image library that this module builds: the saturating clamp table,
// the four YCbCr-to-RGB product tables and the four product tables of the 4-to-5 enlargement.
// They are the same for every camera model (each full library start rebuilds them with the same
// contents); they live in one explicit record. The tone-curve bank is chosen per library context.
#pragma once
#include <array>
#include <cstdint>

#include "imaging/tables/tone_curves.h"
#include "platform/types.h"

struct LibContext;

namespace kvtables {

// Clamp table: index -300..-1 gives 0, 0..255 itself, 256..2771 gives 255.
constexpr int kClampBelow = 300;
constexpr int kClampTop = 2771;
constexpr int kClampEntries = kClampBelow + kClampTop + 1;

struct TableSet {
    std::array<UCHAR, kClampEntries> clamp;
    // (c - 128) x k truncated toward zero, indexed by the chroma byte c.
    std::array<int16_t, 256> vToR;  // k = 1.4017
    std::array<int16_t, 256> uToG;  // k = 0.3437
    std::array<int16_t, 256> vToG;  // k = 0.7141
    std::array<int16_t, 256> uToB;  // k = 1.7722
    // i x 178, i x 77, i x 292, i x 37 for the 4-to-5 enlargement.
    std::array<int32_t, 256> mul178, mul77, mul292, mul37;
};

TableSet& Tables();

// Clamp through the table. The index must lie in -300..2771; ClampAny saturates first.
inline UCHAR Clamp(int v) { return Tables().clamp[static_cast<size_t>(v + kClampBelow)]; }
inline UCHAR ClampAny(int64_t v) {
    if (v < -kClampBelow) v = -kClampBelow;
    if (v > kClampTop) v = kClampTop;
    return Clamp(static_cast<int>(v));
}

}  // namespace kvtables

// Table preparation pieces (called by the library start's table preparation).
// The tone-curve bank of a library context: the stored curves passed through the stored gamma
// remap when GammaType is 1 and the sensor is one that uses it (67, 73..76, 112, 113, 121, 230,
// 231; never the PO1030), otherwise the stored curves. Each context keeps its own choice, so two
// cameras of different models never read each other's bank.
void KV_PrepareToneBank(LibContext* ctx, ULONG sensorType, UCHAR gammaType);
// The bank a context prepared (the stored curves before its first library start).
const kvtables::ToneBank& KV_ToneBankOf(const LibContext* ctx);
bool KV_SensorUsesGammaRemap(ULONG sensorType);
void KV_BuildClampTable();
void KV_BuildYuvTables();
void KV_BuildUp1600Tables();

// Start of the clamp table (index 0); valid from -300 to 2771.
const UCHAR* KV_ClampTable();
