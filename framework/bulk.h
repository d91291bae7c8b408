// Bulk and interrupt transfers: transfers a stream owns (a bulk-fed stream's frame reader) and
// transfers that belong to nobody (the minidriver's or a client driver's own bulk reads and
// writes, the interrupt read whose completion raises the device event). A transfer moves its
// length in URBs of at most the pipe's MaximumTransferSize; an IN tail shorter than a packet
// goes through a one-packet bounce buffer so that the device can never write past the caller's
// buffer. Every submitted transfer is on its pipe's `activeTransfers` list until it completes.
#pragma once
#include "framework/cam_stream.h"

// Starts a transfer on pipe `pipeIndex`: with a stream, its transfer record `bulkBufferIndex`;
// without, a record made for this transfer and freed when it ends. A transfer without a stream
// reports its end exactly once through `completion` (success, the URB's failure, or
// STATUS_CANCELLED); `repeat` starts it again each time it succeeds, `signalEvent` raises the
// device event then. Any level up to DISPATCH_LEVEL.
[[nodiscard]] NTSTATUS StartBulkTransfer(CamDevice* device, CamStream* stream, PVOID buffer, ULONG length,
                                         ULONG pipeIndex, BulkCompletionRoutine completion, PVOID completionContext,
                                         BOOLEAN repeat, BOOLEAN signalEvent);
// Cancels every active transfer of a pipe and waits for each; with `hold` they wait on the
// pipe's `heldTransfers` for ResubmitHeldTransfers, otherwise each reports STATUS_CANCELLED.
// PASSIVE_LEVEL.
[[nodiscard]] NTSTATUS CancelPipeTransfers(CamDevice* device, ULONG pipeIndex, BOOLEAN hold);
// Every pipe's transfers, held (around an interface selection) or ended (uninitialisation).
[[nodiscard]] NTSTATUS CancelAllPipeTransfers(CamDevice* device, BOOLEAN hold);
// Starts every held transfer again on the pipe handles now in force.
void ResubmitHeldTransfers(CamDevice* device);

// ---- the bulk-fed stream ----
// Builds the stream's transfer records, each with a raw buffer of rawFrameSize bytes from the
// raw buffer pool (at prepare); frees them and gives the buffers back (at unprepare).
[[nodiscard]] NTSTATUS AllocateBulkTransfers(CamDevice* device, CamStream* stream);
void FreeBulkTransfers(CamDevice* device, CamStream* stream);
// Begins reading the stream's first frame into raw buffer 0; `streaming` = 1 on success.
[[nodiscard]] NTSTATUS StartBulkFrameReader(CamDevice* device, CamStream* stream);
// The same after a recovery has reset the stream's pipes (power's Recover).
[[nodiscard]] NTSTATUS RestartBulkFrameReader(CamDevice* device, CamStream* stream);

// ---- interface entries (framework_interface.h) ----
NTSTATUS BulkTransfer(PVOID deviceContext, ULONG pipeIndex, PVOID buffer, ULONG length,
                      VendorCompletionRoutine completion, PVOID completionContext);
NTSTATUS WaitDeviceEvent(PVOID deviceContext, ULONG pipeIndex, PVOID buffer, ULONG length,
                         VendorCompletionRoutine completion, PVOID completionContext, BOOLEAN repeat);
NTSTATUS CancelBulkTransfer(PVOID deviceContext, ULONG pipeIndex);
