// The defect filter's implementations behind the dispatchers of defect_filter.h. The portable
// reference defines the bytes; the vector versions must match it exactly.
#pragma once
#include <cstddef>

#include "platform/types.h"

namespace defect {

enum class Strength { Mild, Strong };

// A raw frame of (width + 8) x (height + 4) samples; width and height are the sensor's.
struct Frame {
    UCHAR* raw;
    size_t stride;  // width + 8
    size_t width;
    size_t height;
};

constexpr size_t kFirstLine = 2;
constexpr size_t kFirstColumn = 4;
constexpr size_t kBlock = 16;  // samples per line and step

// One block: n (at most kBlock) samples of line y from column x0, computed from the values as
// they stand and then written back. The vector code uses it for what is left over at the ends.
void FilterBlock(const Frame& f, size_t y, size_t x0, size_t n, Strength s);

// Whole image area, in the order that defines the result.
void RunPortable(const Frame& f, Strength s);
#if defined(__x86_64__) || defined(__i386__)
void RunSse2(const Frame& f, Strength s);
void RunAvx2(const Frame& f, Strength s);
#endif

}  // namespace defect
