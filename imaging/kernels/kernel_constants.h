// Constants of the conversion kernels: the thresholds, the sharpening strength, the working
// colour matrix and the byte masks, one record per library context (LibContext::Kernel), so
// that two cameras of different models streaming at once each convert with their own; the
// sensor code and the colour-table selection write it through the setters below, the kernels
// only read it. The absolute-difference table is the same for everyone and stays process-wide.
#pragma once
#include <array>
#include <cstdint>

#include "imaging/device_handle.h"
#include "platform/types.h"

namespace kernels {

// Every vector holds sixteen equal 16-bit lanes, so that the 128-bit code loads the first half
// and the 256-bit code the whole vector without re-broadcasting per frame.
constexpr int kVectorLanes = 16;
using Vector16 = std::array<int16_t, kVectorLanes>;

// T_g and T_s are each kept twice, as a four-lane copy (what narrow-vector code and the
// sharpeners of the scaling stages read) and an eight-lane copy (what the conversion kernels read,
// in every CpuType: they are all wide implementations). The frame routines of dark scenes set the
// two copies to different values.
using Narrow16 = std::array<int16_t, 4>;

// Vectors are loaded unaligned, so the record needs no more than the pool's alignment.
struct KernelConstants {
    Vector16 greenThreshold;    // T_g, eight-lane copy: a site is flat when both gradients are below it
    Vector16 sharpenThreshold;  // T_s, eight-lane copy: a luma site is sharpened when |L| exceeds it
    Narrow16 greenThresholdNarrow;    // T_g, four-lane copy
    Narrow16 sharpenThresholdNarrow;  // T_s, four-lane copy
    Vector16 sharpness;         // S: strength of the luma high-pass, 128 = 1.0
    // Working colour matrix (2048 = 1.0): rows Y, U, V, columns R, G, B.
    std::array<Vector16, 3> matrixY;
    std::array<Vector16, 3> matrixU;
    std::array<Vector16, 3> matrixV;
    Vector16 lowByteMask;   // 0x00FF
    Vector16 highByteMask;  // 0xFF00
    Vector16 ones;
    Vector16 threes;
    Vector16 signBytes;     // 0x8080: 128 in every byte
};

// |d| for d = -255..255, 255 above, 0 below; entry d sits at index d + 512.
constexpr std::array<UCHAR, 1024> BuildAbsDiff() {
    std::array<UCHAR, 1024> t{};
    for (int d = -512; d < 512; ++d)
        t[static_cast<size_t>(d + 512)] = static_cast<UCHAR>(d > 255 ? 255 : d < -255 ? 0 : (d < 0 ? -d : d));
    return t;
}
inline constexpr std::array<UCHAR, 1024> kAbsDiff = BuildAbsDiff();

// Thresholds and strength; values are limited to the 16-bit lane range. The one-value setters
// load both copies of a threshold.
void SetGreenThreshold(KernelConstants& k, LONG tg);
void SetSharpenThreshold(KernelConstants& k, LONG ts);
void SetGreenThresholds(KernelConstants& k, LONG narrow, LONG wide);
void SetSharpenThresholds(KernelConstants& k, LONG narrow, LONG wide);
void SetSharpness(KernelConstants& k, LONG s);
// Nine signed coefficients, 2048 = 1.0, rows Y, U, V and columns R, G, B.
void SetColourMatrix(KernelConstants& k, const int16_t y[3], const int16_t u[3], const int16_t v[3]);
// Resets the constant masks (table preparation).
void PrepareConstantTables(KernelConstants& k);
// The state of a new context: T_g 48, T_s 64, S 0, the plain transform of the identity matrix
// (Y 616 1200 232, U -352 -686 1037, V 1048 -879 -170), masks loaded.
void ResetConstants(KernelConstants& k);

// Plain-transform rows for the identity sensor matrix at saturation level 0 (base 6,
// divisor 6), as the colour-matrix bank computes them.
constexpr int16_t kIdentityY[3] = {616, 1200, 232};
constexpr int16_t kIdentityU[3] = {-352, -686, 1037};
constexpr int16_t kIdentityV[3] = {1048, -879, -170};

}  // namespace kernels

struct LibBlock;

// Entry points for the library and the sensor code (C-style names like the rest of the library),
// on the constants of the device's context; nothing happens without a context.
void KV_SetDemosaicThreshold(LibDeviceHandle handle, LibBlock* block, LONG tg);
void KV_SetSharpenThreshold(LibDeviceHandle handle, LibBlock* block, LONG ts);
// The four-lane and the eight-lane copy separately.
void KV_SetDemosaicThresholds(LibDeviceHandle handle, LibBlock* block, LONG fourLane, LONG eightLane);
void KV_SetSharpenThresholds(LibDeviceHandle handle, LibBlock* block, LONG fourLane, LONG eightLane);
void KV_LoadKernelSharpness(LibDeviceHandle handle, LibBlock* block, LONG sharpness);
void KV_LoadKernelColour(LibDeviceHandle handle, LibBlock* block, const int16_t y[3], const int16_t u[3], const int16_t v[3]);
void KV_PrepareKernelConstants(LibDeviceHandle handle, LibBlock* block);
