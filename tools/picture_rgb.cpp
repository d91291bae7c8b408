/*
 * Turns the driver's pictures into top-down RGB and its bottom-up BGR24 into full-range YUV 4:4:4
 * planes, using fixed point scaled by 65536 with rounding.
 */
#include "tools/picture_rgb.h"

#include <algorithm>

namespace picture {
namespace {

uint8_t Clamp(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

void YuvToRgb(int y, int u, int v, uint8_t* rgb) {
    const int d = u - 128, e = v - 128;
    // Adding 32768 rounds to nearest before the shift; y = 100 and v = 200 give e = 72, (6615432 +
    // 32768) >> 16 = 101, so R = 201.
    rgb[0] = Clamp(y + ((91881 * e + 32768) >> 16));
    // The sum is subtracted from y, so the offset is -32768 to keep rounding to nearest.
    rgb[1] = Clamp(y - ((22554 * d + 46802 * e - 32768) >> 16));
    rgb[2] = Clamp(y + ((116130 * d + 32768) >> 16));
}

}  // namespace

std::vector<uint8_t> TopDownRgb(Layout layout, size_t w, size_t h, std::span<const uint8_t> p) {
    std::vector<uint8_t> rgb(w * h * 3);
    const size_t n = w * h;
    for (size_t r = 0; r < h; ++r)
        for (size_t c = 0; c < w; ++c) {
            uint8_t* out = &rgb[(r * w + c) * 3];
            if (layout == Layout::Bgr24) {
                // Output row r comes from input row h-1-r, with B and R swapped.
                const uint8_t* in = &p[((h - 1 - r) * w + c) * 3];
                out[0] = in[2];
                out[1] = in[1];
                out[2] = in[0];
            } else if (layout == Layout::I420) {
                // One U and one V serve each 2x2 block; pixel row 3, column 5 at w = 640 uses ci =
                // 1*320 + 2 = 322.
                const size_t ci = (r / 2) * (w / 2) + c / 2;
                YuvToRgb(p[r * w + c], p[n + ci], p[n + n / 4 + ci], out);
            } else {
                // c & ~1 picks the pair's first pixel; the odd pixel takes Y1 at offset 2, and
                // both share U at 1 and V at 3.
                const uint8_t* pair = &p[(r * w + (c & ~size_t{1})) * 2];
                YuvToRgb(pair[(c & 1) ? 2 : 0], pair[1], pair[3], out);
            }
        }
    return rgb;
}

std::vector<uint8_t> Yuv444Planes(std::span<const uint8_t> bgr, size_t w, size_t h) {
    const size_t n = w * h;
    std::vector<uint8_t> planes(3 * n);
    for (size_t r = 0; r < h; ++r)
        for (size_t c = 0; c < w; ++c) {
            const uint8_t* in = &bgr[((h - 1 - r) * w + c) * 3];
            const int b = in[0], g = in[1], rr = in[2];
            const size_t i = r * w + c;
            planes[i] = Clamp((19595 * rr + 38470 * g + 7471 * b + 32768) >> 16);
            // Adding 128 centres U and V at mid range.
            planes[n + i] = Clamp(((-11059 * rr - 21709 * g + 32768 * b + 32768) >> 16) + 128);
            planes[2 * n + i] = Clamp(((32768 * rr - 27439 * g - 5329 * b + 32768) >> 16) + 128);
        }
    return planes;
}

}  // namespace picture
