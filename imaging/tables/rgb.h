// I420 to 24-bit RGB through the process-wide YCbCr product tables: the last step of the RGB24
// output format, and what the demosaic tool uses to write pictures.
#pragma once
#include <span>

#include "platform/types.h"

// Bottom-up bitmap (image line k to output line height - 1 - k), pixels B, G, R, 3 x width
// bytes per line without gaps. Width and height must be even and non-zero; the source must hold
// width x height x 3/2 bytes and the destination width x height x 3. Returns 0 (nothing
// written) when they do not.
int KV_I420ToRgb24(std::span<const UCHAR> source, std::span<UCHAR> destination, ULONG width,
                   ULONG height);
