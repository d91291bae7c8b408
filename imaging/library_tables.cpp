// Table preparation: everything the per-frame stages look up, built once per full library start
// for the sensor frame size, so that no frame computes or allocates any of it.
#include <initializer_list>

#include "imaging/library.h"
#include "sensors/sensor_table.h"

#include "imaging/tables/tables.h"
#include "imaging/kernels/kernels.h"
#include "imaging/kernels/kernel_constants.h"
#include "imaging/scale/scale.h"
#include "imaging/shading/shading.h"

namespace {

// The geometry of the line ring and the rotating rows: the luma width w of a ring line, the
// source stride s and how many source lines get a ring line.
struct RingGeometry {
    ULONG width;
    ULONG stride;
    ULONG lines;
};

bool OneOf(ULONG v, std::initializer_list<ULONG> set) {
    for (ULONG x : set)
        if (v == x) return true;
    return false;
}

RingGeometry GeometryFor(const LibConfig* c, ULONG w) {
    const ULONG out = c->OutWidth;
    switch (c->SensorType) {
        case sensor_code::OV9650A:
        case sensor_code::OV9650B:
            // 720, 800 and 1024 wide outputs run the sensor at 640 x 480 (the frame its window
            // delivers), so only 1280 wide ones have lines longer than 648.
            if (out == 1280) return {w, 1288, 1032};
            return {640, 648, 1032};
        case sensor_code::S5K4AAFX:
            if (OneOf(out, {720, 800, 1024})) return {w, 1032, 1032};
            if (OneOf(w, {1280, 1600}) && out != 640) return {w, w + 8, 1032};
            return {640, 648, 1032};
        case sensor_code::MT9D111:
        case sensor_code::S5K4B1FX04:
            return {w, w + 8, 1232};
        default:
            return {640, 648, 488};
    }
}

}  // namespace

int KV_PrepareTables(LibHandle handle, LibBlock* block, ULONG sensorWidth, ULONG /*sensorHeight*/) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return 0;
    LibConfig* c = ctx->Config;

    // Lens shading: the gain map for the sensor frame now in force.
    if (c->ShadeEnable == 1) KV_BuildShadeMap(handle, block);

    // Exposure metering weights: the centre 4 x 4 windows count double.
    for (size_t row = 0; row < 8; ++row)
        for (size_t col = 0; col < 8; ++col)
            ctx->Ops->AeWeight[row * 8 + col] = (row >= 2 && row <= 5 && col >= 2 && col <= 5) ? 2 : 1;

    RingGeometry g = GeometryFor(c, sensorWidth);
    // A frame wider than the buffers allocated for ImageSize would make the kernels write past
    // them: such a geometry is refused and the kernels are left without work.
    const size_t ringLine = 2 * (static_cast<size_t>(g.width) + 4);
    const bool fits = 6 * ringLine <= ctx->LineRingBytes() && 5 * size_t{g.stride} <= ctx->RowBuf5Bytes() &&
                      9 * size_t{g.stride} <= ctx->RowBuf9Bytes() && g.lines <= libsize::MaxLines;
    if (!fits) return 0;

    // The kernels lay out their own ring lines, phases and rows for this width and stride.
    KV_PrepareKernelLines(ctx, g.width, g.stride);

    KV_BuildClampTable();
    KV_BuildScaleMaps(ctx, c->OutWidth, c->OutHeight);
    KV_BuildYuvTables();
    KV_BuildUp1600Tables();
    KV_PrepareToneBank(ctx, c->SensorType, c->GammaType);
    KV_PrepareKernelConstants(handle, block);  // masks of this context's kernel constants
    return 1;
}
