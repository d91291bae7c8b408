// Luma sharpening of an upscaled frame: the conversion kernels' 4 x 4 high-pass, run on a frame
// that is already converted. The frame is treated as padded by replicating its edge samples
// (two lines above, one below, two columns left, one right). Four padded line copies rotate in
// the context's work rows, so the frame is sharpened in place and every output line is computed
// from the unsharpened lines around it.
#include <algorithm>

#include "imaging/kernels/kernel_constants.h"
#include "imaging/kernels/sharpen.h"
#include "imaging/scale/scale.h"
#include "imaging/scale/scale_internal.h"

namespace kvscale {

void SharpenLinePortable(const UCHAR* const rows[4], UCHAR* out, size_t step, size_t w, int threshold,
                         int strength) {
    const UCHAR* a = rows[0] + 2;
    const UCHAR* b = rows[1] + 2;
    const UCHAR* c = rows[2] + 2;
    const UCHAR* d = rows[3] + 2;
    // The kernels' own per-site high-pass and sharpening step, so that both agree.
    for (size_t i = 0; i < w; ++i) {
        const int x = static_cast<int>(i);
        out[i * step] = static_cast<UCHAR>(
            kernels::SharpenedLuma(c[x], kernels::HighPass(a, b, c, d, x), threshold, strength));
    }
}

}  // namespace kvscale

namespace {

// Copies line `line` (clamped into the frame) with its replicated edge samples into row.
void LoadPadded(UCHAR* row, const UCHAR* frame, size_t stride, size_t step, size_t w, size_t h,
                ptrdiff_t line) {
    const ptrdiff_t l = std::clamp<ptrdiff_t>(line, 0, static_cast<ptrdiff_t>(h) - 1);
    const UCHAR* src = frame + static_cast<size_t>(l) * stride;
    for (size_t x = 0; x < w; ++x) row[x + 2] = src[x * step];
    row[0] = row[1] = row[2];
    row[w + 2] = row[w + 1];
}

int Sharpen(LibBlock* block, Bytes frame, size_t w, size_t h, size_t step, LONG sharpness) {
    LibContext* ctx = KV_GetContext(nullptr, block);
    if (!ctx || w < 1 || h < 1 || w > kvframe::kMaxWidth || h > kvframe::kMaxHeight) return 0;
    const size_t stride = w * step;
    if (frame.size() < stride * h) return 0;
    const kvscale::LineRoutines* lines = kvscale::LineRoutinesFor(ctx->Config->CpuType);
    if (!lines) return 1;
    const kvscale::SharpenLineFn line = lines->sharpenLine;
    // The sharpeners of the scaling stages read the four-lane copy of T_s.
    const int threshold = ctx->Kernel.sharpenThresholdNarrow[0];
    const int strength = std::clamp<LONG>(sharpness, -32768, 32767);

    // Scaler work rows 10..13; a padded line is w + 3 bytes.
    static_assert(kvframe::kMaxWidth + 3 <= libsize::WorkRowBytes);
    UCHAR* ring[4];
    for (size_t k = 0; k < 4; ++k) ring[k] = kvscale::WorkRow(ctx, 10 + k);
    UCHAR* f = frame.data();
    // Lines -2 .. +1 around line y sit in ring[(y + k) & 3], k = 0..3.
    for (ptrdiff_t k = 0; k < 4; ++k) LoadPadded(ring[k], f, stride, step, w, h, k - 2);
    for (size_t y = 0; y < h; ++y) {
        const UCHAR* rows[4] = {ring[y & 3], ring[(y + 1) & 3], ring[(y + 2) & 3], ring[(y + 3) & 3]};
        line(rows, f + y * stride, step, w, threshold, strength);
        // Line y - 2 is no longer needed; its row takes line y + 2.
        LoadPadded(ring[y & 3], f, stride, step, w, h, static_cast<ptrdiff_t>(y) + 2);
    }
    return 1;
}

}  // namespace

int KV_SharpenI420(LibBlock* block, Bytes frame, ULONG width, ULONG height, LONG sharpness) {
    return Sharpen(block, frame, width, height, 1, sharpness);
}

int KV_SharpenYuy2(LibBlock* block, Bytes frame, ULONG width, ULONG height, LONG sharpness) {
    return Sharpen(block, frame, width, height, 2, sharpness);
}
