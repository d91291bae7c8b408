// Byte layouts of the frames the scalers and effects read and write, in one place so that every
// stage checks its buffers against the same arithmetic.
//
//   raw        (w + 8) x (h + 4) Bayer samples; image pixel (0, 0) at line 2, column 4
//   I420       Y w x h, then U and V (w/2 x h/2 each)
//   YUY2       Y0 U Y1 V, 2w bytes per line
//   padded I420  Y (w + 8) x (h + 4) with image pixel (0, 0) at line 2, column 4, then U and V
//              unpadded (w/2 x h/2 each)
//   padded YUY2  2(w + 8) bytes per line over h + 4 lines, image pixel (0, 0) at line 2,
//              pixel column 4
//   half RGB   per line w red, w green, w blue samples
#pragma once
#include <cstddef>

namespace kvframe {

constexpr size_t kPadColumns = 4;  // each side
constexpr size_t kPadLines = 2;    // top and bottom

// Largest frame any pipeline produces or converts.
constexpr size_t kMaxWidth = 1600;
constexpr size_t kMaxHeight = 1200;

constexpr size_t RawBytes(size_t w, size_t h) { return (w + 2 * kPadColumns) * (h + 2 * kPadLines); }
constexpr size_t I420Bytes(size_t w, size_t h) { return w * h + 2 * ((w / 2) * (h / 2)); }
constexpr size_t Yuy2Bytes(size_t w, size_t h) { return 2 * w * h; }
constexpr size_t PaddedI420LumaBytes(size_t w, size_t h) {
    return (w + 2 * kPadColumns) * (h + 2 * kPadLines);
}
constexpr size_t PaddedI420Bytes(size_t w, size_t h) {
    return PaddedI420LumaBytes(w, h) + 2 * ((w / 2) * (h / 2));
}
constexpr size_t PaddedYuy2Bytes(size_t w, size_t h) {
    return 2 * (w + 2 * kPadColumns) * (h + 2 * kPadLines);
}
constexpr size_t HalfRgbBytes(size_t w, size_t h) { return 3 * w * h; }

// Offset of image pixel (0, 0) in a raw frame or a padded luma plane of stride w + 8.
constexpr size_t PaddedOrigin(size_t w) { return kPadLines * (w + 2 * kPadColumns) + kPadColumns; }

}  // namespace kvframe
