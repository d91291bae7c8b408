// Isochronous pipeline: transfer records, submission, completion, the packet loop that
// assembles frames, the 1 ms resubmission and the stop of the transfers.
#include "framework/iso.h"

#include <algorithm>
#include <cstring>

#include "framework/frame_thread.h"
#include "framework/stream_util.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/io.h"
#include "platform/pool.h"
#include "platform/usb/usb.h"

namespace {

std::atomic<RecoveryScheduler> g_recoveryScheduler{nullptr};

constexpr LARGE_INTEGER kRestartDelay = RelativeUs(1000);
constexpr LARGE_INTEGER kStopLimit = RelativeMs(8000);
constexpr ULONG kStartFrameLead = 10;

_URB_ISOCH_TRANSFER* IsoUrb(PVOID urb) { return &static_cast<URB*>(urb)->UrbIsochronousTransfer; }

bool HasSyncPipe(const TransferRecord* t) { return t->syncIrp != NoIrp(); }

// Packet slot size the transfer's buffer block was built for.
ULONG SlotSize(const CamDevice* device, const TransferRecord* t) {
    const ULONG n = PacketsOf(device);
    return n ? t->bufferSize / n - 1 : 0;
}

NTSTATUS IsoCompletion(DEVICE_OBJECT* deviceObject, IRP* irp, PVOID context);
void RestartDpc(KDPC* dpc, PVOID context, PVOID arg1, PVOID arg2);

// Sets the next stack location of a transfer's IRP for one more trip to the bus. The IRP is
// reused as the bus handed it back: completion has already returned it to its first location.
void PrepareIrp(IRP* irp, PVOID urb, TransferRecord* transfer) { PrepareTransferIrp(irp, urb, IsoCompletion, transfer); }

// Builds an isochronous IN URB of `packets` packets of `packetSize` bytes over `area`.
void BuildIsoUrb(PVOID urbMemory, ULONG packets, USBD_PIPE_HANDLE pipe, UCHAR* area, ULONG packetSize) {
    const ULONG length = IsoUrbSize(packets);
    std::memset(urbMemory, 0, length);
    _URB_ISOCH_TRANSFER* urb = IsoUrb(urbMemory);
    urb->Hdr.Length = static_cast<USHORT>(length);
    urb->Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->PipeHandle = pipe;
    urb->TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    urb->NumberOfPackets = packets;
    for (ULONG i = 0; i < packets; ++i) urb->IsoPacket[i].Offset = i * packetSize;
    urb->TransferBuffer = area;
    urb->TransferBufferMDL = nullptr;
    urb->TransferBufferLength = packetSize * packets;
}

// Re-prepares both IRPs and rebuilds both URBs of a transfer with the pipe handles in force now.
// The data URB keeps the slot size its buffer was built for, so a later alternate setting with
// a larger packet can never make the bus write past the buffer block.
void RebuildTransfer(CamDevice* device, CamStream* stream, TransferRecord* t) {
    const ULONG n = PacketsOf(device);
    if (HasSyncPipe(t)) {
        const USBD_PIPE_INFORMATION* sync = PipeInfo(device->interfaceInfo, stream->syncPipeIndex);
        PrepareIrp(t->syncIrp, t->syncUrb, t);
        BuildIsoUrb(t->syncUrb, n, sync ? sync->PipeHandle : 0, t->syncArea, 1);
        std::memset(t->syncArea, 0, n);
    }
    const USBD_PIPE_INFORMATION* data = PipeInfo(device->interfaceInfo, stream->dataPipeIndex);
    PrepareIrp(t->dataIrp, t->dataUrb, t);
    BuildIsoUrb(t->dataUrb, n, data ? data->PipeHandle : 0, t->dataArea, SlotSize(device, t));
}

// Copies what a shared still stream keeps of the video stream's record: its buffers and IRPs
// are the video stream's, never submitted or freed by the still stream.
void CopyTransferRecord(TransferRecord* to, const TransferRecord* from) {
    to->signature = from->signature;
    to->pendingCount.store(0);
    to->packetFlags = 0;
    to->validDataOffset = 0;
    to->frameStart = 0;
    to->bufferSize = from->bufferSize;
    to->dataArea = from->dataArea;
    to->syncArea = from->syncArea;
    to->syncUrb = from->syncUrb;
    to->dataUrb = from->dataUrb;
    to->syncIrp = from->syncIrp;
    to->dataIrp = from->dataIrp;
    to->urbBlock = from->urbBlock;
    to->device = from->device;
}

// ---- The packet loop --------------------------------------------------------------------

// Appends n payload bytes to a request's raw buffer when they fit; what does not fit is dropped
// and not counted, and the frame goes on.
void AppendPayload(RequestExtension* r, const UCHAR* payload, ULONG n) {
    if (!n || !r || !r->rawBuffer || !payload) return;
    if (r->writeOffset > r->rawBufferSize || n > r->rawBufferSize - r->writeOffset) return;
    std::memcpy(r->rawBuffer + r->writeOffset, payload, n);
    r->writeOffset += n;
    r->assembledLength += n;
    r->packetCount += 1;
}

// The frame in progress ends here: hand it to the frame thread (or, for a still request marked
// for dropping, back to the head of its queue).
void FinishFrame(CamStream* owner, CamStream* still) {
    CamStream* holder = still && still->currentRequest ? still : owner;
    RequestExtension* finished = holder->currentRequest;
    if (!finished) return;
    CamStream* own = StreamOfRequest(finished);
    if (!own) own = holder;
    const ULONG k = RequestStreamNumber(finished);
    holder->currentRequest = nullptr;
    if (owner->stillFramePending.load()) {
        owner->stillFramePending.store(0);
        QueueFrameForThread(own, finished, TRUE);
    } else if (k == 0) {
        QueueFrameForThread(own, finished, FALSE);
    } else if (finished->drop) {
        finished->drop = 0;
        ExInterlockedInsertHeadList(&own->pendingReads, &finished->link, &own->pendingReadsLock);
    } else {
        QueueFrameForThread(own, finished, FALSE);
    }
}

// The frame in progress cannot be finished whole: the requests assembling it go back to the
// head of their queues (they were the oldest waiting) and take the next frame that begins.
void AbandonFrame(CamStream* owner, CamStream* still) {
    for (CamStream* s : {still, owner}) {
        if (!s || !s->currentRequest) continue;
        RequestExtension* r = s->currentRequest;
        s->currentRequest = nullptr;
        r->drop = 0;
        s->droppedFrames.fetch_add(1);
        ExInterlockedInsertHeadList(&s->pendingReads, &r->link, &s->pendingReadsLock);
    }
    owner->stillFramePending.store(0);
}

// A new frame begins with this packet: the oldest waiting request becomes current.
void BeginFrame(CamDevice* device, CamStream* source, const UCHAR* payload, ULONG n) {
    LIST_ENTRY* e = ExInterlockedRemoveHeadList(&source->pendingReads, &source->pendingReadsLock);
    if (!e) {
        source->currentRequest = nullptr;  // this frame's packets are lost until the next start
        source->droppedFrames.fetch_add(1);
        return;
    }
    auto* r = CONTAINING_RECORD(e, RequestExtension, link);
    source->currentRequest = r;
    r->drop = 0;
    r->writeOffset = 0;
    r->packetCount = 0;
    r->assembledLength = 0;
    PVOID context = ContextFromDevice(device);
    if (IsExtendedForm(device)) {
        r->frameLength = r->rawBufferSize;
        if (device->callbacks.extended.NewFrame)
            device->callbacks.extended.NewFrame(context, FrameContextOf(r), source->streamNumber, &r->frameLength);
    } else if (device->callbacks.basic.NewFrame) {
        device->callbacks.basic.NewFrame(context, FrameContextOf(r));
    }
    AppendPayload(r, payload, n);
}

}  // namespace

void AssembleTransfer(CamDevice* device, CamStream* owner, TransferRecord* t) {
    const ULONG n = PacketsOf(device);
    const ULONG slot = SlotSize(device, t);
    _URB_ISOCH_TRANSFER* data = IsoUrb(t->dataUrb);
    _URB_ISOCH_TRANSFER* sync = IsoUrb(t->syncUrb);  // zeroed descriptors without a sync pipe
    ULONG packets = data->NumberOfPackets;
    if (packets > n) packets = n;
    const bool extended = IsExtendedForm(device);
    PVOID context = ContextFromDevice(device);

    AnyLevelSpinLock ownerLock(&owner->currentRequestLock);
    CamStream* still = SharedStillStream(device, owner);
    if (still) KeAcquireSpinLockAtDpcLevel(&still->currentRequestLock);

    // The packets of consecutive transfers must follow one another on the bus. A transfer that
    // begins elsewhere (the bus was given none for the (micro)frames in between: a restart, or
    // resubmissions late on a busy system) leaves a hole in the frame in progress, which is
    // abandoned rather than delivered with the next frame's packets spliced into it.
    const ULONG startFrame = data->StartFrame;
    if (!owner->startFrameKnown || startFrame != owner->expectedStartFrame) AbandonFrame(owner, still);
    owner->expectedStartFrame = startFrame + packets;
    owner->startFrameKnown = TRUE;

    for (ULONG i = 0; i < packets; ++i) {
        t->frameStart = 0;
        t->packetFlags = 0;
        t->validDataOffset = 0;
        RequestExtension* filling = still && still->currentRequest ? still->currentRequest : owner->currentRequest;
        USBD_ISO_PACKET_DESCRIPTOR* dataPacket = &data->IsoPacket[i];
        const ULONG offset = dataPacket->Offset;
        UCHAR* payload = offset <= slot * (n - 1) ? t->dataArea + offset : nullptr;
        ULONG count = 0;
        if (extended) {
            if (device->callbacks.extended.ProcessPacket)
                count = device->callbacks.extended.ProcessPacket(
                    device->lowerDevice, context, FrameContextOf(filling), &sync->IsoPacket[i], &t->syncArea[i],
                    dataPacket, payload, &t->frameStart, &t->packetFlags, &t->validDataOffset);
        } else if (device->callbacks.basic.ProcessPacket) {
            UCHAR scratch = 0;
            count = device->callbacks.basic.ProcessPacket(device->lowerDevice, context, FrameContextOf(filling),
                                                          &sync->IsoPacket[i], &t->syncArea[i], dataPacket, payload,
                                                          &t->frameStart, &scratch);
            t->validDataOffset = 0;
            t->packetFlags = 0;
        }
        // The reported payload must lie inside the packet's slot; anything else is not copied.
        const ULONG start = t->validDataOffset;
        const UCHAR* bytes = nullptr;
        if (count && payload && start <= slot && count <= slot - start) bytes = payload + start;
        if (!bytes) count = 0;

        const ULONG flags = t->packetFlags;
        if (flags & kPacketAlsoStill) owner->stillFramePending.store(1);
        if (flags & kPacketDropFrame) {
            RequestExtension* r = still && still->currentRequest ? still->currentRequest : owner->currentRequest;
            if (r) r->drop = 1;
        }
        if (t->frameStart) {
            FinishFrame(owner, still);
            BeginFrame(device, (flags & kPacketStillStart) && still ? still : owner, bytes, count);
        } else {
            AppendPayload(still && still->currentRequest ? still->currentRequest : owner->currentRequest, bytes, count);
        }
    }

    if (still) {
        KeReleaseSpinLockFromDpcLevel(&still->currentRequestLock);
        EndStillUse(device);
    }
}

namespace {

// A transfer comes to rest (not resubmitted). The last one to rest while a stop is pending
// tells the stopper at once. Nothing touches the transfer or the stream after this.
void RestTransfer(CamDevice* device, CamStream* stream, TransferRecord* t) {
    t->pendingCount.store(0);
    if ((stream->flags.load() & kStreamStopPending) && IsoTransfersIdle(device, stream))
        KeSetEvent(&stream->transfersRested, 0, FALSE);
}

// Completion of one of a transfer's IRPs. The IRP that completes the transfer keeps it held
// (pendingCount stays 1) while the packet loop runs and the restart timer is armed, so that the
// stream is never seen idle while anything of the transfer is still going on.
NTSTATUS IsoCompletion(DEVICE_OBJECT*, IRP*, PVOID context) {
    auto* t = static_cast<TransferRecord*>(context);
    CamStream* stream = t->stream;
    CamDevice* device = t->device;
    if (!stream->streaming.load()) stream->errorPending.store(1);

    LONG held = t->pendingCount.load();
    for (;;) {
        if (held <= 1) break;  // the last IRP: the count stays 1, now held by the pipeline
        if (t->pendingCount.compare_exchange_weak(held, held - 1)) return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (held < 1) {
        DbgPrint("IsoCompletion: transfer %p completed while not submitted\n", static_cast<void*>(t));
        return STATUS_MORE_PROCESSING_REQUIRED;
    }

    if ((stream->flags.load() & (kStreamStopPending | kStreamResetPending)) || stream->errorPending.load()) {
        RestTransfer(device, stream, t);  // until the next start with rebuild
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    if (IsoUrb(t->dataUrb)->Hdr.Status != USBD_STATUS_SUCCESS ||
        (HasSyncPipe(t) && IsoUrb(t->syncUrb)->Hdr.Status != USBD_STATUS_SUCCESS)) {
        DbgPrint("IsoCompletion: transfer failed, URB status %s\n", UsbdStatusName(IsoUrb(t->dataUrb)->Hdr.Status));
        stream->errorPending.store(1);
        RequestStreamRecovery(device, stream);
        RestTransfer(device, stream, t);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    AssembleTransfer(device, stream, t);
    KeSetTimer(&t->restartTimer, kRestartDelay, &t->restartDpc);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// 1 ms after the packet loop: the transfer goes back to the bus as soon as possible, unless the
// stream began to stop, reset or fail in the meantime.
void RestartDpc(KDPC*, PVOID context, PVOID, PVOID) {
    auto* t = static_cast<TransferRecord*>(context);
    CamStream* stream = t->stream;
    CamDevice* device = t->device;
    if ((stream->flags.load() & (kStreamStopPending | kStreamResetPending)) || stream->errorPending.load() ||
        !stream->streaming.load()) {
        RestTransfer(device, stream, t);
        return;
    }
    RebuildTransfer(device, stream, t);
    // A failed submission has already marked the stream for recovery; a timer has no one to
    // tell.
    (void)SubmitIsoTransfer(device, t, 0, TRUE);
}

}  // namespace

// ---- helpers --------------------------------------------------------------------------------

void PrepareTransferIrp(IRP* irp, PVOID urb, PIO_COMPLETION_ROUTINE routine, PVOID context) {
    __atomic_store_n(&irp->Cancel, FALSE, __ATOMIC_RELEASE);
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->MinorFunction = 0;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
}

void SetRecoveryScheduler(RecoveryScheduler scheduler) { g_recoveryScheduler.store(scheduler); }

void RequestStreamRecovery(CamDevice* device, CamStream* stream) {
    if (RecoveryScheduler scheduler = g_recoveryScheduler.load()) scheduler(device, stream);
}

CamStream* StreamOfRequest(RequestExtension* ext) {
    if (!ext || !ext->request || !ext->request->StreamObject) return nullptr;
    return static_cast<CamStream*>(ext->request->StreamObject->HwStreamExtension);
}

CamStream* BeginStillUse(CamDevice* device) {
    // Counted before the stream is looked at, and the close marks the stream before it reads the
    // count, so either this sees the close or the close waits for this.
    InterlockedIncrement(&device->stillUsers);
    CamStream* still = __atomic_load_n(&device->streams[1], __ATOMIC_SEQ_CST);
    if (!still || still->signature != kStreamSignature || (still->flags.load() & kStreamClosing)) {
        EndStillUse(device);
        return nullptr;
    }
    return still;
}

void EndStillUse(CamDevice* device) {
    if (InterlockedDecrement(&device->stillUsers) == 0) KeSetEvent(&device->stillUsersDone, 0, FALSE);
}

void WaitForStillUsers(CamDevice* device) {
    // Each use is one transfer's assembly or one frame's copy and completion, so the wait is short.
    while (InterlockedCompareExchange(&device->stillUsers, 0, 0) != 0) {
        LARGE_INTEGER limit = RelativeMs(1000);
        if (KeWaitForSingleObject(&device->stillUsersDone, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT)
            DbgPrint("WaitForStillUsers: waiting for the still stream's users\n");
    }
}

CamStream* SharedStillStream(CamDevice* device, CamStream* owner) {
    CamStream* still = BeginStillUse(device);
    if (still && (still == owner || !still->sharedStill)) {
        EndStillUse(device);
        return nullptr;
    }
    return still;
}

bool IsoTransfersIdle(CamDevice* device, CamStream* stream) {
    const ULONG count = TransfersOf(device);
    for (ULONG i = 0; i < count; ++i)
        if (stream->transfers[i].pendingCount.load() != 0) return false;
    return true;
}

// ---- building and freeing -------------------------------------------------------------------

NTSTATUS AllocateIsoTransfer(CamDevice* device, CamStream* stream, USBD_INTERFACE_INFORMATION* info,
                             TransferRecord* t, ULONG index) {
    if (index >= kMaxTransfersPerStream) return STATUS_INVALID_PARAMETER;
    if (stream->sharedStill) {
        CamStream* video = device->streams[0];
        if (!video || video == stream) return STATUS_INVALID_PARAMETER;
        CopyTransferRecord(t, &video->transfers[index]);
        t->stream = stream;
        return STATUS_SUCCESS;
    }

    t->device = device;
    t->signature = kTransferSignature;
    t->stream = stream;
    t->pendingCount.store(0);
    t->syncIrp = NoIrp();
    t->dataIrp = nullptr;
    t->syncArea = t->dataArea = nullptr;
    t->syncUrb = t->dataUrb = t->urbBlock = nullptr;
    t->bufferSize = 0;
    KeInitializeTimerEx(&t->restartTimer, SynchronizationTimer);
    KeInitializeDpc(&t->restartDpc, RestartDpc, t);

    const ULONG n = PacketsOf(device);
    const USBD_PIPE_INFORMATION* data = PipeInfo(info, stream->dataPipeIndex);
    if (!data || data->MaximumPacketSize == 0 || n == 0) return STATUS_DEVICE_DATA_ERROR;
    const ULONG m = data->MaximumPacketSize;
    // The sync area holds one byte per packet: a sync pipe with larger packets is refused
    // rather than given a buffer it would overrun.
    const USBD_PIPE_INFORMATION* sync = nullptr;
    if (stream->syncPipeIndex >= 0) {
        sync = PipeInfo(info, stream->syncPipeIndex);
        if (!sync || sync->MaximumPacketSize != 1) return STATUS_DEVICE_DATA_ERROR;
    }

    // The slots are as wide as the widest packet any alternate setting can bring on this link
    // (3 x 1024 bytes a microframe at high speed, 1023 a frame at full speed), so that a wider
    // setting selected later (recovery, resume) finds room for whole packets; the first URB
    // still lays the packets out by the current setting's size.
    const ULONG widest = std::max<ULONG>(m, device->highSpeed ? 3 * 1024 : 1023);
    auto* block = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size_t{widest + 1} * n, TAG_WDM));
    if (!block) return STATUS_INSUFFICIENT_RESOURCES;
    t->bufferSize = (widest + 1) * n;
    t->syncArea = block;
    t->dataArea = block + n;
    std::memset(t->syncArea, 0, n);

    const ULONG urbSize = IsoUrbSize(n);
    auto* urbs = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size_t{urbSize} * 2, TAG_WDM));
    if (!urbs) {
        ExFreePool(block);
        t->syncArea = t->dataArea = nullptr;
        t->bufferSize = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::memset(urbs, 0, size_t{urbSize} * 2);
    t->urbBlock = urbs;
    t->syncUrb = urbs;
    t->dataUrb = urbs + urbSize;

    NTSTATUS status = STATUS_SUCCESS;
    const CCHAR stackSize = device->lowerDevice ? device->lowerDevice->StackSize : 1;
    if (sync) {
        t->syncIrp = IoAllocateIrp(stackSize, FALSE);
        if (!t->syncIrp) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            PrepareIrp(t->syncIrp, t->syncUrb, t);
            BuildIsoUrb(t->syncUrb, n, sync->PipeHandle, t->syncArea, 1);
        }
    }
    t->dataIrp = IoAllocateIrp(stackSize, FALSE);
    if (!t->dataIrp) return STATUS_INSUFFICIENT_RESOURCES;
    PrepareIrp(t->dataIrp, t->dataUrb, t);
    BuildIsoUrb(t->dataUrb, n, data->PipeHandle, t->dataArea, m);
    return status;
}

void FreeIsoTransfer(CamStream* stream, TransferRecord* t) {
    if (stream->sharedStill || t->stream != stream) {
        // A copy of the video stream's record: nothing of it is ours to free.
        t->syncIrp = NoIrp();
        t->dataIrp = nullptr;
        t->syncArea = t->dataArea = nullptr;
        t->syncUrb = t->dataUrb = t->urbBlock = nullptr;
        t->stream = nullptr;
        return;
    }
    if (t->signature == kTransferSignature) {
        KeCancelTimer(&t->restartTimer);
        KeRemoveQueueDpc(&t->restartDpc);
    }
    if (t->pendingCount.load() != 0) {
        // Only after a stop that ran out of time: the bus may still write into these buffers.
        DbgPrint("FreeIsoTransfer: transfer still held, left allocated\n");
        return;
    }
    if (t->dataIrp) IoFreeIrp(t->dataIrp);
    if (t->syncIrp && t->syncIrp != NoIrp()) IoFreeIrp(t->syncIrp);
    if (t->syncArea) ExFreePool(t->syncArea);
    if (t->urbBlock) ExFreePool(t->urbBlock);
    t->dataIrp = nullptr;
    t->syncIrp = NoIrp();
    t->syncArea = t->dataArea = nullptr;
    t->syncUrb = t->dataUrb = t->urbBlock = nullptr;
    t->bufferSize = 0;
    t->stream = nullptr;
}

// ---- submission -----------------------------------------------------------------------------

NTSTATUS SubmitIsoTransfer(CamDevice* device, TransferRecord* t, ULONG startFrame, BOOLEAN asap) {
    CamStream* stream = t->stream;
    const bool withSync = HasSyncPipe(t);
    std::memset(t->syncArea, 0, PacketsOf(device));
    _URB_ISOCH_TRANSFER* data = IsoUrb(t->dataUrb);
    _URB_ISOCH_TRANSFER* sync = withSync ? IsoUrb(t->syncUrb) : nullptr;
    for (_URB_ISOCH_TRANSFER* urb : {data, sync}) {
        if (!urb) continue;
        if (asap) {
            urb->TransferFlags |= USBD_START_ISO_TRANSFER_ASAP;
        } else {
            urb->TransferFlags &= ~USBD_START_ISO_TRANSFER_ASAP;
            urb->StartFrame = startFrame;
        }
        // Until the bus reports, the URB counts as failed: an IRP that comes back without the
        // bus having looked at its URB must not let stale packet lengths through.
        urb->Hdr.Status = USBD_STATUS_PENDING;
    }

    const LONG irps = withSync ? 2 : 1;
    t->pendingCount.store(irps);
    LONG sent = 0;
    IRP* irp = withSync ? t->syncIrp : t->dataIrp;
    for (;;) {
        NTSTATUS status;
        if (device->started.load() == 0) {
            status = STATUS_DEVICE_DATA_ERROR;  // refused: the bus is not called
        } else {
            ++sent;
            status = IofCallDriver(device->lowerDevice, irp);
        }
        if (status == STATUS_PENDING) {
            if (irp == t->dataIrp) return STATUS_SUCCESS;
            irp = t->dataIrp;
            continue;
        }
        stream->errorPending.store(1);
        // An IRP the bus was given has been completed through the completion routine, which
        // took it off the count; the ones never sent come off here. Nothing touches the
        // transfer after this.
        if (irps - sent > 0) t->pendingCount.fetch_sub(irps - sent);
        return status;
    }
}

NTSTATUS StartIsoTransfers(CamDevice* device, CamStream* stream, BOOLEAN rebuild) {
    stream->nextStartFrame = GetCurrentFrameNumber(device) + kStartFrameLead;
    const ULONG n = PacketsOf(device);
    const ULONG count = TransfersOf(device);
    // Completions of the first transfers may arrive while the later ones are still being
    // submitted; they belong to a running stream.
    const LONG wasStreaming = stream->streaming.exchange(1);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    for (ULONG i = 0; i < count; ++i) {
        TransferRecord* t = &stream->transfers[i];
        if (!t->dataIrp || !t->syncIrp || !t->dataArea || t->pendingCount.load() != 0) {
            // Never built, or still held: it cannot go to the bus now.
            stream->errorPending.store(1);
            status = STATUS_UNSUCCESSFUL;
            stream->nextStartFrame += n;
            continue;
        }
        if (rebuild) RebuildTransfer(device, stream, t);
        status = SubmitIsoTransfer(device, t, stream->nextStartFrame, FALSE);
        stream->nextStartFrame += n;
    }
    // A stream whose last submission failed is not streaming unless some of its transfers are
    // out on the bus: those still need the stop handshake (and the watchdog's recovery).
    if (!NT_SUCCESS(status) && IsoTransfersIdle(device, stream)) stream->streaming.store(wasStreaming);
    return status;
}

// ---- stop -----------------------------------------------------------------------------------

NTSTATUS StopIsoTransfers(CamDevice* device, CamStream* stream) {
    KeInitializeEvent(&stream->stopDone, SynchronizationEvent, FALSE);
    KeInitializeEvent(&stream->transfersRested, SynchronizationEvent, FALSE);
    stream->flags.fetch_or(kStreamStopPending);
    NTSTATUS status = STATUS_SUCCESS;
    if (!stream->sharedStill) {
        if (const USBD_PIPE_INFORMATION* data = PipeInfo(device->interfaceInfo, stream->dataPipeIndex))
            status = AbortPipe(device, data->PipeHandle);
        if (stream->syncPipeIndex >= 0)
            if (const USBD_PIPE_INFORMATION* sync = PipeInfo(device->interfaceInfo, stream->syncPipeIndex))
                status = AbortPipe(device, sync->PipeHandle);
    }
    // The watchdog ends the handshake; once the last transfer has come to rest (its completion
    // says so) it is run at once instead of at its next tick, 250 ms away. Both waits share the
    // one limit.
    const LONGLONG deadline = KeQueryInterruptTime() + (-kStopLimit.QuadPart);
    auto remaining = [deadline] {
        const LONGLONG left = deadline - KeQueryInterruptTime();
        return LARGE_INTEGER{-(left > 0 ? left : 0)};
    };
    LARGE_INTEGER limit = remaining();
    if (stream->sharedStill || IsoTransfersIdle(device, stream) ||
        KeWaitForSingleObject(&stream->transfersRested, Executive, KernelMode, FALSE, &limit) != STATUS_TIMEOUT)
        if (stream->flags.load() & kStreamWatchdogArmed)
            KeSetTimer(&stream->watchdogTimer, LARGE_INTEGER{0}, &stream->watchdogDpc);
    limit = remaining();
    if (KeWaitForSingleObject(&stream->stopDone, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
        // Given up: the stream goes on as stopped. The flag is dropped too, or no later start
        // could ever run (the watchdog only ends a handshake while the stream streams).
        DbgPrint("StopIsoTransfers: stop handshake timed out\n");
        stream->flags.fetch_and(~kStreamStopPending);
    }
    stream->errorPending.store(0);
    stream->streaming.store(0);
    return status;
}
