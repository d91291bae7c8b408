// The isochronous pipeline: a fixed set of transfers kept in flight on a stream's data pipe
// (and sync pipe), the completion routine, the packet loop that assembles frames into the raw
// buffers of read requests, the 1 ms resubmission, and the stop of the transfers.
//
// A transfer's `pendingCount` counts what still holds the transfer: its IRPs while the bus has
// them, and, from the end of a completion until the resubmission, the pipeline itself (the
// packet loop and the armed restart timer). The watchdog calls a stream idle only when every
// count is 0, so nothing of a transfer can still be running once a stop or reset handshake ends.
#pragma once
#include "framework/cam_stream.h"
#include "platform/io.h"

struct USBD_INTERFACE_INFORMATION;

// Builds transfer record `index` of the stream (at prepare). A shared still stream copies the
// video stream's record and allocates nothing.
[[nodiscard]] NTSTATUS AllocateIsoTransfer(CamDevice* device, CamStream* stream, USBD_INTERFACE_INFORMATION* info,
                             TransferRecord* transfer, ULONG index);
// Submits all transfers of the stream with explicit start frames from the current frame + 10;
// with `rebuild`, first rebuilds every IRP and URB. Sets `streaming` when the last submission
// succeeded. PASSIVE_LEVEL, under deviceLock.
[[nodiscard]] NTSTATUS StartIsoTransfers(CamDevice* device, CamStream* stream, BOOLEAN rebuild);
// Submits one transfer (sync IRP first, then data IRP).
[[nodiscard]] NTSTATUS SubmitIsoTransfer(CamDevice* device, TransferRecord* transfer, ULONG startFrame, BOOLEAN asap);
// Frees a transfer's IRPs, buffer block and URB block (at unprepare). A transfer that the bus
// still holds after a stop that ran out of time is left allocated rather than freed under it.
void FreeIsoTransfer(CamStream* stream, TransferRecord* transfer);
// The packet loop over one completed transfer (the completion routine's work once both URBs
// succeeded): offers every packet to ProcessPacket under the stream's current-request lock,
// appends the reported payload to the current request and hands finished frames to the frame
// thread. Any level up to DISPATCH_LEVEL.
void AssembleTransfer(CamDevice* device, CamStream* owner, TransferRecord* transfer);
// The isochronous branch of StopStreaming: stop handshake with the watchdog, at most 8 s.
// Returns the status of the last abort request. PASSIVE_LEVEL, under deviceLock.
[[nodiscard]] NTSTATUS StopIsoTransfers(CamDevice* device, CamStream* stream);
// True when no transfer of the stream is held by the bus or the pipeline.
bool IsoTransfersIdle(CamDevice* device, CamStream* stream);

// Where the recovery of a stream attaches: the completion routine and the watchdog ask for a
// recovery through this routine (at DISPATCH_LEVEL; it must only queue work). Until one is
// installed a failed stream stays at rest with `errorPending` set.
using RecoveryScheduler = void (*)(CamDevice* device, CamStream* stream);
void SetRecoveryScheduler(RecoveryScheduler scheduler);
void RequestStreamRecovery(CamDevice* device, CamStream* stream);

// Sets the next stack location of a transfer's IRP for one more trip to the bus with `urb`,
// completing to `routine` (bulk transfers use it too).
void PrepareTransferIrp(IRP* irp, PVOID urb, PIO_COMPLETION_ROUTINE routine, PVOID context);

// Helpers shared by the stream code.
CamStream* StreamOfRequest(RequestExtension* ext);
// The still stream fed through `owner`'s pipe, or null. A stream returned is in use until
// EndStillUse; a still stream that is closing is not returned.
CamStream* SharedStillStream(CamDevice* device, CamStream* owner);
// The still stream (stream 1), open and not closing, in use until EndStillUse; or null.
CamStream* BeginStillUse(CamDevice* device);
void EndStillUse(CamDevice* device);
// The still stream's close: waits until no one outside its own requests uses it.
void WaitForStillUsers(CamDevice* device);
