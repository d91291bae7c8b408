// Reductions: the Bayer-preserving half-scale of a raw frame and the 2:1 downscalers.
#include "imaging/scale/scale.h"

#include <algorithm>

namespace {

using kvframe::kPadColumns;
using kvframe::kPadLines;

// Weights of the four same-colour samples of an output red or blue (nearest, the two next,
// farthest). They add up to 2^21 - 39, so a flat field would lose one level through the shift;
// rounding (adding 2^20 first) keeps flat fields exact.
constexpr int64_t kNear = 941371, kNext = 420754, kFar = 314234;

}  // namespace

int KV_BayerHalf(LibBlock*, ConstBytes source, Bytes destination, ULONG width, ULONG height) {
    const size_t w = width, h = height;
    if (w < 2 || h < 2 || (w & 1) || (h & 1) || 2 * w > kvframe::kMaxWidth ||
        2 * h > kvframe::kMaxHeight)
        return 0;
    if (source.size() < kvframe::RawBytes(2 * w, 2 * h) || destination.size() < kvframe::RawBytes(w, h))
        return 0;

    const size_t S = 2 * w + 2 * kPadColumns;  // input stride
    const size_t s = w + 2 * kPadColumns;      // output stride
    // Image coordinates: input sample (X, Y) and output sample (x, y), margins outside.
    const UCHAR* in0 = source.data() + kPadLines * S + kPadColumns;
    UCHAR* out0 = destination.data() + kPadLines * s + kPadColumns;
    auto in = [&](ptrdiff_t X, ptrdiff_t Y) -> int64_t { return in0[Y * static_cast<ptrdiff_t>(S) + X]; };

    // One output 2 x 2 block (B G / G R) from the 4 x 4 input block below and right of (4i, 4j).
    // Each output site sits at the centre of its 2 x 2 input cell; the samples are the nearest
    // same-colour ones around that centre. The greens reach one sample into the margin.
    for (size_t j = 0; j < h / 2; ++j) {
        const ptrdiff_t Y = 4 * static_cast<ptrdiff_t>(j);
        UCHAR* even = out0 + (2 * j) * s;
        UCHAR* odd = even + s;
        for (size_t i = 0; i < w / 2; ++i) {
            const ptrdiff_t X = 4 * static_cast<ptrdiff_t>(i);
            const int64_t blue = kNear * in(X, Y) + kNext * (in(X + 2, Y) + in(X, Y + 2)) +
                                 kFar * in(X + 2, Y + 2);
            const int64_t red = kNear * in(X + 3, Y + 3) + kNext * (in(X + 1, Y + 3) + in(X + 3, Y + 1)) +
                                kFar * in(X + 1, Y + 1);
            const int64_t green1 = 2 * (in(X + 3, Y) + in(X + 2, Y + 1)) + in(X + 1, Y) +
                                   in(X + 4, Y + 1) + in(X + 2, Y - 1) + in(X + 3, Y + 2);
            const int64_t green2 = 2 * (in(X, Y + 3) + in(X + 1, Y + 2)) + in(X, Y + 1) +
                                   in(X - 1, Y + 2) + in(X + 1, Y + 4) + in(X + 2, Y + 3);
            even[2 * i] = static_cast<UCHAR>((blue + (1 << 20)) >> 21);
            even[2 * i + 1] = static_cast<UCHAR>(green1 >> 3);
            odd[2 * i] = static_cast<UCHAR>(green2 >> 3);
            odd[2 * i + 1] = static_cast<UCHAR>((red + (1 << 20)) >> 21);
        }
    }

    // Margins from the nearest computed sample of the same Bayer colour (a plain nearest copy
    // would put green where the conversion expects blue or red): columns first, then whole
    // lines, so that the corners follow.
    UCHAR* base = destination.data();
    for (size_t y = kPadLines; y < h + kPadLines; ++y) {
        UCHAR* line = base + y * s;
        for (size_t c = 0; c < kPadColumns; ++c) line[c] = line[kPadColumns + (c & 1)];
        for (size_t c = w + kPadColumns; c < s; ++c) line[c] = line[w + kPadColumns - 2 + (c & 1)];
    }
    for (size_t y = 0; y < kPadLines; ++y) {
        const UCHAR* from = base + (kPadLines + (y & 1)) * s;
        std::copy(from, from + s, base + y * s);
    }
    for (size_t y = h + kPadLines; y < h + 2 * kPadLines; ++y) {
        const UCHAR* from = base + (h + kPadLines - 2 + (y & 1)) * s;
        std::copy(from, from + s, base + y * s);
    }
    return 1;
}

int KV_Down2I420(LibBlock*, ConstBytes source, Bytes destination, ULONG width, ULONG height) {
    const size_t w = width, h = height;
    if (w < 2 || h < 2 || (w & 1) || (h & 1) || 2 * w > kvframe::kMaxWidth || 2 * h > kvframe::kMaxHeight)
        return 0;
    if (source.size() < kvframe::I420Bytes(2 * w, 2 * h) || destination.size() < kvframe::I420Bytes(w, h))
        return 0;

    // The three planes one after the other: Y (2w x 2h to w x h), then U and V (w x h to
    // w/2 x h/2).
    const UCHAR* src = source.data();
    UCHAR* dst = destination.data();
    const size_t planes[3][2] = {{w, h}, {w / 2, h / 2}, {w / 2, h / 2}};
    for (const auto& p : planes) {
        const size_t ow = p[0], oh = p[1], is = 2 * ow;
        for (size_t y = 0; y < oh; ++y) {
            const UCHAR* a = src + 2 * y * is;
            const UCHAR* b = a + is;
            UCHAR* o = dst + y * ow;
            for (size_t x = 0; x < ow; ++x)
                o[x] = static_cast<UCHAR>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1]) >> 2);
        }
        src += is * 2 * oh;
        dst += ow * oh;
    }
    return 1;
}

int KV_Down2Yuy2(LibBlock*, ConstBytes source, Bytes destination, ULONG width, ULONG height) {
    const size_t w = width, h = height;
    if (w < 2 || h < 1 || (w & 1) || 2 * w > kvframe::kMaxWidth || 2 * h > kvframe::kMaxHeight) return 0;
    if (source.size() < kvframe::Yuy2Bytes(2 * w, 2 * h) || destination.size() < kvframe::Yuy2Bytes(w, h))
        return 0;

    const size_t is = 4 * w, os = 2 * w;
    for (size_t y = 0; y < h; ++y) {
        const UCHAR* a = source.data() + 2 * y * is;
        const UCHAR* b = a + is;
        UCHAR* o = destination.data() + y * os;
        // Output pair k (4 bytes) from input pairs 2k and 2k + 1 (8 bytes): luma from both
        // lines, chroma from the first line only.
        for (size_t k = 0; k < w / 2; ++k) {
            const UCHAR* p = a + 8 * k;
            const UCHAR* q = b + 8 * k;
            o[4 * k + 0] = static_cast<UCHAR>((p[0] + p[2] + q[0] + q[2]) >> 2);
            o[4 * k + 1] = static_cast<UCHAR>((p[1] + p[5]) >> 1);
            o[4 * k + 2] = static_cast<UCHAR>((p[4] + p[6] + q[4] + q[6]) >> 2);
            o[4 * k + 3] = static_cast<UCHAR>((p[3] + p[7]) >> 1);
        }
    }
    return 1;
}
