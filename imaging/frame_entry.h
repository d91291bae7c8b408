// The frame entry: once per assembled raw frame the minidriver hands the library the raw Bayer
// data, the output buffer of the oldest read request and the application's controls; the entry
// mirrors the controls into the config record, applies white-balance gain changes and hands the
// frame to the sensor's frame routine, which ends in its family's pipeline.
#pragma once
#include "imaging/context.h"
#include "imaging/control_block.h"

// out: the output frame, OutWidth x OutHeight in OutFormat (KV_OutputFrameBytes bytes).
// raw: the frame data after the bridge's 4-byte frame header, inside a raw buffer of the size
//      KV_GetBufferSizes names (the pipelines use the rest of that buffer as work space);
//      rawSize the bytes of data (header excluded).
// procamp: PictureControlCount blocks; cameraControl: CameraControlCount; custom:
//      CustomSettingCount (blocks 4, 5, 6 and 8 are written back).
// Returns 1 when `out` holds a frame, 0 when the frame is dropped.
int KV_ProcessFrame(LibHandle handle, LibBlock* block, UCHAR* out, UCHAR* raw, ULONG rawSize,
                    const ControlBlock* procamp, const ControlBlock* cameraControl, ControlBlock* custom,
                    PVOID ignored);

// A copy of the control loops' state after the last frame (all zero before the first); safe to
// call from any thread while frames are being processed. False without a library context.
bool KV_ReadLoopReport(LibHandle handle, LibBlock* block, LoopReport* report);
