// The bilinear scalers: 320 x 240 to 352 x 288, the PO1030's 160 x 120 to 176 x 144, and
// crop-and-scale for digital zoom.
//
// All of them share one rule: output index j maps to the source position j x num / den with
// quotient i and remainder r; the two neighbours i and i + 1 are weighted (den - r) and r in
// each direction, and the four weighted samples are summed and normalised. When r is 0 the far
// neighbour has weight 0 and is not read, so the last output line and column never touch the
// sample after the last one (the maps end exactly on the last source sample).
//
// Rounding (where only the normalisation is given):
//   - 352 x 288: luma normalised by x 51 >> 22 as given, chroma by the 32-bit reciprocal of its
//     weight total; both round to nearest (add half before the shift). 51 / 2^22 is 0.16 %
//     above 1 / 287^2, so truncation would be biased low by half a level on average while
//     rounding keeps flat fields exact.
//   - PO1030: divided by 20449 (luma) or 5041 (I420 chroma) and truncated, as given; the
//     division is an exact multiply-and-shift.
//   - crop-and-scale: normalised by the 32-bit reciprocal of the actual weight total
//     (w_out - 1)(h_out - 1), rounded to nearest. The tabled factors 2^23 / (h - 1)^2 (and for
//     YUY2 57, 52, 36, 32, 23) are truncated by up to 1.5 % and take only the height, so a window
//     equal to the frame would come out darker than the frame; this normalisation reproduces it.
#include "imaging/scale/scale.h"

#include <array>
#include <new>

#include "imaging/scale/scale_internal.h"

namespace {

using kvscale::MapEntry;

// A plane as the scalers see it: sample (x, y) at base + y x stride + x x step.
struct InPlane {
    const UCHAR* base;
    size_t stride;
    size_t step;
};
struct OutPlane {
    UCHAR* base;
    size_t stride;
    size_t step;
};

template <class Normalise>
void Bilinear(const InPlane& in, const OutPlane& out, const MapEntry* xmap, size_t outW, uint32_t xden,
              const MapEntry* ymap, size_t outH, uint32_t yden, Normalise normalise) {
    for (size_t j = 0; j < outH; ++j) {
        const MapEntry my = ymap[j];
        const UCHAR* l0 = in.base + my.index * in.stride;
        const UCHAR* l1 = my.frac ? l0 + in.stride : l0;
        const uint32_t wy0 = yden - my.frac, wy1 = my.frac;
        UCHAR* o = out.base + j * out.stride;
        for (size_t i = 0; i < outW; ++i) {
            const MapEntry mx = xmap[i];
            const size_t x0 = mx.index * in.step;
            const size_t x1 = mx.frac ? x0 + in.step : x0;
            const uint32_t wx0 = xden - mx.frac, wx1 = mx.frac;
            const uint64_t top = wx0 * l0[x0] + wx1 * l0[x1];
            const uint64_t bottom = wx0 * l1[x0] + wx1 * l1[x1];
            o[i * out.step] = static_cast<UCHAR>(normalise(wy0 * top + wy1 * bottom));
        }
    }
}

template <size_t N>
constexpr std::array<MapEntry, N> MakeMap(uint32_t num, uint32_t den) {
    std::array<MapEntry, N> m{};
    kvscale::BuildMap(m.data(), N, num, den);
    return m;
}

// Highest source sample a map reads.
template <size_t N>
constexpr size_t LastRead(const std::array<MapEntry, N>& m, size_t count) {
    size_t last = 0;
    for (size_t j = 0; j < count; ++j) {
        const size_t r = m[j].index + (m[j].frac ? 1 : 0);
        if (r > last) last = r;
    }
    return last;
}

// 320 x 240 -> 352 x 288: one factor, 287 output steps per 239 source steps, both directions.
constexpr auto kMap287 = MakeMap<352>(239, 287);
// Half-resolution chroma of the same, and the PO1030 luma: 143 per 119.
constexpr auto kMap143 = MakeMap<176>(119, 143);
// PO1030 I420 chroma: 71 per 59.
constexpr auto kMap71 = MakeMap<88>(59, 71);

// The fixed maps stay inside their sources; these are the checks the geometry was read against.
// 352 x 288 luma of 320 x 240; its chroma (I420 planes and YUY2 pairs) and the PO1030 luma of
// 160 x 120; the PO1030 YUY2 chroma pairs of 80; the PO1030 I420 chroma of 80 x 60; the PO1030
// I420 luma and chroma column offsets (7 and 3).
static_assert(LastRead(kMap287, 352) == 293 && LastRead(kMap287, 288) == 239);
static_assert(LastRead(kMap143, 176) == 146 && LastRead(kMap143, 144) == 119);
static_assert(LastRead(kMap143, 88) == 73);
static_assert(LastRead(kMap71, 88) == 73 && LastRead(kMap71, 72) == 59);
static_assert(7 + LastRead(kMap143, 176) == 153 && 3 + LastRead(kMap71, 88) == 76);

constexpr kvscale::Normaliser kUp352Luma{51, 22};

}  // namespace

int KV_Up352I420(LibBlock*, ConstBytes source, Bytes destination) {
    if (source.size() < kvframe::I420Bytes(320, 240) || destination.size() < kvframe::I420Bytes(352, 288))
        return 0;
    const UCHAR* s = source.data();
    UCHAR* d = destination.data();
    Bilinear(InPlane{s, 320, 1}, OutPlane{d, 352, 1}, kMap287.data(), 352, 287, kMap287.data(), 288, 287,
             kUp352Luma);
    const kvscale::Normaliser chroma = kvscale::NormaliserFor(143 * 143);
    const UCHAR* su = s + 320 * 240;
    UCHAR* du = d + 352 * 288;
    for (int plane = 0; plane < 2; ++plane) {
        Bilinear(InPlane{su, 160, 1}, OutPlane{du, 176, 1}, kMap143.data(), 176, 143, kMap143.data(), 144,
                 143, chroma);
        su += 160 * 120;
        du += 176 * 144;
    }
    return 1;
}

int KV_Up352Yuy2(LibBlock*, ConstBytes source, Bytes destination) {
    if (source.size() < kvframe::Yuy2Bytes(320, 240) || destination.size() < kvframe::Yuy2Bytes(352, 288))
        return 0;
    const UCHAR* s = source.data();
    UCHAR* d = destination.data();
    Bilinear(InPlane{s, 640, 2}, OutPlane{d, 704, 2}, kMap287.data(), 352, 287, kMap287.data(), 288, 287,
             kUp352Luma);
    // Chroma: 160 pairs per line to 176, lines as luma.
    const kvscale::Normaliser chroma = kvscale::NormaliserFor(143 * 287);
    for (size_t c = 1; c <= 3; c += 2)
        Bilinear(InPlane{s + c, 640, 4}, OutPlane{d + c, 704, 4}, kMap143.data(), 176, 143, kMap287.data(),
                 288, 287, chroma);
    return 1;
}

int KV_ScalePO1030I420(LibBlock*, ConstBytes source, Bytes destination) {
    if (source.size() < kvframe::I420Bytes(160, 120) || destination.size() < kvframe::I420Bytes(176, 144))
        return 0;
    const UCHAR* s = source.data();
    UCHAR* d = destination.data();
    // The factor keeps the proportions, so the source is cut on both sides: luma from column 7,
    // chroma from chroma column 3.
    const kvscale::ExactDivider luma = kvscale::DividerFor(143 * 143);
    Bilinear(InPlane{s + 7, 160, 1}, OutPlane{d, 176, 1}, kMap143.data(), 176, 143, kMap143.data(), 144, 143,
             [&](uint64_t v) { return luma(static_cast<uint32_t>(v)); });
    const kvscale::ExactDivider chroma = kvscale::DividerFor(71 * 71);
    const UCHAR* su = s + 160 * 120;
    UCHAR* du = d + 176 * 144;
    for (int plane = 0; plane < 2; ++plane) {
        Bilinear(InPlane{su + 3, 80, 1}, OutPlane{du, 88, 1}, kMap71.data(), 88, 71, kMap71.data(), 72, 71,
                 [&](uint64_t v) { return chroma(static_cast<uint32_t>(v)); });
        su += 80 * 60;
        du += 88 * 72;
    }
    return 1;
}

int KV_ScalePO1030Yuy2(LibBlock*, ConstBytes source, Bytes destination) {
    if (source.size() < kvframe::Yuy2Bytes(160, 120) || destination.size() < kvframe::Yuy2Bytes(176, 144))
        return 0;
    const UCHAR* s = source.data();
    UCHAR* d = destination.data();
    // Luma from column 0 (the source is cut on the right); chroma pair k from source pair
    // k x 119 / 143.
    const kvscale::ExactDivider div = kvscale::DividerFor(143 * 143);
    auto normalise = [&](uint64_t v) { return div(static_cast<uint32_t>(v)); };
    Bilinear(InPlane{s, 320, 2}, OutPlane{d, 352, 2}, kMap143.data(), 176, 143, kMap143.data(), 144, 143,
             normalise);
    for (size_t c = 1; c <= 3; c += 2)
        Bilinear(InPlane{s + c, 320, 4}, OutPlane{d + c, 352, 4}, kMap143.data(), 88, 143, kMap143.data(),
                 144, 143, normalise);
    return 1;
}

// ---- crop-and-scale -------------------------------------------------------------------------
namespace {

// Position maps of one crop-and-scale call, in the context's work rows.
struct CropMaps {
    MapEntry x[kvframe::kMaxWidth];
    MapEntry y[kvframe::kMaxHeight];
    MapEntry cx[kvframe::kMaxWidth / 2];
    MapEntry cy[kvframe::kMaxHeight / 2];
};
static_assert(sizeof(CropMaps) <= kvscale::kWorkRowsOwned * libsize::WorkRowBytes);

bool CropGeometryOk(size_t srcW, size_t srcH, const CropWindow& win, size_t outW, size_t outH) {
    if (srcW < 4 || srcH < 2 || srcW > kvframe::kMaxWidth || srcH > kvframe::kMaxHeight) return false;
    if ((srcW & 1) || (outW & 1) || outW < 4 || outH < 2 || outW > kvframe::kMaxWidth || outH > kvframe::kMaxHeight)
        return false;
    if (win.width < 2 || win.height < 2) return false;
    // In 64 bits: a window position near 2^32 must not wrap around into the frame.
    return uint64_t{win.x0} + win.width <= srcW && uint64_t{win.y0} + win.height <= srcH;
}

// End points to end points: output i from i x (window - 1) / (out - 1).
void BuildCropMap(MapEntry* map, size_t out, size_t window) {
    kvscale::BuildMap(map, out, static_cast<uint32_t>(window - 1), static_cast<uint32_t>(out - 1));
}

CropMaps* MapsIn(LibContext* ctx) { return new (kvscale::WorkRow(ctx, 0)) CropMaps; }

}  // namespace

int KV_CropScaleI420(LibBlock* block, ConstBytes source, ULONG sourceWidth, ULONG sourceHeight,
                     const CropWindow& window, Bytes destination, ULONG outWidth, ULONG outHeight) {
    LibContext* ctx = KV_GetContext(nullptr, block);
    const size_t sw = sourceWidth, sh = sourceHeight, ow = outWidth, oh = outHeight;
    if (!ctx || !CropGeometryOk(sw, sh, window, ow, oh) || (sh & 1) || (oh & 1) || oh < 4) return 0;
    if (source.size() < kvframe::I420Bytes(sw, sh) || destination.size() < kvframe::I420Bytes(ow, oh)) return 0;

    CropMaps* m = MapsIn(ctx);
    BuildCropMap(m->x, ow, window.width);
    BuildCropMap(m->y, oh, window.height);
    // Chroma uses half the coordinates. x0 / 2 + width / 2 never passes the chroma width.
    const size_t cw = window.width / 2, ch = window.height / 2;
    BuildCropMap(m->cx, ow / 2, cw);
    BuildCropMap(m->cy, oh / 2, ch);

    const UCHAR* s = source.data();
    UCHAR* d = destination.data();
    Bilinear(InPlane{s + window.y0 * sw + window.x0, sw, 1}, OutPlane{d, ow, 1}, m->x, ow,
             static_cast<uint32_t>(ow - 1), m->y, oh, static_cast<uint32_t>(oh - 1),
             kvscale::NormaliserFor(uint64_t{ow - 1} * (oh - 1)));
    const kvscale::Normaliser chroma = kvscale::NormaliserFor(uint64_t{ow / 2 - 1} * (oh / 2 - 1));
    const size_t scw = sw / 2, sch = sh / 2, ocw = ow / 2, och = oh / 2;
    const UCHAR* sp = s + sw * sh;
    UCHAR* dp = d + ow * oh;
    for (int plane = 0; plane < 2; ++plane) {
        Bilinear(InPlane{sp + (window.y0 / 2) * scw + window.x0 / 2, scw, 1}, OutPlane{dp, ocw, 1}, m->cx, ocw,
                 static_cast<uint32_t>(ocw - 1), m->cy, och, static_cast<uint32_t>(och - 1), chroma);
        sp += scw * sch;
        dp += ocw * och;
    }
    return 1;
}

int KV_CropScaleYuy2(LibBlock* block, ConstBytes source, ULONG sourceWidth, ULONG sourceHeight,
                     const CropWindow& window, Bytes destination, ULONG outWidth, ULONG outHeight) {
    LibContext* ctx = KV_GetContext(nullptr, block);
    const size_t sw = sourceWidth, sh = sourceHeight, ow = outWidth, oh = outHeight;
    if (!ctx || !CropGeometryOk(sw, sh, window, ow, oh)) return 0;
    if (source.size() < kvframe::Yuy2Bytes(sw, sh) || destination.size() < kvframe::Yuy2Bytes(ow, oh)) return 0;

    CropMaps* m = MapsIn(ctx);
    BuildCropMap(m->x, ow, window.width);
    BuildCropMap(m->y, oh, window.height);
    BuildCropMap(m->cx, ow / 2, window.width / 2);  // chroma pairs; lines as luma

    const size_t ss = 2 * sw, ds = 2 * ow;
    const UCHAR* s = source.data() + window.y0 * ss;
    UCHAR* d = destination.data();
    Bilinear(InPlane{s + 2 * window.x0, ss, 2}, OutPlane{d, ds, 2}, m->x, ow, static_cast<uint32_t>(ow - 1),
             m->y, oh, static_cast<uint32_t>(oh - 1), kvscale::NormaliserFor(uint64_t{ow - 1} * (oh - 1)));
    const kvscale::Normaliser chroma = kvscale::NormaliserFor(uint64_t{ow / 2 - 1} * (oh - 1));
    const size_t pair0 = 4 * (window.x0 / 2);
    for (size_t c = 1; c <= 3; c += 2)
        Bilinear(InPlane{s + pair0 + c, ss, 4}, OutPlane{d + c, ds, 4}, m->cx, ow / 2,
                 static_cast<uint32_t>(ow / 2 - 1), m->y, oh, static_cast<uint32_t>(oh - 1), chroma);
    return 1;
}

CropWindow KV_ZoomWindow(ULONG outWidth, ULONG outHeight, ULONG zoom, ULONG panX, ULONG tiltY) {
    uint64_t d = (uint64_t{outWidth} * zoom) >> 11;
    // At least two lines and two columns must remain.
    const uint64_t smaller = outWidth < outHeight ? outWidth : outHeight;
    const uint64_t dMax = smaller >= 2 ? (smaller - 2) / 2 : 0;
    if (d > dMax) d = dMax;
    const int64_t x0 = static_cast<int64_t>(d) - static_cast<int64_t>(uint64_t{panX} * d / 320);
    const int64_t y0 = static_cast<int64_t>(d) - static_cast<int64_t>(uint64_t{tiltY} * d / 240);
    return CropWindow{static_cast<ULONG>(x0 < 0 ? 0 : x0), static_cast<ULONG>(y0 < 0 ? 0 : y0),
                      static_cast<ULONG>(outWidth - 2 * d), static_cast<ULONG>(outHeight - 2 * d)};
}
