// The six pipeline routines, one per sensor family: each turns the pre-processed raw frame into
// the frame the application asked for, by output format, width, picture effect, zoom and
// orientation, with the conversion kernels, the scalers and the effects. The sensor's frame
// routine calls its family's routine as its last step.
//
// Every routine takes the saturation level (0..10, loaded beforehand), the sharpness level, the
// raw frame and the output buffer as spans with their true capacities (the raw buffer is also a
// work buffer and may be overwritten), and the orientation code (2 and 3 select the bottom-up
// kernels where the family flips in the library). It returns 1 when the output holds a frame and
// 0 when the frame is dropped: an output size or effect the family does not make, or a frame the
// buffers cannot hold.
#pragma once
#include <span>

#include "imaging/context.h"
#include "imaging/scale/scale.h"

using PipelineRoutine = int (*)(LibHandle handle, LibBlock* block, LONG saturation, LONG sharpness,
                                std::span<UCHAR> raw, std::span<UCHAR> out, LONG orientation);

int KV_PipelineOV9650(LibHandle handle, LibBlock* block, LONG saturation, LONG sharpness,
                      std::span<UCHAR> raw, std::span<UCHAR> out, LONG orientation);
int KV_PipelineVga(LibHandle handle, LibBlock* block, LONG saturation, LONG sharpness,
                   std::span<UCHAR> raw, std::span<UCHAR> out, LONG orientation);
int KV_PipelineOV7660(LibHandle handle, LibBlock* block, LONG saturation, LONG sharpness,
                      std::span<UCHAR> raw, std::span<UCHAR> out, LONG orientation);
int KV_PipelineS5K4AA(LibHandle handle, LibBlock* block, LONG saturation, LONG sharpness,
                      std::span<UCHAR> raw, std::span<UCHAR> out, LONG orientation);
int KV_PipelineS5K4B1(LibHandle handle, LibBlock* block, LONG saturation, LONG sharpness,
                      std::span<UCHAR> raw, std::span<UCHAR> out, LONG orientation);
// The PO1030's full-speed composition from its 320 x 240 sensor frame (its frame routine and
// this pipeline together form the processFrameAlt slot).
int KV_PipelinePO1030(LibHandle handle, LibBlock* block, LONG saturation, LONG sharpness,
                      std::span<UCHAR> raw, std::span<UCHAR> out, LONG orientation);

// Bytes of one output frame of OutFormat 0 (RGB24), 1 (I420) or 3 (YUY2); 0 for any other.
size_t KV_OutputFrameBytes(ULONG outFormat, ULONG width, ULONG height);

// Largest Zoom the pipelines apply: the window keeps at least a quarter of each side.
constexpr ULONG KV_MaxZoom = 767;

// The digital-zoom window of an outWidth x outHeight frame: the margins d_x = (w x zoom) >> 11 and
// d_y = (h x zoom) >> 11 keep the picture's shape, x0 = max(0, d_x - panX x d_x / 320),
// y0 = max(0, d_y - tiltY x d_y / 240), size (w - 2 d_x) x (h - 2 d_y). Zoom is held at
// KV_MaxZoom.
CropWindow KV_PipelineZoomWindow(ULONG outWidth, ULONG outHeight, ULONG zoom, ULONG panX, ULONG tiltY);
