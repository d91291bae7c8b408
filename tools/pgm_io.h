// Small readers and writers for the tool's image files: 8-bit binary PGM (raw Bayer frames),
// YUV4MPEG2 (I420 as 4:2:0, YUY2 as planar 4:2:2, 4:4:4 planes; one or more frames) and
// headerless .yuv.
#pragma once
#include <cstdint>
#include <fstream>
#include <span>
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

enum class YuvLayout { I420, Yuy2, I444 };

// One frame of w x h in `layout` (I420: Y, U, V planes; YUY2: packed Y0 U Y1 V; I444: Y, U, V
// planes of w x h each).
struct YuvFrame {
    int width = 0, height = 0;
    YuvLayout layout = YuvLayout::I420;
    std::vector<uint8_t> bytes;
};
size_t YuvFrameBytes(YuvLayout layout, int width, int height);

// The one Y4M writer of the tool: I420 as C420jpeg, YUY2 repacked as planar C422, I444 as C444;
// progressive, square pixels, full-range samples (XCOLORRANGE=FULL). Every call returns false
// once the file has refused anything.
class Y4mWriter {
public:
    // Creates the file and writes the stream header.
    bool Open(const std::string& path, YuvLayout layout, int width, int height, long framesPerSecond);
    // One frame of YuvFrameBytes(layout, width, height) bytes (a shorter one is refused).
    bool Write(std::span<const uint8_t> frame);
    // Flushes and closes: where a full disk shows.
    bool Close();

private:
    std::ofstream out_;
    YuvLayout layout_ = YuvLayout::I420;
    int width_ = 0, height_ = 0;
    std::vector<uint8_t> planes_;
};

// One frame into a whole Y4M file at 30 frames/s.
bool WriteY4m(const std::string& path, const YuvFrame& frame, std::string* error);
// Reads the first frame of a Y4M file (C420*, C422) back into I420 or packed YUY2.
bool ReadY4m(const std::string& path, YuvFrame* frame, std::string* error);
// The frame's bytes as they are.
bool WriteRawYuv(const std::string& path, const YuvFrame& frame, std::string* error);

}  // namespace pgmio
