/*
 * Converts planar I420 into a bottom-up bitmap of B, G, R pixels, using the shared chroma product
 * tables and the clamp table. Each chroma sample covers a 2 x 2 block of luma.
 */
#include "imaging/tables/rgb.h"

#include "imaging/tables/tables.h"

int KV_I420ToRgb24(std::span<const UCHAR> source, std::span<UCHAR> destination, ULONG width,
                   ULONG height) {
    if (width == 0 || height == 0 || (width & 1) || (height & 1)) return 0;
    const size_t w = width, h = height;
    if (source.size() < w * h * 3 / 2 || destination.size() < w * h * 3) return 0;

    const kvtables::TableSet& t = kvtables::Tables();
    // The pointer is offset so that negative indexes down to -300 are valid. Luma plus the
    // largest-magnitude chroma term stays within about -226..481.
    const UCHAR* clamp = t.clamp.data() + kvtables::kClampBelow;
    const UCHAR* yPlane = source.data();
    const UCHAR* uPlane = yPlane + w * h;
    const UCHAR* vPlane = uPlane + (w / 2) * (h / 2);
    const size_t out = 3 * w;

    // Two lines share one chroma line; pixel pairs share one chroma sample.
    for (size_t k = 0; k < h; k += 2) {
        const UCHAR* y0 = yPlane + k * w;
        const UCHAR* y1 = y0 + w;
        const UCHAR* u = uPlane + (k / 2) * (w / 2);
        const UCHAR* v = vPlane + (k / 2) * (w / 2);
        UCHAR* d0 = destination.data() + (h - 1 - k) * out;
        UCHAR* d1 = destination.data() + (h - 2 - k) * out;
        for (size_t x = 0; x < w; x += 2) {
            const int bU = t.uToB[u[x / 2]];
            // Green subtracts both chroma terms, so it is formed from their sum.
            const int gUV = t.uToG[u[x / 2]] + t.vToG[v[x / 2]];
            const int rV = t.vToR[v[x / 2]];
            const int ys[4] = {y0[x], y0[x + 1], y1[x], y1[x + 1]};
            UCHAR* ds[4] = {d0 + 3 * x, d0 + 3 * x + 3, d1 + 3 * x, d1 + 3 * x + 3};
            for (int p = 0; p < 4; ++p) {
                ds[p][0] = clamp[ys[p] + bU];
                ds[p][1] = clamp[ys[p] - gUV];
                ds[p][2] = clamp[ys[p] + rV];
            }
        }
    }
    return 1;
}
