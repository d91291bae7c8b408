// Picture effects (EffectMode): 1 relief, 2 darken, 3 sepia, 4 monochrome, 5 negative,
// 6 sketch, 8 mosaic. Mode 7 and modes above 8 have no stage.
//
// The neighbourhood effects read the padded frames of the padded conversion kernels (image
// pixel (0, 0) at line 2, column 4 of a (w + 8) x (h + 4) luma area, margins filled) and write a
// plain frame of w x h. Sepia and monochrome only set chroma and work in place on a plain frame;
// KV_PaddedToPlain* copies a padded frame out first when the pipeline has one. The negative
// works on the raw frame before conversion.
//
// Like the scalers, every stage takes spans and returns 1 when it ran, 0 when it refused a
// geometry or a buffer too small for it (writing nothing). Sizes: w and h even, w a multiple of
// 2, from 16 x 16 up to 1600 x 1200.
#pragma once
#include <span>

#include "imaging/context.h"

namespace kveffects {
constexpr int kReliefGain = 12;
constexpr int kReliefOffset = 116;
constexpr UCHAR kSepiaU = 104;
constexpr UCHAR kSepiaV = 144;
constexpr UCHAR kGrey = 128;
constexpr UCHAR kNegativeReference = 255;
constexpr size_t kMosaicBlock = 16;
}  // namespace kveffects

// Relief: L = 10 Y(x, y) - 2 (Y(x+1, y) + Y(x+2, y) + Y(x, y+1) + Y(x+1, y+1) + Y(x, y+2)),
// Y' = clamp(((12 L + 3 Y) >> 6) + 116) (>> 5 for 1280-wide YUY2); chroma 128.
int KV_ReliefI420(LibBlock* block, std::span<const UCHAR> padded, std::span<UCHAR> destination,
                  ULONG width, ULONG height);
int KV_ReliefYuy2(LibBlock* block, std::span<const UCHAR> padded, std::span<UCHAR> destination,
                  ULONG width, ULONG height);

// Darken (erosion): minimum over 7 columns x 5 lines centred on the site; chroma copied.
int KV_DarkenI420(LibBlock* block, std::span<const UCHAR> padded, std::span<UCHAR> destination,
                  ULONG width, ULONG height);
int KV_DarkenYuy2(LibBlock* block, std::span<const UCHAR> padded, std::span<UCHAR> destination,
                  ULONG width, ULONG height);

// Sketch: E = 2 x the weighted 3 x 3 sum with its low 7 bits cleared, limited to 24..255;
// Y' = 255 - E (231, 127 or 0); chroma 128.
int KV_SketchI420(LibBlock* block, std::span<const UCHAR> padded, std::span<UCHAR> destination,
                  ULONG width, ULONG height);
int KV_SketchYuy2(LibBlock* block, std::span<const UCHAR> padded, std::span<UCHAR> destination,
                  ULONG width, ULONG height);

// Mosaic: luma replaced by the truncating mean of its 16 x 16 block; chroma copied. The I420
// form reads a padded frame; the YUY2 form works in place on the plain frame that the padded
// YUY2 kernel writes with its mosaic flag. Blocks cut by the right or bottom edge (600 and 1200
// lines) take the mean of the samples they have.
int KV_MosaicI420(LibBlock* block, std::span<const UCHAR> padded, std::span<UCHAR> destination,
                  ULONG width, ULONG height);
int KV_MosaicYuy2(LibBlock* block, std::span<UCHAR> frame, ULONG width, ULONG height);

// Sepia (U 104, V 144) and monochrome (chroma 128), in place on a plain frame; luma untouched.
int KV_SepiaI420(LibBlock* block, std::span<UCHAR> frame, ULONG width, ULONG height);
int KV_SepiaYuy2(LibBlock* block, std::span<UCHAR> frame, ULONG width, ULONG height);
int KV_MonoI420(LibBlock* block, std::span<UCHAR> frame, ULONG width, ULONG height);
int KV_MonoYuy2(LibBlock* block, std::span<UCHAR> frame, ULONG width, ULONG height);

// Negative: every sample x of the raw frame (margins included) becomes 255 - x, in place.
int KV_NegativeRaw(LibBlock* block, std::span<UCHAR> raw);

// The image of a padded frame as a plain frame.
int KV_PaddedToPlainI420(LibBlock* block, std::span<const UCHAR> padded, std::span<UCHAR> destination,
                         ULONG width, ULONG height);
int KV_PaddedToPlainYuy2(LibBlock* block, std::span<const UCHAR> padded, std::span<UCHAR> destination,
                         ULONG width, ULONG height);

// Any effect from a padded frame to a plain frame: modes 1, 2, 3, 4, 6 and 8 (sepia, monochrome
// and mosaic copy the frame out first). Mode 5 (a raw-frame effect), 7 and modes above 8 return
// 0 and write nothing.
int KV_EffectI420(LibBlock* block, ULONG mode, std::span<const UCHAR> padded, std::span<UCHAR> destination,
                  ULONG width, ULONG height);
int KV_EffectYuy2(LibBlock* block, ULONG mode, std::span<const UCHAR> padded, std::span<UCHAR> destination,
                  ULONG width, ULONG height);
