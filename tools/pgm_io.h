// Small readers and writers for the tool's image files: 8-bit binary PGM (raw Bayer frames),
// YUV4MPEG2 (I420 as 4:2:0, YUY2 as planar 4:2:2, one or more frames) and headerless .yuv.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace pgmio {

struct Gray {
    int width = 0, height = 0;
    std::vector<uint8_t> samples;  // width x height, row-major
};

// "P5" with maxval 255; comments allowed in the header. Returns false and sets *error.
bool ReadPgm(const std::string& path, Gray* image, std::string* error);
bool WritePgm(const std::string& path, const Gray& image, std::string* error);

enum class YuvLayout { I420, Yuy2 };

// One frame of w x h in `layout` (I420: Y, U, V planes; YUY2: packed Y0 U Y1 V).
struct YuvFrame {
    int width = 0, height = 0;
    YuvLayout layout = YuvLayout::I420;
    std::vector<uint8_t> bytes;
};
size_t YuvFrameBytes(YuvLayout layout, int width, int height);

// Y4M: I420 as C420jpeg, YUY2 repacked as planar C422. 30 frames/s, square pixels, full-range
// samples (XCOLORRANGE=FULL).
bool WriteY4m(const std::string& path, const YuvFrame& frame, std::string* error);
// Reads the first frame of a Y4M file (C420*, C422) back into I420 or packed YUY2.
bool ReadY4m(const std::string& path, YuvFrame* frame, std::string* error);
// The frame's bytes as they are.
bool WriteRawYuv(const std::string& path, const YuvFrame& frame, std::string* error);

}  // namespace pgmio
