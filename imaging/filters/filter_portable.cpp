// The portable defect filter: the reference every vector version is checked against.
#include <cstring>

#include "imaging/filters/filter_engine.h"

namespace defect {
namespace {

// Green sits on odd columns of blue-green (even) lines and even columns of green-red lines.
bool IsGreen(size_t y, size_t x) { return ((y ^ x) & 1) == 1; }

UCHAR Limit(UCHAR x, const UCHAR* n, int count, Strength s) {
    UCHAR lo = 255, top = 0, second = 0;
    for (int i = 0; i < count; ++i) {
        const UCHAR v = n[i];
        if (v < lo) lo = v;
        if (v > top) {
            second = top;
            top = v;
        } else if (v > second) {
            second = v;  // equal to the top when the two largest are equal
        }
    }
    const UCHAR hi = s == Strength::Mild ? top : second;
    if (x < lo) x = lo;
    if (x > hi) x = hi;
    return x;
}

}  // namespace

void FilterBlock(const Frame& f, size_t y, size_t x0, size_t n, Strength s) {
    const size_t st = f.stride;
    UCHAR* line = f.raw + y * st;
    const UCHAR* up2 = line - 2 * st;
    const UCHAR* up1 = line - st;
    const UCHAR* dn1 = line + st;
    const UCHAR* dn2 = line + 2 * st;
    UCHAR out[kBlock];
    for (size_t i = 0; i < n && i < kBlock; ++i) {
        const size_t x = x0 + i;
        UCHAR nb[8] = {line[x - 2], line[x + 2], up2[x], dn2[x]};
        int count = 4;
        if (IsGreen(y, x)) {
            nb[4] = up1[x - 1];
            nb[5] = up1[x + 1];
            nb[6] = dn1[x - 1];
            nb[7] = dn1[x + 1];
            count = 8;
        }
        out[i] = Limit(line[x], nb, count, s);
    }
    std::memcpy(line + x0, out, n < kBlock ? n : kBlock);
}

void RunPortable(const Frame& f, Strength s) {
    const size_t end = kFirstLine + f.height;
    const size_t right = kFirstColumn + f.width;
    for (size_t y = kFirstLine; y < end; y += 2)
        for (size_t x0 = kFirstColumn; x0 < right; x0 += kBlock) {
            const size_t n = right - x0 < kBlock ? right - x0 : kBlock;
            FilterBlock(f, y, x0, n, s);
            if (y + 1 < end) FilterBlock(f, y + 1, x0, n, s);
        }
}

}  // namespace defect
