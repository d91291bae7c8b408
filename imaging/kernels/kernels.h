// The demosaic and colour-conversion kernels: eight pairs (normal and flipped), each a
// dispatcher over three implementations chosen by the config record's CpuType: 0 the 128-bit
// vector code, 1 the 256-bit code (the 128-bit code on a processor without AVX2), 2 the portable
// code (the only one of a build for another processor). Any other CpuType: the kernel does
// nothing. All implementations give the same bytes.
//
// Every kernel: (handle, block, width w, height h, destination, source, mode flag, saturation
// level (unused: the colour matrix is loaded beforehand), sharpness level S). Returns 1; 0 only
// when the library context is empty. w must be a multiple of 16 and h even; a geometry the
// context's buffers cannot hold leaves the destination untouched.
//
// Raw source: (w + 8) x (h + 4) Bayer samples, blue-green on even and green-red on odd lines.
// Half-size source: per line w red, w green, w blue samples.
// Destinations:
//   I420        Y w x h, then U and V of w/2 x h/2.
//   padded I420 Y of stride w + 8 over h + 4 lines (image at line 2, column 4, the margins
//               mirrored), then U and V of w/2 x h/2.
//   YUY2        stride 2w, Y0 U Y1 V.
//   padded YUY2 stride 2(w + 8) over h + 4 lines (image at line 2, pixel 4, margins mirrored);
//               with mode flag 1 (mosaic) the plain YUY2 layout of stride 2w instead.
// The flipped member of each pair writes image line k into output line h - 1 - k.
#pragma once
#include "imaging/context.h"

#define KV_KERNEL_DECL(name)                                                                    \
    int name(LibHandle handle, LibBlock* block, ULONG width, ULONG height, UCHAR* destination, \
             const UCHAR* source, ULONG mode, LONG saturation, LONG sharpness)

KV_KERNEL_DECL(KV_RawToI420);
KV_KERNEL_DECL(KV_RawToI420Flip);
KV_KERNEL_DECL(KV_RawToI420Alt);
KV_KERNEL_DECL(KV_RawToI420AltFlip);
KV_KERNEL_DECL(KV_RawToI420Pad);
KV_KERNEL_DECL(KV_RawToI420PadFlip);
KV_KERNEL_DECL(KV_RawToYuy2);
KV_KERNEL_DECL(KV_RawToYuy2Flip);
KV_KERNEL_DECL(KV_RawToYuy2Alt);
KV_KERNEL_DECL(KV_RawToYuy2AltFlip);
KV_KERNEL_DECL(KV_RawToYuy2Pad);
KV_KERNEL_DECL(KV_RawToYuy2PadFlip);
KV_KERNEL_DECL(KV_HalfToYuy2);
KV_KERNEL_DECL(KV_HalfToYuy2Flip);
KV_KERNEL_DECL(KV_HalfToI420);
KV_KERNEL_DECL(KV_HalfToI420Flip);

#undef KV_KERNEL_DECL

// Decides once whether CpuType 1 runs the 256-bit code (the processor has AVX2) or the 128-bit
// code, and prints the choice. KV_Initialize calls it.
void KV_SelectKernelCpu();
// True when CpuType 1 runs the 256-bit code.
bool KV_KernelCpuHasAvx2();

// The kernels' line tables in the context (part of the table preparation): RingLinePtr (line i
// uses LineRing line i mod 6, lines of 2 x (width + 4) bytes), RingPhase, Row5Ptr and Row9Ptr
// for rows of `stride` bytes. Returns false (tables unchanged) when the buffers cannot hold them.
bool KV_PrepareKernelLines(LibContext* context, ULONG width, ULONG stride);

// Bytes a kernel writes for w x h (the mode flag matters only for padded YUY2).
enum class KernelOutput { I420, PaddedI420, Yuy2, PaddedYuy2 };
size_t KV_KernelOutputBytes(KernelOutput output, ULONG width, ULONG height, ULONG mode = 0);
