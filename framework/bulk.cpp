// Bulk and interrupt transfers, the bulk-fed stream's frame reader, and the interface entries
// that give other drivers bulk reads and writes and the interrupt read of the device event.
#include "framework/bulk.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "framework/device_event.h"
#include "framework/iso.h"
#include "framework/recovery.h"
#include "framework/stream.h"
#include "framework/stream_util.h"
#include "platform/debug.h"
#include "platform/pool.h"
#include "platform/workitem.h"

namespace {

// The same size is allocated for each record's URB in InitRecord and passed to
// UsbBuildInterruptOrBulkTransferRequest in SubmitChunk, so the two must stay in step.
constexpr USHORT kBulkUrbSize = 72;
// The frame work item makes two attempts to find a waiting read and sleeps this long after each
// miss, so a frame with no reader is counted as dropped after about 10 ms.
constexpr LARGE_INTEGER kReadWait = RelativeMs(5);

// A frame the reader has finished, on its way to a work item.
struct BulkFrameWork {
    WORK_QUEUE_ITEM item;
    CamDevice* device;
    CamStream* stream;
    // The record is still held, with pendingCount 1, when this arrives; BulkFrameWorkRoutine
    // releases it through RestStreamRecord.
    TransferRecord* record;
    NTSTATUS status;  // always 0
};

// A BulkTransfer or WaitDeviceEvent made at DISPATCH_LEVEL, carried out in a work item.
struct DeferredStart {
    WORK_QUEUE_ITEM item;
    CamDevice* device;
    ULONG pipe;
    PVOID buffer;
    ULONG length;
    BulkCompletionRoutine completion;
    PVOID completionContext;
    BOOLEAN repeat;
    // ClientTransfer sets this only for WaitDeviceEvent. A successful end then signals the device
    // event, provided CAM_OPTION_DEVICE_EVENTS is on.
    BOOLEAN signalEvent;
};

_URB_BULK_OR_INTERRUPT_TRANSFER* BulkUrb(TransferRecord* t) {
    // dataUrb is plain pool memory; this views it as the bulk or interrupt member of the URB
    // union.
    return &static_cast<URB*>(t->dataUrb)->UrbBulkOrInterruptTransfer;
}

PipeRecord* PipeOf(CamDevice* device, ULONG index) {
    // Yields null when the device has no pipe records or the index is past their count. Callers
    // then refuse the call or skip the active-list bookkeeping.
    return device->pipeRecords && index < device->pipeRecordCount ? &device->pipeRecords[index] : nullptr;
}

NTSTATUS BulkCompletion(DEVICE_OBJECT*, IRP* irp, PVOID context);

// Nulls each part after freeing it, so a repeated call frees nothing twice. Clearing the signature
// makes StartBulkTransfer refuse a stream record until InitRecord runs again. The data buffer is
// not touched here.
void FreeRecordParts(TransferRecord* t) {
    if (t->dataIrp) IoFreeIrp(t->dataIrp);
    if (t->dataUrb) ExFreePool(t->dataUrb);
    if (t->urbBlock) ExFreePool(t->urbBlock);
    t->dataIrp = nullptr;
    t->dataUrb = nullptr;
    t->urbBlock = nullptr;
    t->bounceSize = 0;
    t->signature = 0;
}

// Only for records that StartBulkTransfer built in pool with placement new: the destructor runs,
// then the memory is returned.
void FreeLooseRecord(TransferRecord* t) {
    FreeRecordParts(t);
    t->~TransferRecord();
    ExFreePool(t);
}

// A record's URB and IRP (its buffer is the caller's, or the stream's raw buffer).
NTSTATUS InitRecord(CamDevice* device, CamStream* stream, TransferRecord* t, ULONG pipeIndex) {
    t->stream = stream;
    t->signature = kTransferSignature;
    t->device = device;
    t->pipeIndex = pipeIndex;
    t->pendingCount.store(0);
    t->syncArea = nullptr;
    t->syncUrb = nullptr;
    t->syncIrp = nullptr;
    t->urbBlock = nullptr;
    t->bounceSize = 0;
    t->cancelFlags = 0;
    InitializeListHead(&t->link);
    KeInitializeEvent(&t->cancelDone, NotificationEvent, FALSE);
    t->dataUrb = ExAllocatePoolWithTag(NonPagedPool, kBulkUrbSize, TAG_WDM);
    if (!t->dataUrb) return STATUS_INSUFFICIENT_RESOURCES;
    std::memset(t->dataUrb, 0, kBulkUrbSize);
    // Uses one stack location when there is no lower device.
    const CCHAR stackSize = device->lowerDevice ? device->lowerDevice->StackSize : 1;
    t->dataIrp = IoAllocateIrp(stackSize, FALSE);
    if (!t->dataIrp) return STATUS_INSUFFICIENT_RESOURCES;
    // The IRP is reused for every chunk, so SubmitChunk prepares it again before each send.
    PrepareTransferIrp(t->dataIrp, t->dataUrb, BulkCompletion, t);
    return STATUS_SUCCESS;
}

// The chunk the next URB moves: an IN tail shorter than a packet is read into the bounce
// buffer (a device may always send a whole packet), and IN chunks are whole packets.
bool ShapeChunk(TransferRecord* t, ULONG m, bool in) {
    // OUT chunks are sent at whatever size the caller asked for.
    if (!in) return true;
    // Example with a 512-byte packet: a 100-byte tail gets a 512-byte bounce buffer and a 512-byte
    // chunk. The bounce buffer is kept and reused while it is large enough.
    if (t->chunkSize < m) {
        if (t->bounceSize < m) {
            if (t->urbBlock) ExFreePool(t->urbBlock);
            t->urbBlock = ExAllocatePoolWithTag(NonPagedPool, m, TAG_WDM);
            t->bounceSize = t->urbBlock ? m : 0;
            if (!t->urbBlock) return false;
        }
        t->bouncing = TRUE;
        // The caller's position is remembered so BulkCompletion can copy the bounced bytes back to
        // it.
        t->savedPosition = t->position;
        t->position = static_cast<UCHAR*>(t->urbBlock);
        t->chunkSize = m;
    }
    // Example: a 1300-byte chunk with a 512-byte packet becomes 1024 bytes, and the rest goes in
    // later chunks.
    t->chunkSize -= t->chunkSize % m;
    return true;
}

// Builds the URB for the current chunk with the pipe handle in force and hands it to the bus.
void SubmitChunk(CamDevice* device, TransferRecord* t) {
    // If the pipe information is missing, the URB is built with a zero handle.
    const USBD_PIPE_INFORMATION* p = PipeInfo(device->interfaceInfo, static_cast<LONG>(t->pipeIndex));
    UsbBuildInterruptOrBulkTransferRequest(static_cast<URB*>(t->dataUrb), kBulkUrbSize, p ? p->PipeHandle : 0,
                                           t->position, nullptr, t->chunkSize, USBD_SHORT_TRANSFER_OK, nullptr);
    // A nonzero count marks the record busy; StartBulkTransfer refuses a stream record while it is
    // set.
    t->pendingCount.store(1);
    PrepareTransferIrp(t->dataIrp, t->dataUrb, BulkCompletion, t);
    // The record sits on the pipe's active list until BulkCompletion unlinks it. ClientTransfer
    // refuses a new transfer while the list is non-empty, and CancelPipeTransfers walks it.
    if (PipeRecord* pipe = PipeOf(device, t->pipeIndex)) {
        AnyLevelSpinLock guard(&pipe->lock);
        InsertTailList(&pipe->activeTransfers, &t->link);
    }
    // The completion may run (and free a record without a stream) before the call returns.
    CamStream* stream = t->stream;
    // For a stream, any return other than STATUS_PENDING, including an immediate success, raises
    // errorPending. A loose transfer is left to its completion.
    if (IofCallDriver(device->lowerDevice, t->dataIrp) != STATUS_PENDING && stream) stream->errorPending.store(1);
}

// Ends a transfer that belongs to no stream: its owner hears how, a repeat starts over.
void EndLooseTransfer(TransferRecord* t, NTSTATUS status) {
    CamDevice* device = t->device;
    // The owner hears the status before the record is freed.
    if (t->completionRoutine) t->completionRoutine(ContextFromDevice(device), t->completionContext, status);
    if (NT_SUCCESS(status)) {
        if (t->signalEvent && (device->options & CAM_OPTION_DEVICE_EVENTS)) SignalDeviceEvent(device);
        // A repeat starts over as a new record with the same buffer, length and pipe. Its start
        // status is not looked at.
        if (t->repeat)
            (void)StartBulkTransfer(device, nullptr, t->startBuffer, t->startLength, t->pipeIndex, t->completionRoutine,
                                    t->completionContext, TRUE, t->signalEvent);
    }
    // The record is gone after this, so callers return at once.
    FreeLooseRecord(t);
}

void BulkFrameWorkRoutine(PVOID parameter);

// A stream's record comes to rest; the last one to rest while a stop waits tells the stopper at
// once. Nothing of the stream is touched after this.
void RestStreamRecord(CamDevice* device, CamStream* stream, TransferRecord* t) {
    t->pendingCount.store(0);
    // Only the completion that finds the stream idle while a stop is pending sets transfersRested.
    if ((stream->flags.load() & kStreamStopPending) && IsoTransfersIdle(device, stream))
        KeSetEvent(&stream->transfersRested, 0, FALSE);
}

// A stream's frame is read whole: a work item takes it to a waiting request. The record stays
// held (pendingCount 1) until that work item is done with it, so no stop or reset finds the
// stream idle while the frame is being delivered.
void QueueBulkFrame(CamDevice* device, CamStream* stream, TransferRecord* t) {
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(BulkFrameWork), TAG_WDM);
    // If this allocation fails, the frame is lost, the record is released and the watchdog flag is
    // raised. No next read is started from here.
    if (!memory) {
        stream->errorPending.store(1);
        t->pendingCount.store(0);
        return;
    }
    auto* w = new (memory) BulkFrameWork{{}, device, stream, t, STATUS_SUCCESS};
    ExInitializeWorkItem(&w->item, BulkFrameWorkRoutine, w);
    // The delayed work queue runs the routine at PASSIVE_LEVEL, where it may sleep and call the
    // client callbacks.
    ExQueueWorkItem(&w->item, DelayedWorkQueue);
}

NTSTATUS BulkCompletion(DEVICE_OBJECT*, IRP* irp, PVOID context) {
    auto* t = static_cast<TransferRecord*>(context);
    CamDevice* device = t->device;
    CamStream* stream = t->stream;
    bool cancelWaits = false;
    // Unlinking and testing bit 0 of cancelFlags happen under the pipe lock that
    // CancelPipeTransfers uses to set the bit. Only one side therefore sees the hand-over.
    if (PipeRecord* pipe = PipeOf(device, t->pipeIndex)) {
        AnyLevelSpinLock guard(&pipe->lock);
        RemoveEntryList(&t->link);
        InitializeListHead(&t->link);
        cancelWaits = t->cancelFlags & 1;
        t->cancelFlags &= ~1;
    }
    if (cancelWaits) {
        // Whatever the URB's fate, the canceller owns the transfer now.
        t->pendingCount.store(0);
        KeSetEvent(&t->cancelDone, 0, FALSE);
        // Every return here is STATUS_MORE_PROCESSING_REQUIRED: the IRP comes from IoAllocateIrp
        // and is reused, so the I/O manager must not complete it further.
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (stream) {
        if (!stream->streaming.load()) stream->errorPending.store(1);
        // A stream that has stopped or is stopping gets no data handling; its record simply comes
        // to rest.
        if (!stream->streaming.load() || (stream->flags.load() & kStreamStopPending)) {
            RestStreamRecord(device, stream, t);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
    }
    _URB_BULK_OR_INTERRUPT_TRANSFER* urb = BulkUrb(t);
    if (!USBD_SUCCESS(urb->Hdr.Status)) {
        // A cancel is recognised either from the URB status or from the IRP status.
        const bool cancelled = urb->Hdr.Status == USBD_STATUS_CANCELED || irp->IoStatus.Status == STATUS_CANCELLED;
        if (stream) {
            if (!cancelled) stream->errorPending.store(1);  // the watchdog asks for a recovery
            RestStreamRecord(device, stream, t);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        t->pendingCount.store(0);
        // When the IRP reports success but the URB failed, the owner is told STATUS_UNSUCCESSFUL.
        const NTSTATUS failed = NT_SUCCESS(irp->IoStatus.Status) ? STATUS_UNSUCCESSFUL : irp->IoStatus.Status;
        EndLooseTransfer(t, cancelled ? STATUS_CANCELLED : failed);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    ULONG n = std::min(urb->TransferBufferLength, t->chunkSize);
    // A short packet ends the transfer even if bytes remain, and counts as a finished transfer.
    const bool shortPacket = n < t->chunkSize;
    // Example: with 100 bytes remaining and a 512-byte packet in the bounce buffer, only 100 bytes
    // are copied to the caller.
    if (t->bouncing) {
        // The tail asked for less than the packet the bounce buffer took: only that much is
        // the caller's.
        n = std::min(n, t->remaining);
        std::memcpy(t->savedPosition, t->urbBlock, n);
        t->position = t->savedPosition;
        t->bouncing = FALSE;
    }
    n = std::min(n, t->remaining);
    t->totalMoved += n;
    t->position += n;
    t->remaining -= n;

    // Example: 3000 bytes, a 1024-byte maximum transfer and a 512-byte packet give chunks of 1024,
    // 1024 and 512 bytes (952 trimmed to whole packets). The last 440 bytes go through a 512-byte
    // bounce.
    if (t->remaining > 0 && !shortPacket) {
        const USBD_PIPE_INFORMATION* p = PipeInfo(device->interfaceInfo, static_cast<LONG>(t->pipeIndex));
        t->chunkSize = std::min(t->chunkSize, t->remaining);
        // The next chunk cannot be sent if the pipe information is gone, the packet size is zero,
        // or the bounce buffer cannot be allocated.
        if (p && p->MaximumPacketSize && ShapeChunk(t, p->MaximumPacketSize, USB_ENDPOINT_DIRECTION_IN(p->EndpointAddress))) {
            SubmitChunk(device, t);
            return STATUS_MORE_PROCESSING_REQUIRED;
        }
        t->pendingCount.store(0);
        if (stream) {
            stream->errorPending.store(1);
        } else {
            EndLooseTransfer(t, STATUS_INSUFFICIENT_RESOURCES);
        }
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // The whole frame, or whatever arrived before a short packet, goes to a work item.
    // pendingCount stays at 1 until that work item finishes.
    if (stream) {
        QueueBulkFrame(device, stream, t);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    t->pendingCount.store(0);
    EndLooseTransfer(t, STATUS_SUCCESS);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS StartStreamRead(CamDevice* device, CamStream* stream) {
    // Two records and their buffers alternate. The index picks both the buffer here and the record
    // in StartBulkTransfer, so they always match.
    const ULONG i = stream->bulkBufferIndex & 1;
    // There is no completion routine and no repeat, because BulkFrameWorkRoutine starts the next
    // read itself.
    return StartBulkTransfer(device, stream, stream->transfers[i].dataArea, stream->rawFrameSize,
                             static_cast<ULONG>(stream->dataPipeIndex), nullptr, nullptr, FALSE, FALSE);
}

void BulkFrameWorkRoutine(PVOID parameter) {
    auto* w = static_cast<BulkFrameWork*>(parameter);
    CamDevice* device = w->device;
    CamStream* stream = w->stream;
    TransferRecord* t = w->record;
    // The work item is freed first; only the local copies are used after this.
    w->~BulkFrameWork();
    ExFreePool(w);

    const DeviceCallbacksExtended& cb = device->callbacks.extended;
    PVOID context = ContextFromDevice(device);
    RequestExtension* r = nullptr;
    for (int attempt = 0; attempt < 2 && !r; ++attempt) {
        if (LIST_ENTRY* e = ExInterlockedRemoveHeadList(&stream->pendingReads, &stream->pendingReadsLock)) {
            r = CONTAINING_RECORD(e, RequestExtension, link);
        } else {
            LARGE_INTEGER wait = kReadWait;
            KeDelayExecutionThread(KernelMode, FALSE, &wait);
        }
    }
    // totalMoved counts bytes from the start of this frame, since StartBulkTransfer zeroes it.
    const ULONG read = t->totalMoved;
    if (r) {
        KSSTREAM_HEADER* header = HeaderOf(r->request);
        // frameLength starts at the request's raw buffer size, and NewFrame may change it.
        r->frameLength = r->rawBufferSize;
        if (cb.NewFrame) cb.NewFrame(context, FrameContextOf(r), stream->streamNumber, &r->frameLength);
        header->OptionsFlags = 0;
        NTSTATUS status = STATUS_SUCCESS;
        ULONG bytes = read;
        if (!stream->rawDelivery) {
            // ProcessRawFrame converts from the record's buffer into the request's data. It is
            // given the byte count read, and it writes the count it produced into bytes.
            if (cb.ProcessRawFrame)
                status = cb.ProcessRawFrame(device->lowerDevice, context, FrameContextOf(r), header->Data,
                                            header->FrameExtent, t->dataArea, r->rawBufferSize, 0, &bytes, read,
                                            stream->streamNumber);
        } else {
            // The reader has its own buffers: a raw delivery gets the frame copied over.
            bytes = header->Data ? std::min(read, header->FrameExtent) : 0;
            if (bytes) std::memcpy(header->Data, t->dataArea, bytes);
        }
        // Whatever the path, the request is never completed with more than its FrameExtent.
        CompleteReadRequest(stream, r, status, std::min(bytes, header->FrameExtent));
    } else {
        stream->droppedFrames.fetch_add(1);
        // With no request waiting, ProcessRawFrame is still called, with every pointer null and
        // every size zero.
        if (!stream->rawDelivery && cb.ProcessRawFrame)
            (void)cb.ProcessRawFrame(device->lowerDevice, context, nullptr, nullptr, 0, nullptr, 0, 0, nullptr, 0, 0);
    }
    // The next read starts only while the stream runs with no stop, reset or error pending.
    if (stream->streaming.load() && !(stream->flags.load() & (kStreamStopPending | kStreamResetPending)) &&
        !stream->errorPending.load()) {
        // Flipping the index makes the new read take the other record, since this one is still
        // held.
        stream->bulkBufferIndex ^= 1;
        if (!NT_SUCCESS(StartStreamRead(device, stream))) stream->errorPending.store(1);
    }
    // The record is released only after the next read has been started.
    RestStreamRecord(device, stream, t);
}

void DeferredStartRoutine(PVOID parameter) {
    auto* d = static_cast<DeferredStart*>(parameter);
    // Runs at PASSIVE_LEVEL, the level where ClientTransfer starts a transfer directly.
    const NTSTATUS status = StartBulkTransfer(d->device, nullptr, d->buffer, d->length, d->pipe, d->completion,
                                              d->completionContext, d->repeat, d->signalEvent);
    // The caller was told STATUS_PENDING; a start that failed still owes it an answer.
    if (!NT_SUCCESS(status) && d->completion) d->completion(ContextFromDevice(d->device), d->completionContext, status);
    d->~DeferredStart();
    ExFreePool(d);
}

// The checks and the start shared by BulkTransfer and WaitDeviceEvent.
NTSTATUS ClientTransfer(PVOID deviceContext, ULONG pipeIndex, PVOID buffer, ULONG length,
                        VendorCompletionRoutine completion, PVOID completionContext, BOOLEAN repeat, bool interrupt) {
    CamDevice* device = DeviceFromContext(deviceContext);
    // A device that was surprise-removed refuses new transfers with STATUS_FILE_CLOSED.
    if (device->surpriseRemoved.load()) return STATUS_FILE_CLOSED;
    PipeRecord* pipe = PipeOf(device, pipeIndex);
    const USBD_PIPE_INFORMATION* info = PipeInfo(device->interfaceInfo, static_cast<LONG>(pipeIndex));
    if (!pipe || !info || !buffer) return STATUS_INVALID_PARAMETER;
    // WaitDeviceEvent needs an interrupt pipe and BulkTransfer needs a bulk pipe.
    if (info->PipeType != (interrupt ? UsbdPipeTypeInterrupt : UsbdPipeTypeBulk)) return STATUS_INVALID_PARAMETER;
    // An interrupt read must be able to hold at least one whole packet.
    if (interrupt && length < info->MaximumPacketSize) return STATUS_INVALID_PARAMETER;
    {
        AnyLevelSpinLock guard(&pipe->lock);
        // Only one client transfer may be active on a pipe at a time.
        if (!IsListEmpty(&pipe->activeTransfers)) return STATUS_INVALID_PARAMETER;
    }
    // At DISPATCH_LEVEL or above, the start moves to a work item and the caller gets
    // STATUS_PENDING. A later failure then reaches the caller only through its completion routine.
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        return StartBulkTransfer(device, nullptr, buffer, length, pipeIndex, completion, completionContext, repeat,
                                 interrupt);
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(DeferredStart), TAG_WDM);
    if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
    auto* d = new (memory)
        DeferredStart{{}, device, pipeIndex, buffer, length, completion, completionContext, repeat, interrupt};
    ExInitializeWorkItem(&d->item, DeferredStartRoutine, d);
    ExQueueWorkItem(&d->item, DelayedWorkQueue);
    return STATUS_PENDING;
}

}  // namespace

NTSTATUS StartBulkTransfer(CamDevice* device, CamStream* stream, PVOID buffer, ULONG length, ULONG pipeIndex,
                           BulkCompletionRoutine completion, PVOID completionContext, BOOLEAN repeat,
                           BOOLEAN signalEvent) {
    const USBD_PIPE_INFORMATION* p = PipeInfo(device->interfaceInfo, static_cast<LONG>(pipeIndex));
    if (!p || p->MaximumPacketSize == 0 || !buffer || !PipeOf(device, pipeIndex)) return STATUS_INVALID_PARAMETER;
    if (device->started.load() == 0) return STATUS_DEVICE_NOT_CONNECTED;
    const ULONG m = p->MaximumPacketSize;
    // When the pipe reports no maximum transfer size, the first chunk is the whole length, cut
    // only to whole packets for IN.
    const ULONG x = p->MaximumTransferSize ? p->MaximumTransferSize : length;
    const bool in = USB_ENDPOINT_DIRECTION_IN(p->EndpointAddress);

    TransferRecord* t = nullptr;
    bool made = false;
    if (stream) {
        t = &stream->transfers[stream->bulkBufferIndex & 1];
        // A stream record must have been set up by InitRecord and must not be busy.
        if (t->signature != kTransferSignature || t->pendingCount.load() != 0) return STATUS_UNSUCCESSFUL;
    } else {
        // A loose record is zeroed and built in pool. From here the completion path owns it, and
        // EndLooseTransfer frees it.
        void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(TransferRecord), TAG_WDM);
        if (!memory) return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(memory, 0, sizeof(TransferRecord));
        t = new (memory) TransferRecord{};
        made = true;
        if (!NT_SUCCESS(InitRecord(device, nullptr, t, pipeIndex))) {
            FreeLooseRecord(t);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
    }
    t->bouncing = FALSE;
    t->totalMoved = 0;
    t->completionRoutine = completion;
    t->completionContext = completionContext;
    t->repeat = repeat;
    t->signalEvent = signalEvent;
    t->remaining = t->chunkSize = length;
    t->pipeIndex = pipeIndex;
    // The start buffer and length are kept so that a repeat or ResubmitHeldTransfers can restart
    // the same transfer.
    t->position = t->savedPosition = t->startBuffer = static_cast<UCHAR*>(buffer);
    t->startLength = length;
    if (length > x) t->chunkSize = x;
    // A stream record that fails here stays with its stream; only a record made by this call is
    // freed.
    if (!ShapeChunk(t, m, in)) {
        if (made) FreeLooseRecord(t);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    SubmitChunk(device, t);
    // Success means only that the first chunk was submitted; the outcome comes through the
    // completion.
    return STATUS_SUCCESS;
}

NTSTATUS CancelPipeTransfers(CamDevice* device, ULONG pipeIndex, BOOLEAN hold) {
    // The call waits on events, so it is refused at DISPATCH_LEVEL and above.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_INVALID_PARAMETER;
    PipeRecord* pipe = PipeOf(device, pipeIndex);
    if (!pipe) return STATUS_INVALID_PARAMETER;
    NTSTATUS result = STATUS_SUCCESS;
    for (;;) {
        TransferRecord* t = nullptr;
        {
            SpinLockGuard guard(&pipe->lock);
            if (IsListEmpty(&pipe->activeTransfers)) break;
            // Each round takes whatever record is at the head of the active list, until the list
            // is empty.
            t = CONTAINING_RECORD(pipe->activeTransfers.Flink, TransferRecord, link);
            if (!t->stream) {
                // For a loose record, the event is re-armed and bit 0 set under the lock, so that
                // BulkCompletion hands the record here instead of ending it.
                KeInitializeEvent(&t->cancelDone, NotificationEvent, FALSE);
                t->cancelFlags |= 1;
            }
        }
        // A stream record is not cancelled directly. Its stream's pipes are reset, and the call
        // waits for the reset handshake to finish.
        if (CamStream* stream = t->stream) {
            result = ResetStreamPipes(device, stream, device->interfaceInfo, TRUE);
            if (!NT_SUCCESS(result)) return result;
            result = WaitForResetHandshake(stream);
            if (!NT_SUCCESS(result)) return STATUS_TIMEOUT;
            if (hold) {
                SpinLockGuard guard(&pipe->lock);
                InsertTailList(&pipe->heldTransfers, &t->link);
            }
            continue;
        }
        // After the cancel, the wait ends when BulkCompletion sets cancelDone without freeing the
        // record.
        IoCancelIrp(t->dataIrp);
        KeWaitForSingleObject(&t->cancelDone, Executive, KernelMode, FALSE, nullptr);
        // With hold, the record is kept, without telling its owner, for ResubmitHeldTransfers.
        if (hold) {
            SpinLockGuard guard(&pipe->lock);
            InsertTailList(&pipe->heldTransfers, &t->link);
            continue;
        }
        // Without hold, the owner is told STATUS_CANCELLED and the record is freed.
        if (t->completionRoutine) t->completionRoutine(ContextFromDevice(device), t->completionContext, STATUS_CANCELLED);
        FreeLooseRecord(t);
    }
    return result;
}

NTSTATUS CancelAllPipeTransfers(CamDevice* device, BOOLEAN hold) {
    NTSTATUS result = STATUS_SUCCESS;
    // Every pipe is tried even after a failure, and the last failing status is returned.
    for (ULONG j = 0; device->pipeRecords && j < device->pipeRecordCount; ++j) {
        const NTSTATUS status = CancelPipeTransfers(device, j, hold);
        if (!NT_SUCCESS(status)) result = status;
    }
    return result;
}

void ResubmitHeldTransfers(CamDevice* device) {
    for (ULONG j = 0; device->pipeRecords && j < device->pipeRecordCount; ++j) {
        PipeRecord& pipe = device->pipeRecords[j];
        for (;;) {
            TransferRecord* t = nullptr;
            {
                SpinLockGuard guard(&pipe.lock);
                if (IsListEmpty(&pipe.heldTransfers)) break;
                t = CONTAINING_RECORD(RemoveHeadList(&pipe.heldTransfers), TransferRecord, link);
                InitializeListHead(&t->link);
            }
            // A stream record is not freed; reading restarts only if the stream is still
            // streaming.
            if (CamStream* stream = t->stream) {
                if (stream->streaming.load() && !NT_SUCCESS(StartStreamRead(device, stream)))
                    stream->errorPending.store(1);
                continue;
            }
            // A loose record is started again as a new record from its saved parameters. The old
            // one is freed whether or not the restart works.
            const NTSTATUS status = StartBulkTransfer(device, nullptr, t->startBuffer, t->startLength, t->pipeIndex,
                                                      t->completionRoutine, t->completionContext, t->repeat,
                                                      t->signalEvent);
            // A transfer that cannot go back ends here, and its owner is told.
            if (!NT_SUCCESS(status) && t->completionRoutine)
                t->completionRoutine(ContextFromDevice(device), t->completionContext, status);
            FreeLooseRecord(t);
        }
    }
}

// ---- the bulk-fed stream ----------------------------------------------------------------------

NTSTATUS AllocateBulkTransfers(CamDevice* device, CamStream* stream) {
    const ULONG count = TransfersOf(device);
    for (ULONG i = 0; i < count; ++i) {
        TransferRecord* t = &stream->transfers[i];
        // Each record gets its own raw buffer of one whole frame.
        t->dataArea = GetRawBuffer(device, stream->rawFrameSize);
        t->bufferSize = t->dataArea ? stream->rawFrameSize : 0;
        NTSTATUS status = t->dataArea ? InitRecord(device, stream, t, static_cast<ULONG>(stream->dataPipeIndex))
                                      : STATUS_INSUFFICIENT_RESOURCES;
        // Any failure releases the records already set up and returns that status.
        if (!NT_SUCCESS(status)) {
            FreeBulkTransfers(device, stream);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

void FreeBulkTransfers(CamDevice* device, CamStream* stream) {
    for (TransferRecord& t : stream->transfers) {
        // Records that do not belong to this stream, including ones already freed, are skipped.
        if (t.stream != stream) continue;
        if (t.pendingCount.load() != 0) {
            // Only after a stop that ran out of time: the bus may still write into the buffer.
            DbgPrint("FreeBulkTransfers: transfer still held, left allocated\n");
            continue;
        }
        FreeRecordParts(&t);
        if (t.dataArea) PutRawBuffer(device, t.dataArea);
        t.dataArea = nullptr;
        t.bufferSize = 0;
        // Clearing the stream makes a second call skip this record.
        t.stream = nullptr;
    }
}

NTSTATUS StartBulkFrameReader(CamDevice* device, CamStream* stream) {
    // Reading always begins with buffer 0.
    stream->bulkBufferIndex = 0;
    // Completions of the first read belong to a running stream.
    const LONG was = stream->streaming.exchange(1);
    const NTSTATUS status = StartStreamRead(device, stream);
    if (!NT_SUCCESS(status)) stream->streaming.store(was);
    return status;
}

NTSTATUS RestartBulkFrameReader(CamDevice* device, CamStream* stream) {
    // Only a prepared stream fed by a bulk pipe can be restarted.
    if (stream->pipeKind != kPipeKindBulk || !stream->prepared) return STATUS_INVALID_PARAMETER;
    return StartBulkFrameReader(device, stream);
}

// ---- interface entries ------------------------------------------------------------------------

NTSTATUS BulkTransfer(PVOID deviceContext, ULONG pipeIndex, PVOID buffer, ULONG length,
                      VendorCompletionRoutine completion, PVOID completionContext) {
    // A single transfer without repeat, on a bulk pipe.
    return ClientTransfer(deviceContext, pipeIndex, buffer, length, completion, completionContext, FALSE, false);
}

NTSTATUS WaitDeviceEvent(PVOID deviceContext, ULONG pipeIndex, PVOID buffer, ULONG length,
                         VendorCompletionRoutine completion, PVOID completionContext, BOOLEAN repeat) {
    // An interrupt read whose success signals the device event, repeating if asked.
    return ClientTransfer(deviceContext, pipeIndex, buffer, length, completion, completionContext, repeat, true);
}

NTSTATUS CancelBulkTransfer(PVOID deviceContext, ULONG pipeIndex) {
    CamDevice* device = DeviceFromContext(deviceContext);
    PipeRecord* pipe = PipeOf(device, pipeIndex);
    const USBD_PIPE_INFORMATION* info = PipeInfo(device->interfaceInfo, static_cast<LONG>(pipeIndex));
    if (!pipe || !info) return STATUS_INVALID_PARAMETER;
    {
        AnyLevelSpinLock guard(&pipe->lock);
        // With nothing active on the pipe, the call succeeds at any IRQL.
        if (IsListEmpty(&pipe->activeTransfers)) return STATUS_SUCCESS;
    }
    // Control and isochronous pipes are refused, and so is any call at DISPATCH_LEVEL or above,
    // because cancelling waits.
    if (info->PipeType < UsbdPipeTypeBulk || KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_INVALID_PARAMETER;
    // Without hold, each loose transfer's owner is told STATUS_CANCELLED.
    return CancelPipeTransfers(device, pipeIndex, FALSE);
}
