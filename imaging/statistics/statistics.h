// Frame statistics for automatic exposure and white balance, measured on the raw frame (after
// the 2-byte prefix) and written into the gain record, where the exposure and white-balance
// steps read them. One handler per sensor frame size; the library start installs the pair for
// the sensor frame in force (KV_StatisticsFor).
//
// Exposure (measureExposure slot): an 8 x 8 grid of windows from the first image line and
// column (line 2, column 4); per window the blue, green and red sums normalised as the handler
// says into AeWinB/G/R, a window luma into AeWinLuma, their mean into the ops table's
// MeanWindowLuma, and the window means weighted by the metering grid (48 for an AeWeight of 1,
// AeWeight x BacklightComp otherwise) into AeMeanG/B/R on the scale of plain sample means.
// White balance (measureWhiteBalance slot): eight times each colour's mean over the whole
// image area into MeanB/G/R.
//
// All sums are exact over any frame: nothing saturates and the weighted sums are formed in
// 64 bits. The handlers return 1 (0 only without a context or frame).
#pragma once
#include "imaging/context.h"

int KV_AeStats320(LibHandle handle, LibBlock* block, GainRecord* gains, const UCHAR* raw);
int KV_AeStats640(LibHandle handle, LibBlock* block, GainRecord* gains, const UCHAR* raw);
int KV_AeStats800(LibHandle handle, LibBlock* block, GainRecord* gains, const UCHAR* raw);
int KV_AeStats1024(LibHandle handle, LibBlock* block, GainRecord* gains, const UCHAR* raw);
int KV_AeStats1280(LibHandle handle, LibBlock* block, GainRecord* gains, const UCHAR* raw);  // 1280 x SensorHeight
int KV_AeStats1600(LibHandle handle, LibBlock* block, GainRecord* gains, const UCHAR* raw);

int KV_WbStats320(LibHandle handle, LibBlock* block, GainRecord* gains, const UCHAR* raw);
int KV_WbStats640(LibHandle handle, LibBlock* block, GainRecord* gains, const UCHAR* raw);
int KV_WbStats800(LibHandle handle, LibBlock* block, GainRecord* gains, const UCHAR* raw);
int KV_WbStats1024(LibHandle handle, LibBlock* block, GainRecord* gains, const UCHAR* raw);
int KV_WbStats1280(LibHandle handle, LibBlock* block, GainRecord* gains, const UCHAR* raw);  // 1280 x SensorHeight
int KV_WbStats1600(LibHandle handle, LibBlock* block, GainRecord* gains, const UCHAR* raw);

// The exposure and white-balance handlers for a sensor frame size (any height at 1280 wide).
// False, and both left unchanged, for a size without handlers.
bool KV_StatisticsFor(ULONG sensorWidth, ULONG sensorHeight, OpMeasure* exposure, OpMeasure* whiteBalance);
