// Streams between open and close: the life steps, read requests and their completion, the
// stream states and the master clock, the stream properties, cancellation and time-outs, and
// the raw frame buffer pool.
//
// Threading: the life steps run at PASSIVE_LEVEL and take the device's `deviceLock` themselves
// for their whole duration (ReleaseStream releases it before its final wait), so a caller must
// not hold it. HandleDataRequest and HandleControlRequest run at PASSIVE_LEVEL; CancelRequest
// may be called at DISPATCH_LEVEL.
#pragma once
#include "framework/cam_stream.h"

// ---- life steps (open: InitStream, PrepareStream; close: StopStreaming if streaming,
// UnprepareStream if prepared, ReleaseStream) ----

// Records the open format and the device and resets the stream's queues and flags. Fails with
// STATUS_DEVICE_DATA_ERROR when the stream number is already open (`openCount` not 0). The
// caller has set `streamNumber`, `sharedStill` and `rawDelivery` before.
[[nodiscard]] NTSTATUS InitStream(CamDevice* device, CamStream* stream, KSDATAFORMAT* openFormat);
// Allocates bandwidth (AllocateBandwidth, StartCapture), picks the pipe, starts the frame thread,
// builds the transfers and arms the watchdog. A bulk-fed stream is refused with
// STATUS_NOT_SUPPORTED before anything is allocated.
[[nodiscard]] NTSTATUS PrepareStream(CamDevice* device, CamStream* stream);
// Resets the stream's pipes and starts its isochronous transfers.
[[nodiscard]] NTSTATUS StartStreaming(CamDevice* device, CamStream* stream);
// Runs the stop handshake (at most 8 s of platform time). Success for a stream not streaming.
[[nodiscard]] NTSTATUS StopStreaming(CamDevice* device, CamStream* stream);
// Stops the watchdog, StopCapture and FreeBandwidth, frees the transfers, stops the frame thread.
[[nodiscard]] NTSTATUS UnprepareStream(CamDevice* device, CamStream* stream);
// Ends the open: `openCount` - 1, every queued read completed with STATUS_CANCELLED; then
// waits (outside `deviceLock`) until no recovery of the stream is pending or running.
[[nodiscard]] NTSTATUS ReleaseStream(CamDevice* device, CamStream* stream);
// Ends a stream's pending recovery (recoveryCount back by one) and wakes a ReleaseStream that
// waits for it. The recovery's last touch of the stream; any level up to DISPATCH_LEVEL.
void EndRecovery(CamDevice* device, ULONG streamNumber);

// ---- requests ----

// SRB_READ_DATA (and the other data commands): completes the request or leaves it pending in
// `pendingReads`. Write requests are refused with STATUS_NOT_IMPLEMENTED.
void HandleDataRequest(HW_STREAM_REQUEST_BLOCK* request);
// SRB_GET_STREAM_STATE, SRB_SET_STREAM_STATE, SRB_GET_STREAM_PROPERTY, SRB_INDICATE_MASTER_CLOCK;
// anything else STATUS_NOT_IMPLEMENTED. Always completes the request.
void HandleControlRequest(HW_STREAM_REQUEST_BLOCK* request);

// Gives a read request its raw buffer and appends it to `pendingReads`.
[[nodiscard]] NTSTATUS QueueReadRequest(CamDevice* device, CamStream* stream, RequestExtension* ext);
// Fills the stream header (bytes, presentation time, duration, flags, frame information) and
// completes the request.
void CompleteReadRequest(CamStream* stream, RequestExtension* ext, NTSTATUS status, ULONG bytes);

// The registration record's HwCancelPacket and HwRequestTimeoutHandler.
void CancelRequest(HW_STREAM_REQUEST_BLOCK* request);
void RequestTimeout(HW_STREAM_REQUEST_BLOCK* request);

// ---- raw frame buffer pool (guarded by the device's `rawBufferLock`) ----
UCHAR* GetRawBuffer(CamDevice* device, ULONG size);
void PutRawBuffer(CamDevice* device, UCHAR* buffer);
// Frees every free node and empties the list (device uninitialisation).
void FreeRawBufferPool(CamDevice* device);
