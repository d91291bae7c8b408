// Streams between open and close: life steps, read requests and their completion, stream
// states and the master clock, stream properties, cancellation and the raw buffer pool.
#include "framework/stream.h"

#include <cstring>

#include "framework/capture_calls.h"
#include "framework/bulk.h"
#include "framework/frame_thread.h"
#include "framework/iso.h"
#include "framework/still.h"
#include "framework/stream_util.h"
#include "framework/watchdog.h"
#include "platform/debug.h"
#include "platform/pool.h"

namespace {

constexpr ULONG kVideoTimeout = 9;       // seconds, stream 0
constexpr ULONG kOtherTimeout = 4100;    // seconds, any other stream
constexpr ULONG kOptionsTimeAndDuration = KSSTREAM_HEADER_OPTIONSF_TIMEVALID | KSSTREAM_HEADER_OPTIONSF_DURATIONVALID;

CamDevice* DeviceOf(HW_STREAM_REQUEST_BLOCK* srb) { return static_cast<CamDevice*>(srb->HwDeviceExtension); }
CamStream* StreamOf(HW_STREAM_REQUEST_BLOCK* srb) {
    return srb->StreamObject ? static_cast<CamStream*>(srb->StreamObject->HwStreamExtension) : nullptr;
}
RequestExtension* ExtensionOf(HW_STREAM_REQUEST_BLOCK* srb) { return static_cast<RequestExtension*>(srb->SRBExtension); }

void Complete(HW_STREAM_REQUEST_BLOCK* srb, NTSTATUS status) {
    srb->Status = status;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// The format copy may be replaced (SetVideoFormat) while the data path, the frame thread and the
// watchdog read it: every read is made under the stream's format lock.
LONGLONG AvgTimePerFrame(CamStream* stream) {
    SpinLockGuard guard(&stream->formatLock);
    return stream->videoFormat ? stream->videoFormat->AvgTimePerFrame : 0;
}
ULONG ImageSize(CamStream* stream) {
    SpinLockGuard guard(&stream->formatLock);
    return stream->videoFormat ? stream->videoFormat->bmiHeader.biSizeImage : 0;
}

// The master clock's stream time; 0 without a clock.
HANDLE MasterClockOf(CamStream* stream) { return __atomic_load_n(&stream->masterClock, __ATOMIC_ACQUIRE); }

LONGLONG MasterClockTime(CamDevice* device, CamStream* stream, HW_STREAM_OBJECT* streamObject) {
    HANDLE clock = MasterClockOf(stream);
    if (!clock) return 0;
    HW_TIME_CONTEXT time{};
    time.HwDeviceExtension = device;
    time.HwStreamObject = streamObject;
    time.Function = TIME_GET_STREAM_TIME;
    time.Time = 0;
    time.SystemTime = 0;
    StreamClassQueryMasterClockSync(clock, &time);
    return static_cast<LONGLONG>(time.Time);
}

bool IsIso(const CamStream* stream) { return stream->pipeKind == kPipeKindIso; }

// Callback wrappers: every call site picks the argument list by the table in force.
[[nodiscard]] NTSTATUS CallAllocateBandwidth(CamDevice* device, CamStream* stream) {
    PVOID context = ContextFromDevice(device);
    auto* format = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(stream->openFormat);
    if (IsExtendedForm(device))
        return device->callbacks.extended.AllocateBandwidth
                   ? device->callbacks.extended.AllocateBandwidth(device->lowerDevice, context, &stream->rawFrameSize,
                                                                  format, stream->streamNumber)
                   : STATUS_NOT_IMPLEMENTED;
    return device->callbacks.basic.AllocateBandwidth
               ? device->callbacks.basic.AllocateBandwidth(device->lowerDevice, context, &stream->rawFrameSize, format)
               : STATUS_NOT_IMPLEMENTED;
}

void FreeTransfers(CamStream* stream) {
    for (ULONG i = 0; i < kMaxTransfersPerStream; ++i) FreeIsoTransfer(stream, &stream->transfers[i]);
}

void CancelQueuedReads(CamStream* stream) {
    while (LIST_ENTRY* e = ExInterlockedRemoveHeadList(&stream->pendingReads, &stream->pendingReadsLock))
        CompleteReadRequest(stream, CONTAINING_RECORD(e, RequestExtension, link), STATUS_CANCELLED, 0);
}

// ---- control requests ---------------------------------------------------------------------

NTSTATUS SetStreamState(CamDevice* device, CamStream* stream, HW_STREAM_OBJECT* streamObject, LONG state) {
    if (stream->streamNumber == 1 && !device->streams[0] && stream->sharedStill) return STATUS_INVALID_PARAMETER;
    const LONG previous = stream->streamState.load();
    NTSTATUS status = STATUS_SUCCESS;
    switch (state) {
    case KSSTATE_STOP:
        if (stream->streaming.load()) status = StopStreaming(device, stream);
        break;
    case KSSTATE_ACQUIRE:
        break;
    case KSSTATE_PAUSE:
        if (previous == KSSTATE_STOP || previous == KSSTATE_ACQUIRE) {
            KS_FRAME_INFO info;
            std::memcpy(&info, stream->frameInfo, sizeof info);
            info.dwFrameFlags = 0;
            info.PictureNumber = 0;
            info.DropCount = 0;
            stream->droppedFrames.store(0);
            {
                SpinLockGuard guard(&stream->pendingReadsLock);
                std::memcpy(stream->frameInfo, &info, sizeof info);
            }
            stream->clockStartPending = 1;
        }
        break;
    case KSSTATE_RUN:
        if (!stream->streaming.load()) {
            if (stream->clockStartPending) {
                stream->clockStartTime.store(MasterClockTime(device, stream, streamObject));
                stream->lastPresentationTime.store(0);
                stream->clockStartPending = 0;
            }
            status = StartStreaming(device, stream);
        }
        break;
    default:
        status = STATUS_NOT_IMPLEMENTED;
        break;
    }
    // Only a change that happened is recorded: a run that failed to start leaves the stream in
    // the state it was in, so the client sees it is not running.
    if (NT_SUCCESS(status)) stream->streamState.store(state);
    return status;
}

NTSTATUS GetStreamProperty(CamStream* stream, HW_STREAM_REQUEST_BLOCK* srb) {
    STREAM_PROPERTY_DESCRIPTOR* descriptor = srb->CommandData.PropertyInfo;
    if (!descriptor || !descriptor->Property) return STATUS_INVALID_PARAMETER;
    const KSPROPERTY& property = *descriptor->Property;
    if (property.Set == KSPROPSETID_Connection) {
        if (property.Id != KSPROPERTY_CONNECTION_ALLOCATORFRAMING) return STATUS_NOT_IMPLEMENTED;
        if (ImageSize(stream) == 0) return STATUS_INVALID_PARAMETER;
        if (!descriptor->PropertyInfo || descriptor->PropertyOutputSize < sizeof(KSALLOCATOR_FRAMING))
            return STATUS_BUFFER_TOO_SMALL;
        KSALLOCATOR_FRAMING framing{};
        framing.RequirementsFlags = 0x80000003;
        framing.PoolType = 1;
        framing.Frames = stream->streamNumber == 0 ? 5 : 1;
        framing.FrameSize = ImageSize(stream);
        framing.FileAlignment = 0;
        framing.Reserved = 0;
        std::memcpy(descriptor->PropertyInfo, &framing, sizeof framing);
        srb->ActualBytesTransferred = sizeof framing;
        return STATUS_SUCCESS;
    }
    if (property.Set == PROPSETID_VIDCAP_DROPPEDFRAMES) {
        if (stream->streamNumber != 0 || property.Id != KSPROPERTY_DROPPEDFRAMES_CURRENT) return STATUS_NOT_IMPLEMENTED;
        if (!descriptor->PropertyInfo || descriptor->PropertyOutputSize < sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S))
            return STATUS_BUFFER_TOO_SMALL;
        // The framework's own answer: the picture number of the last completion, the frames
        // lost since the stream last paused from stop, the format's frame size.
        auto* out = static_cast<KSPROPERTY_DROPPEDFRAMES_CURRENT_S*>(descriptor->PropertyInfo);
        const LONGLONG avg = AvgTimePerFrame(stream);
        out->PictureNumber = avg > 0 ? stream->lastPresentationTime.load() / avg : 0;
        out->DropCount = stream->droppedFrames.load();
        out->AverageFrameSize = ImageSize(stream);
        srb->ActualBytesTransferred = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
        return STATUS_SUCCESS;
    }
    return STATUS_NOT_IMPLEMENTED;
}

}  // namespace

// ---- life steps -----------------------------------------------------------------------------

NTSTATUS InitStream(CamDevice* device, CamStream* stream, KSDATAFORMAT* openFormat) {
    DeviceLockGuard lock(device);
    stream->openFormat = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(openFormat);
    stream->device = device;
    stream->signature = kStreamSignature;
    stream->rawFrameSize = 0;
    stream->stillFramePending.store(0);
    stream->pausedByMinidriver.store(0);
    if (stream->streamNumber >= CAM_MAX_STREAMS || device->openCount[stream->streamNumber] != 0)
        return STATUS_DEVICE_DATA_ERROR;
    InitializeListHead(&stream->pendingReads);
    stream->currentRequest = nullptr;
    stream->flags.store(0);
    stream->errorPending.store(0);
    stream->streaming.store(0);
    stream->prepared = 0;
    KeInitializeSpinLock(&stream->currentRequestLock);
    KeInitializeSpinLock(&stream->pendingReadsLock);
    KeInitializeSpinLock(&stream->formatLock);
    for (TransferRecord& t : stream->transfers) {
        t.stream = nullptr;
        t.syncIrp = nullptr;
        t.dataIrp = nullptr;
        t.syncUrb = nullptr;
        t.dataUrb = nullptr;
        t.urbBlock = nullptr;
        t.syncArea = t.dataArea = nullptr;
        t.signature = 0;
        t.pendingCount.store(0);
    }
    // Fields the open does not set and the first run reads.
    stream->pipeKind = kPipeKindNone;
    stream->syncPipeIndex = -1;
    stream->dataPipeIndex = -1;
    stream->masterClock = nullptr;
    std::memset(stream->frameInfo, 0, sizeof stream->frameInfo);
    stream->recoveryItem = nullptr;
    stream->streamState.store(KSSTATE_STOP);
    stream->nextStartFrame = 0;
    stream->clockStartPending = 0;
    stream->clockStartTime.store(0);
    stream->lastPresentationTime.store(0);
    stream->bulkBufferIndex = 0;
    stream->expectedStartFrame = 0;
    stream->startFrameKnown = 0;
    return STATUS_SUCCESS;
}

NTSTATUS PrepareStream(CamDevice* device, CamStream* stream) {
    DeviceLockGuard lock(device);
    if (stream->prepared || stream->streaming.load()) return STATUS_UNSUCCESSFUL;

    // Which pipe will feed the stream decides whether it can be served at all: a bulk-fed
    // stream, or one with no pipe, is refused before any bandwidth is taken.
    UCHAR kind = kPipeKindNone;
    LONG dataPipe = -1;
    if (device->isoStreamNumber >= 0 && stream->streamNumber == static_cast<UCHAR>(device->isoStreamNumber)) {
        kind = kPipeKindIso;
        dataPipe = device->isoDataPipeIndex;
    } else if (device->bulkStreamNumber >= 0 && stream->streamNumber == static_cast<UCHAR>(device->bulkStreamNumber)) {
        // The frame reader calls the extended callbacks' argument lists.
        if (!IsExtendedForm(device)) return STATUS_NOT_SUPPORTED;
        kind = kPipeKindBulk;
        dataPipe = device->bulkDataPipeIndex;
    } else if (stream->sharedStill && device->streams[0] && device->streams[0] != stream) {
        kind = device->streams[0]->pipeKind;
        dataPipe = device->streams[0]->dataPipeIndex;
    }
    if (kind == kPipeKindNone) return STATUS_NOT_SUPPORTED;

    NTSTATUS status = CallAllocateBandwidth(device, stream);
    const bool bandwidth = NT_SUCCESS(status);
    bool capturing = false;
    if (bandwidth) {
        status = CallCaptureOp(device, stream->streamNumber, CaptureOp::StartCapture);
        capturing = NT_SUCCESS(status);
    }
    // A failed prepare gives back what it took: the open fails and no close will follow. The
    // give-back's own statuses are dropped: the open reports why it failed, not how the undoing
    // went.
    auto undo = [&](NTSTATUS result) {
        if (capturing) (void)CallCaptureOp(device, stream->streamNumber, CaptureOp::StopCapture);
        if (bandwidth) (void)CallCaptureOp(device, stream->streamNumber, CaptureOp::FreeBandwidth);
        return result;
    };
    if (stream->rawFrameSize == 0) return undo(STATUS_DEVICE_DATA_ERROR);
    if (!NT_SUCCESS(status)) return undo(status);

    stream->dataPipeIndex = dataPipe;
    stream->pipeKind = kind;
    bool ownsThread = false;
    const bool bulk = kind == kPipeKindBulk && !stream->sharedStill;
    if (!stream->sharedStill && !bulk) {
        status = StartFrameThread(device);
        if (!NT_SUCCESS(status)) return undo(status);
        ownsThread = true;
    }
    stream->syncPipeIndex = bulk ? -1 : device->syncPipeIndex;
    const ULONG count = bulk ? 0 : TransfersOf(device);
    if (bulk) {
        status = AllocateBulkTransfers(device, stream);
        if (!NT_SUCCESS(status)) return undo(status);
    }
    for (ULONG i = 0; i < count; ++i) {
        status = AllocateIsoTransfer(device, stream, device->interfaceInfo, &stream->transfers[i], i);
        if (!NT_SUCCESS(status)) {
            FreeTransfers(stream);
            if (ownsThread) StopFrameThread(device);
            return undo(status);
        }
    }
    stream->flags.fetch_or(kStreamWatchdogArmed);
    stream->prepared = 1;
    ArmWatchdog(stream);
    return STATUS_SUCCESS;
}

NTSTATUS UnprepareStream(CamDevice* device, CamStream* stream) {
    DeviceLockGuard lock(device);
    if (!stream->prepared || stream->streaming.load()) return STATUS_UNSUCCESSFUL;
    DisarmWatchdog(stream);
    if (stream->sharedStill) {
        FreeTransfers(stream);
        stream->prepared = 0;
        return STATUS_SUCCESS;
    }
    // The frame thread ends first: the library has no locks, so the capture stop must not run
    // while a last frame is still being processed.
    if (IsIso(stream)) {
        FreeTransfers(stream);
        StopFrameThread(device);
    } else if (stream->pipeKind == kPipeKindBulk) {
        FreeBulkTransfers(device, stream);
    }
    // Both run whatever the first returns; the first failure is reported.
    NTSTATUS status = CallCaptureOp(device, stream->streamNumber, CaptureOp::StopCapture);
    const NTSTATUS released = CallCaptureOp(device, stream->streamNumber, CaptureOp::FreeBandwidth);
    if (NT_SUCCESS(status)) status = released;
    stream->prepared = 0;
    return status;
}

NTSTATUS StartStreaming(CamDevice* device, CamStream* stream) {
    DeviceLockGuard lock(device);
    if (stream->streaming.load()) return STATUS_UNSUCCESSFUL;
    if (stream->sharedStill) {
        CamStream* video = device->streams[0];
        if (video && video != stream && video->streaming.load()) {
            stream->streaming.store(1);
            return STATUS_SUCCESS;
        }
        return STATUS_UNSUCCESSFUL;
    }
    if (stream->pipeKind == kPipeKindBulk && stream->prepared) return StartBulkFrameReader(device, stream);
    if (!IsIso(stream) || !stream->prepared) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = ResetStreamPipes(device, stream, device->interfaceInfo, FALSE);
    if (!NT_SUCCESS(status)) return status;
    return StartIsoTransfers(device, stream, TRUE);
}

NTSTATUS StopStreaming(CamDevice* device, CamStream* stream) {
    DeviceLockGuard lock(device);
    if (!stream->streaming.load()) return STATUS_SUCCESS;
    // A bulk stream's read is cancelled (its pipe aborted) under the same handshake as the
    // isochronous transfers: the watchdog ends it once the read and the delivery of a frame
    // already read are at rest, and cancels the requests left waiting.
    NTSTATUS status = StopIsoTransfers(device, stream);
    stream->errorPending.store(0);
    stream->streaming.store(0);
    return status;
}

NTSTATUS ReleaseStream(CamDevice* device, CamStream* stream) {
    DeviceLockGuard lock(device);
    const UCHAR number = stream->streamNumber;
    if (number < CAM_MAX_STREAMS && device->openCount[number] > 0) device->openCount[number] -= 1;
    CancelQueuedReads(stream);
    // A request still being assembled (only after a stop that ran out of time, or one that never
    // ran) would otherwise outlive its stream.
    RequestExtension* current = nullptr;
    {
        SpinLockGuard guard(&stream->currentRequestLock);
        current = stream->currentRequest;
        stream->currentRequest = nullptr;
    }
    if (current) CompleteReadRequest(stream, current, STATUS_CANCELLED, 0);
    lock.release();
    // A recovery still queued or running touches the stream until it ends; each step of it is
    // bounded (the reset handshake, the synchronous requests), so the wait is too. The count is
    // read again after every wake: the event is shared by the device's streams.
    if (number < CAM_MAX_STREAMS) {
        while (__atomic_load_n(&device->recoveryCount[number], __ATOMIC_SEQ_CST) >= 0) {
            LARGE_INTEGER limit = RelativeMs(1000);
            if (KeWaitForSingleObject(&device->recoveryEnded, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT)
                DbgPrint("ReleaseStream: stream %u waiting for its recovery\n", number);
        }
    }
    return STATUS_SUCCESS;
}

void EndRecovery(CamDevice* device, ULONG streamNumber) {
    if (InterlockedDecrement(&device->recoveryCount[streamNumber]) < 0) KeSetEvent(&device->recoveryEnded, 0, FALSE);
}

// ---- read requests --------------------------------------------------------------------------

void HandleDataRequest(HW_STREAM_REQUEST_BLOCK* srb) {
    CamDevice* device = DeviceOf(srb);
    CamStream* stream = StreamOf(srb);
    if (srb->Command == SRB_WRITE_DATA && stream) {
        HandleWriteRequest(srb);
        return;
    }
    if (srb->Command != SRB_READ_DATA || !stream) {
        Complete(srb, STATUS_NOT_IMPLEMENTED);
        return;
    }
    if (stream->streamState.load() == KSSTATE_STOP) {
        Complete(srb, STATUS_SUCCESS);
        return;
    }
    if (device->surpriseRemoved.load()) {
        Complete(srb, STATUS_CANCELLED);
        return;
    }
    KSSTREAM_HEADER* header = HeaderOf(srb);
    if (srb->NumberOfBuffers < 1 || !header) {
        Complete(srb, STATUS_INVALID_PARAMETER);
        return;
    }
    RequestExtension* ext = ExtensionOf(srb);
    ext->request = srb;
    ext->irp = srb->Irp;
    ext->signature = kRequestSignature;
    ext->rawBuffer = nullptr;
    ext->rawBufferSize = 0;
    ext->drop = 0;
    ext->still = 0;
    ext->ownerStream = stream;
    ext->streamNumber = stream->streamNumber;
    if (stream->streamNumber == 0 && header->FrameExtent < ImageSize(stream)) {
        Complete(srb, STATUS_INSUFFICIENT_RESOURCES);
        return;
    }
    // The class driver counts these down on its own timer while the request is ours.
    const ULONG timeout = stream->streamNumber == 0 ? kVideoTimeout : kOtherTimeout;
    __atomic_store_n(&srb->TimeoutOriginal, timeout, __ATOMIC_RELAXED);
    __atomic_store_n(&srb->TimeoutCounter, timeout, __ATOMIC_RELAXED);
    NTSTATUS status = QueueReadRequest(device, stream, ext);
    if (!NT_SUCCESS(status)) Complete(srb, status);
}

NTSTATUS QueueReadRequest(CamDevice* device, CamStream* stream, RequestExtension* ext) {
    if (stream->rawFrameSize == 0) return STATUS_INSUFFICIENT_RESOURCES;
    KSSTREAM_HEADER* header = HeaderOf(ext->request);
    if (stream->pipeKind == kPipeKindBulk) {
        // The frame reader reads into its own buffers.
        ext->rawBuffer = nullptr;
        ext->rawBufferSize = ext->frameLength = stream->rawFrameSize;
    } else if (stream->rawDelivery) {
        if (stream->rawFrameSize > ImageSize(stream)) return STATUS_INSUFFICIENT_RESOURCES;
        ext->rawBuffer = static_cast<UCHAR*>(header->Data);
        ext->rawBufferSize = header->Data ? header->FrameExtent : 0;
    } else {
        ext->rawBufferSize = stream->rawFrameSize;
        ext->rawBuffer = GetRawBuffer(device, stream->rawFrameSize);
        if (!ext->rawBuffer) return STATUS_INSUFFICIENT_RESOURCES;
    }
    ExInterlockedInsertTailList(&stream->pendingReads, &ext->link, &stream->pendingReadsLock);
    return STATUS_SUCCESS;
}

void CompleteReadRequest(CamStream* stream, RequestExtension* ext, NTSTATUS status, ULONG bytes) {
    HW_STREAM_REQUEST_BLOCK* srb = ext->request;
    CamDevice* device = stream->device;
    KSSTREAM_HEADER* header = HeaderOf(srb);
    const bool video = stream->streamNumber == 0;
    const bool withClock = MasterClockOf(stream) != nullptr;
    srb->Status = status;
    header->DataUsed = bytes;
    // Frames getting through is what tells recovery that the stream is whole again.
    if (NT_SUCCESS(status) && bytes) stream->framesCompleted.fetch_add(1);

    // Each completion works on its own copy of the stream's template: completions run on the
    // frame thread, the watchdog and the close at once.
    KS_FRAME_INFO info;
    {
        SpinLockGuard guard(&stream->pendingReadsLock);
        std::memcpy(&info, stream->frameInfo, sizeof info);
    }
    auto* clientInfo = reinterpret_cast<KS_FRAME_INFO*>(header + 1);
    if (video) info.ExtendedHeaderSize = clientInfo->ExtendedHeaderSize;

    const LONGLONG avg = AvgTimePerFrame(stream);
    header->PresentationTime.Numerator = 1;
    header->PresentationTime.Denominator = 1;
    header->Duration = avg;
    if (withClock && status != STATUS_CANCELLED && video) {
        LONGLONG t = MasterClockTime(device, stream, srb->StreamObject) - stream->clockStartTime.load();
        const LONGLONG last = stream->lastPresentationTime.load();
        if (t < last) t = last;  // presentation times never go backwards
        stream->lastPresentationTime.store(t);
        header->PresentationTime.Time = t;
    } else {
        header->PresentationTime.Time = 0;
    }
    // A format without a frame duration numbers every picture 0.
    info.PictureNumber = avg > 0 ? header->PresentationTime.Time / avg : 0;
    if (header->OptionsFlags == 0) header->OptionsFlags = KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT;
    if (withClock)
        header->OptionsFlags |= kOptionsTimeAndDuration;
    else
        header->OptionsFlags &= ~kOptionsTimeAndDuration;
    if (video) std::memcpy(clientInfo, &info, sizeof info);

    if (!stream->rawDelivery && ext->rawBuffer) PutRawBuffer(device, ext->rawBuffer);
    ext->rawBuffer = nullptr;
    if (stream->streamState.load() == KSSTATE_PAUSE) srb->Status = STATUS_CANCELLED;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// ---- control requests -----------------------------------------------------------------------

void HandleControlRequest(HW_STREAM_REQUEST_BLOCK* srb) {
    CamDevice* device = DeviceOf(srb);
    CamStream* stream = StreamOf(srb);
    NTSTATUS status = STATUS_NOT_IMPLEMENTED;
    if (!stream) {
        Complete(srb, STATUS_INVALID_PARAMETER);
        return;
    }
    switch (srb->Command) {
    case SRB_GET_STREAM_STATE: {
        const LONG state = stream->streamState.load();
        srb->CommandData.StreamState = static_cast<KSSTATE>(state);
        srb->ActualBytesTransferred = sizeof(KSSTATE);
        status = state == KSSTATE_PAUSE ? STATUS_NO_DATA_DETECTED : STATUS_SUCCESS;
        break;
    }
    case SRB_SET_STREAM_STATE:
        status = SetStreamState(device, stream, srb->StreamObject, static_cast<LONG>(srb->CommandData.StreamState));
        break;
    case SRB_GET_STREAM_PROPERTY:
        status = GetStreamProperty(stream, srb);
        break;
    case SRB_INDICATE_MASTER_CLOCK:
        // Completions on the frame thread read it while the client may change it.
        __atomic_store_n(&stream->masterClock, stream->streamNumber == 0 ? srb->CommandData.MasterClockHandle : nullptr,
                         __ATOMIC_RELEASE);
        status = STATUS_SUCCESS;
        break;
    default:
        break;
    }
    Complete(srb, status);
}

// ---- cancellation and time-outs -----------------------------------------------------------

void CancelRequest(HW_STREAM_REQUEST_BLOCK* srb) {
    if (!(srb->Flags & (SRB_HW_FLAGS_DATA_TRANSFER | SRB_HW_FLAGS_STREAM_REQUEST))) return;
    CamStream* stream = StreamOf(srb);
    if (!stream || stream->signature != kStreamSignature) return;
    CamDevice* device = stream->device;
    auto* ext = ExtensionOf(srb);
    UCHAR* freeBuffer = nullptr;
    bool found = false;
    {
        AnyLevelSpinLock current(&stream->currentRequestLock);
        if (stream->currentRequest == ext) {
            // The rest of this frame is discarded: the packet loop finds no current request.
            if (IsIso(stream) && !stream->rawDelivery) freeBuffer = ext->rawBuffer;
            stream->currentRequest = nullptr;
            found = true;
        } else {
            KeAcquireSpinLockAtDpcLevel(&stream->pendingReadsLock);
            for (LIST_ENTRY* e = stream->pendingReads.Flink; e != &stream->pendingReads; e = e->Flink) {
                if (e != &ext->link) continue;
                if (!stream->rawDelivery) freeBuffer = ext->rawBuffer;
                RemoveEntryList(e);
                found = true;
                break;
            }
            KeReleaseSpinLockFromDpcLevel(&stream->pendingReadsLock);
        }
    }
    if (!found) return;  // already with the frame thread, or a control request
    if (freeBuffer) PutRawBuffer(device, freeBuffer);
    ext->rawBuffer = nullptr;
    HeaderOf(srb)->DataUsed = 0;
    Complete(srb, STATUS_CANCELLED);
}

void RequestTimeout(HW_STREAM_REQUEST_BLOCK* srb) {
    __atomic_store_n(&srb->TimeoutCounter, __atomic_load_n(&srb->TimeoutOriginal, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
}

// ---- raw buffer pool ------------------------------------------------------------------------

UCHAR* GetRawBuffer(CamDevice* device, ULONG size) {
    {
        SpinLockGuard guard(&device->rawBufferLock);
        for (RawBufferNode* node = device->rawBufferList; node; node = node->next) {
            if (node->freeFlag == 1 && node->size == size) {
                node->freeFlag = 0;
                return node->buffer;
            }
        }
    }
    auto* node = static_cast<RawBufferNode*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(RawBufferNode), TAG_WDM));
    if (!node) return nullptr;
    auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size, TAG_WDM));
    if (!buffer) {
        ExFreePool(node);
        return nullptr;
    }
    node->freeFlag = 0;
    node->size = size;
    node->buffer = buffer;
    node->next = nullptr;
    SpinLockGuard guard(&device->rawBufferLock);
    device->rawBufferCount += 1;
    RawBufferNode** tail = &device->rawBufferList;
    while (*tail) tail = &(*tail)->next;
    *tail = node;
    return buffer;
}

void PutRawBuffer(CamDevice* device, UCHAR* buffer) {
    SpinLockGuard guard(&device->rawBufferLock);
    for (RawBufferNode* node = device->rawBufferList; node; node = node->next) {
        if (node->buffer == buffer) {
            node->freeFlag = 1;
            return;
        }
    }
}

ULONG StreamDroppedFrames(const HW_STREAM_REQUEST_BLOCK* srb) {
    if (!srb || !srb->StreamObject || !srb->StreamObject->HwStreamExtension) return 0;
    return static_cast<const CamStream*>(srb->StreamObject->HwStreamExtension)->droppedFrames.load();
}

void FreeRawBufferPool(CamDevice* device) {
    RawBufferNode* list = nullptr;
    {
        SpinLockGuard guard(&device->rawBufferLock);
        list = device->rawBufferList;
        device->rawBufferList = nullptr;
        device->rawBufferCount = 0;
    }
    // Uninitialisation comes after every stream is closed and every request completed, so no
    // request can still be using a buffer: one still marked as lent is a lost return. It is
    // freed with the rest (nothing else could ever free it) and counted so the loss shows.
    ULONG stillLent = 0;
    while (list) {
        RawBufferNode* next = list->next;
        if (list->freeFlag != 1) stillLent += 1;
        ExFreePool(list->buffer);
        ExFreePool(list);
        list = next;
    }
    if (stillLent) DbgPrint("FreeRawBufferPool: %u raw buffers never returned\n", stillLent);
}
