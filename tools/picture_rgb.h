// The driver's pictures as the top-down R G B that PNG files and the chart report take, and its
// RGB24 as the full-range 4:4:4 planes of a .y4m. YCbCr is full range (JPEG), as the .y4m
// headers say.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace picture {

// How a delivered picture is laid out: I420 planes, packed YUY2, or the driver's RGB24 (bottom-up
// B G R).
enum class Layout { I420, Yuy2, Bgr24 };

// width x height pixels, top line first, R G B per pixel.
std::vector<uint8_t> TopDownRgb(Layout layout, size_t width, size_t height, std::span<const uint8_t> p);

// The driver's RGB24 as Y, U and V planes of width x height each.
std::vector<uint8_t> Yuv444Planes(std::span<const uint8_t> bgr, size_t width, size_t height);

}  // namespace picture
