// Fixed-geometry scaling stages of the pipelines: the Bayer-preserving half-scale, the half-size
// demosaic, 2:1 downscalers, the bilinear up- and downscalers for the standard size pairs, the
// 4-to-5 enlargement, crop-and-scale for digital zoom, and the luma sharpener for upscaled
// frames.
//
// Every stage takes the library block, its source and destination as spans (pointer and the
// bytes the caller owns) and its geometry; it returns 1 when it ran and 0 when it refused:
// a geometry it does not serve, a window outside the source, or a buffer smaller than the
// geometry needs. A refused stage writes nothing. Stages that need no context accept a null
// block. No stage allocates; divisions happen only while position maps are built, before the
// loops.
#pragma once
#include <span>

#include "imaging/context.h"
#include "imaging/scale/frame_layout.h"

using ConstBytes = std::span<const UCHAR>;
using Bytes = std::span<UCHAR>;

// Raw (2w + 8) x (2h + 4) to raw (w + 8) x (h + 4), Bayer phase kept. w and h even, w up to 800.
int KV_BayerHalf(LibBlock* block, ConstBytes source, Bytes destination, ULONG width, ULONG height);

// Raw (2w + 8) x (2h + 4) to half-size RGB w x h, one site per 2 x 2 Bayer block. Selected by
// CpuType like the conversion kernels (0 SSE2, 1 AVX2 or SSE2 without it, 2 portable); any other
// CpuType does nothing and returns 1. All variants give the same bytes.
int KV_HalfDemosaic(LibBlock* block, ConstBytes source, Bytes destination, ULONG width, ULONG height);

// 2w x 2h to w x h (w, h the output size, even), truncating 2 x 2 means.
int KV_Down2I420(LibBlock* block, ConstBytes source, Bytes destination, ULONG width, ULONG height);
int KV_Down2Yuy2(LibBlock* block, ConstBytes source, Bytes destination, ULONG width, ULONG height);

// 320 x 240 to 352 x 288, bilinear with one factor (287/239) for both directions.
int KV_Up352I420(LibBlock* block, ConstBytes source, Bytes destination);
int KV_Up352Yuy2(LibBlock* block, ConstBytes source, Bytes destination);

// YUY2 640 x 480 to 1280 x outHeight (1024 or 960), lines through the context's
// ScaleIndex/ScaleFrac (built by KV_BuildScaleMaps at table preparation).
int KV_Up1280Yuy2(LibBlock* block, ConstBytes source, Bytes destination, ULONG outHeight);

// YUY2 1280 x 960 to 1600 x 1200, separable 4-to-5 enlargement.
int KV_Up1600Yuy2(LibBlock* block, ConstBytes source, Bytes destination);

// 160 x 120 to 176 x 144 with one factor for both directions (the PO1030 full-speed path).
int KV_ScalePO1030I420(LibBlock* block, ConstBytes source, Bytes destination);
int KV_ScalePO1030Yuy2(LibBlock* block, ConstBytes source, Bytes destination);

// A window of a frame.
struct CropWindow {
    ULONG x0, y0, width, height;
};

// Window of a sourceWidth x sourceHeight frame to outWidth x outHeight, bilinear with both end
// points mapped to end points. The window must lie inside the source and be at least 2 x 2;
// sizes even, at least 4 x 4 and at most 1600 x 1200.
int KV_CropScaleI420(LibBlock* block, ConstBytes source, ULONG sourceWidth, ULONG sourceHeight,
                     const CropWindow& window, Bytes destination, ULONG outWidth, ULONG outHeight);
int KV_CropScaleYuy2(LibBlock* block, ConstBytes source, ULONG sourceWidth, ULONG sourceHeight,
                     const CropWindow& window, Bytes destination, ULONG outWidth, ULONG outHeight);

// Digital-zoom window of an outWidth x outHeight frame: d = (outWidth x zoom) >> 11,
// x0 = max(0, d - panX x d / 320), y0 = max(0, d - tiltY x d / 240), size (outWidth - 2d) x
// (outHeight - 2d). A zoom so large that the window would have fewer than two lines or columns
// is held at the largest zoom that leaves two.
CropWindow KV_ZoomWindow(ULONG outWidth, ULONG outHeight, ULONG zoom, ULONG panX, ULONG tiltY);

// In-place luma sharpening of a w x h frame (the conversion kernels' 4 x 4 high-pass with the
// sharpening threshold T_s and strength S = sharpness), the frame padded by replicating its
// edge samples. Needs the context (work rows, CpuType); w up to 1600. CpuType outside 0..2 does
// nothing and returns 1.
int KV_SharpenI420(LibBlock* block, Bytes frame, ULONG width, ULONG height, LONG sharpness);
int KV_SharpenYuy2(LibBlock* block, Bytes frame, ULONG width, ULONG height, LONG sharpness);

// Part of the table preparation: the line maps of the 640 x 480 to 1280 x 1024 / 1280 x 960
// upscaler and the 800-wide column map, in ScaleIndex (quotient) and ScaleFrac (remainder).
void KV_BuildScaleMaps(LibContext* context, ULONG outWidth, ULONG outHeight);
