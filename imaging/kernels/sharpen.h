// The luma high-pass of the conversion kernels, one site at a time, for stages that sharpen
// outside the kernels (the sharpeners after upscaling) and must agree with them.
#pragma once
#include <cstdint>

namespace kernels {

// L over the 4 x 4 neighbourhood, lines -2..+1 and columns -2..+1 around column x of line `c`
// (rows a, b, c, d are lines -2, -1, 0, +1). The weights add up to 0; no sum can overflow.
template <class T>
inline int HighPass(const T* a, const T* b, const T* c, const T* d, int x) {
    return -(a[x - 1] + 2 * a[x] + a[x + 1])                   //
           - b[x - 2] + 2 * b[x - 1] + 3 * b[x]                 //
           - 2 * c[x - 2] + 3 * c[x - 1] + 4 * c[x] - c[x + 1]  //
           - d[x - 2] - d[x] - 2 * d[x + 1];
}

// Y' = Y + ((L x S) >> 7) when |L| > T_s, the product saturated to 16 bits (wrapping would turn
// a strong bright edge black), the result limited to 0..255.
inline int SharpenedLuma(int y, int highPass, int ts, int s) {
    const int mag = highPass < 0 ? -highPass : highPass;
    if (mag <= ts) return y;
    int p = highPass * s;
    p = p < -32768 ? -32768 : p > 32767 ? 32767 : p;
    const int out = y + (p >> 7);
    return out < 0 ? 0 : out > 255 ? 255 : out;
}

}  // namespace kernels
