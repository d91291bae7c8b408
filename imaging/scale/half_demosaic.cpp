// Half-size demosaic: one RGB site per 2 x 2 Bayer block, for the quarter-area outputs.
//
// Green is the truncating mean of the block's two greens; red and blue are weighted sums of
// the four nearest samples of their colour around the block's centre: (29419 x nearest +
// 13149 x each of the two next + 9820 x farthest) >> 16. The weights add up to 65537, so a flat
// field stays flat (v x 65537 >> 16 = v for every byte v). Every processor variant uses these
// same weights, so all of them give the same bytes.
#include "imaging/scale/scale.h"
#include "imaging/scale/scale_internal.h"

namespace kvscale {

void HalfDemosaicSites(const UCHAR* raw, UCHAR* out, size_t w, size_t y, size_t x0, size_t x1) {
    const size_t S = 2 * w + 2 * kvframe::kPadColumns;
    // Lines 2y - 1 .. 2y + 2 of the image, columns 2x - 1 .. 2x + 2: one sample into the margin
    // on each side at most.
    const UCHAR* l0 = raw + (kvframe::kPadLines + 2 * y) * S + kvframe::kPadColumns;  // B G
    const UCHAR* l1 = l0 + S;                                                           // G R
    const UCHAR* lUp = l0 - S;                                                          // G R above
    const UCHAR* lDown = l1 + S;                                                        // B G below
    UCHAR* r = out + y * 3 * w;
    UCHAR* g = r + w;
    UCHAR* b = g + w;
    for (size_t x = x0; x < x1; ++x) {
        const size_t X = 2 * x;
        g[x] = static_cast<UCHAR>((l0[X + 1] + l1[X]) >> 1);
        b[x] = static_cast<UCHAR>((29419u * l0[X] + 13149u * (l0[X + 2] + lDown[X]) + 9820u * lDown[X + 2]) >> 16);
        r[x] = static_cast<UCHAR>((29419u * l1[X + 1] + 13149u * (l1[X - 1] + lUp[X + 1]) + 9820u * lUp[X - 1]) >> 16);
    }
}

void HalfDemosaicPortable(const UCHAR* raw, UCHAR* out, size_t w, size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) HalfDemosaicSites(raw, out, w, y, 0, w);
}

}  // namespace kvscale

int KV_HalfDemosaic(LibBlock* block, ConstBytes source, Bytes destination, ULONG width, ULONG height) {
    LibContext* ctx = KV_GetContext(nullptr, block);
    if (!ctx) return 0;
    const size_t w = width, h = height;
    if (w < 1 || h < 1 || 2 * w > kvframe::kMaxWidth || 2 * h > kvframe::kMaxHeight) return 0;
    if (source.size() < kvframe::RawBytes(2 * w, 2 * h) || destination.size() < kvframe::HalfRgbBytes(w, h))
        return 0;
    const kvscale::LineRoutines* lines = kvscale::LineRoutinesFor(ctx->Config->CpuType);
    if (!lines) return 1;
    lines->halfDemosaic(source.data(), destination.data(), w, 0, h);
    return 1;
}
