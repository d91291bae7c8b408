// Adapter requests handed over by the minidriver's adapter handler, the stream entry points
// installed at open, and the interface query.
#include <cstring>
#include <new>

#include "framework/bulk.h"
#include "framework/device_event.h"
#include "framework/framework_interface.h"
#include "framework/iso.h"
#include "framework/power.h"
#include "framework/stream.h"
#include "framework/stream_properties.h"
#include "platform/debug.h"
#include "platform/pool.h"
#include "platform/sync.h"

namespace {

// Categories of the device, in the order the stream information lists them.
constexpr GUID kTopologyCategories[3] = {KSCATEGORY_VIDEO, PINNAME_VIDEO_STILL, KSCATEGORY_CAPTURE};
const HW_STREAM_TOPOLOGY kTopology{3, kTopologyCategories};

const FrameworkInterface kInterfaceTemplate{
    FRAMEWORK_INTERFACE_SIZE, FRAMEWORK_INTERFACE_VERSION, nullptr, nullptr, nullptr,
    &WaitDeviceEvent, &BulkTransfer, &SetVideoFormat, &SetIsoPipeState, &CancelBulkTransfer,
};

CamDevice* DeviceOf(HW_STREAM_REQUEST_BLOCK* srb) { return static_cast<CamDevice*>(srb->HwDeviceExtension); }

NTSTATUS CallInitLike(CbInitialize cb, CamDevice* device) {
    return cb ? cb(device->lowerDevice, ContextFromDevice(device)) : STATUS_SUCCESS;
}

// A format from a client: the video info header, with its bitmap header of biSize bytes, must
// lie inside the FormatSize the format declares.
KS_DATAFORMAT_VIDEOINFOHEADER* CheckedVideoFormat(KSDATAFORMAT* format) {
    if (!format || format->FormatSize < sizeof(KS_DATAFORMAT_VIDEOINFOHEADER)) return nullptr;
    auto* f = reinterpret_cast<KS_DATAFORMAT_VIDEOINFOHEADER*>(format);
    ULONG biSize = f->VideoInfoHeader.bmiHeader.biSize;
    if (biSize < sizeof(KS_BITMAPINFOHEADER) || biSize > format->FormatSize) return nullptr;
    if (static_cast<ULONGLONG>(sizeof(KSDATAFORMAT)) + KS_VIDEOINFOHEADER_FIXED + biSize > format->FormatSize)
        return nullptr;
    return f;
}

KS_VIDEOINFOHEADER* CopyVideoInfo(const KS_DATAFORMAT_VIDEOINFOHEADER* f) {
    ULONG bytes = f->VideoInfoHeader.bmiHeader.biSize + KS_VIDEOINFOHEADER_FIXED;
    auto* copy = static_cast<KS_VIDEOINFOHEADER*>(ExAllocatePoolWithTag(NonPagedPool, bytes, TAG_WDM));
    if (copy) std::memcpy(copy, &f->VideoInfoHeader, bytes);
    return copy;
}

NTSTATUS InitializeDevice(CamDevice* device, HW_STREAM_REQUEST_BLOCK* srb, const DeviceCallbacksBasic* basic) {
    // A minidriver that did not ask for its context first registered nothing: the record is
    // begun here instead. From here on the table in force is fixed.
    if (!device->registrationOpen) device = new (device) CamDevice{};
    device->registrationOpen = 0;
    PORT_CONFIGURATION_INFORMATION* config = srb->CommandData.ConfigInfo;
    if (!config) return STATUS_INVALID_PARAMETER;
    if (config->NumberOfAccessRanges > 0) return STATUS_NO_SUCH_DEVICE;
    if (config->ClassDeviceObject) {
        config->ClassDeviceObject->Flags |= DO_DIRECT_IO;
        config->ClassDeviceObject->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    device->lowerDevice = config->PhysicalDeviceObject;
    device->ownDevice = config->ClassDeviceObject;
    device->physicalDevice = config->RealPhysicalDeviceObject ? config->RealPhysicalDeviceObject : device->lowerDevice;
    InitializeListHead(&device->FrameQueue);
    KeInitializeSemaphore(&device->frameWake, 0, 0x7FFFFFFF);
    KeInitializeEvent(&device->frameLetGo, SynchronizationEvent, FALSE);
    device->signature = CAM_DEVICE_SIGNATURE;
    if (!IsExtendedForm(device)) {
        if (basic)
            device->callbacks.basic = *basic;
        else
            device->callbacks.basic = DeviceCallbacksBasic{};
    }
    device->streamCount = 1;
    device->streams[0] = device->streams[1] = nullptr;
    device->powerState = 1;
    // The locks exist before anything can reach them (the stream side's raw buffer pool is
    // touched from the configuration on).
    for (int i = 0; i < CAM_MAX_STREAMS; ++i) {
        InitializeListHead(&device->controlQueue[i]);
        device->controlBusy[i] = 0;
    }
    KeInitializeSpinLock(&device->controlLock);
    KeInitializeSpinLock(&device->frameQueueLock);
    KeInitializeSpinLock(&device->rawBufferLock);
    KeInitializeEvent(&device->vendorRequestsDone, SynchronizationEvent, FALSE);
    KeInitializeSpinLock(&device->vendorCountLock);
    KeInitializeEvent(&device->recoveryEnded, SynchronizationEvent, FALSE);
    InterlockedExchange(&device->pendingPipeStateWork, 0);
    KeInitializeEvent(&device->pipeStateWorkDone, SynchronizationEvent, FALSE);
    InterlockedExchange(&device->stillUsers, 0);
    KeInitializeEvent(&device->stillUsersDone, SynchronizationEvent, FALSE);
    device->started.store(1);

    NTSTATUS status = ConfigureDevice(device);
    if (!NT_SUCCESS(status)) {
        // The device stays uninitialised; nothing may reach the bus on its behalf.
        device->started.store(0);
        return status;
    }
    config->StreamDescriptorSize =
        static_cast<ULONG>(sizeof(HW_STREAM_HEADER) + device->streamCount * sizeof(HW_STREAM_INFORMATION));
    device->surpriseRemoved.store(0);
    device->started.store(2);
    device->eventEnableCount = 0;
    return STATUS_SUCCESS;
}

NTSTATUS GetStreamInfo(CamDevice* device, HW_STREAM_REQUEST_BLOCK* srb) {
    HW_STREAM_DESCRIPTOR* d = srb->CommandData.StreamBuffer;
    if (!d) return STATUS_INVALID_PARAMETER;
    HW_STREAM_HEADER& h = d->StreamHeader;
    h.NumberOfStreams = static_cast<USHORT>(device->streamCount);
    h.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
    h.Topology = &kTopology;
    if (device->options & CAM_OPTION_DEVICE_EVENTS) {
        h.NumDevEventArrayEntries = 1;
        h.DeviceEventsArray = DeviceEventSet();
        h.DeviceEventRoutine = &DeviceEventRoutine;
    }
    auto* info = reinterpret_cast<HW_STREAM_INFORMATION*>(reinterpret_cast<UCHAR*>(d) + sizeof(HW_STREAM_HEADER));
    for (ULONG i = 0; i < device->streamCount && i < CAM_MAX_STREAMS; ++i) {
        info[i].NumberOfPossibleInstances = 1;
        info[i].DataFlow = KSPIN_DATAFLOW_OUT;
        info[i].DataAccessible = TRUE;
        info[i].Category = info[i].Name = i == 0 ? &PINNAME_VIDEO_CAPTURE : &PINNAME_VIDEO_STILL;
        info[i].NumStreamPropArrayEntries = kStreamPropertySetCount;
        info[i].StreamPropertiesArray = StreamPropertySets();
    }
    return STATUS_SUCCESS;
}

NTSTATUS OpenStream(CamDevice* device, HW_STREAM_REQUEST_BLOCK* srb) {
    HW_STREAM_OBJECT* so = srb->StreamObject;
    if (!so || !so->HwStreamExtension) return STATUS_INVALID_PARAMETER;
    // The stream class hands over zeroed memory; the record, with its atomics, begins here.
    auto* stream = new (so->HwStreamExtension) CamStream{};
    LONG i = static_cast<LONG>(so->StreamNumber);
    if (i < 0 || i >= static_cast<LONG>(device->streamCount) || i >= CAM_MAX_STREAMS || device->openCount[i] >= 1)
        return STATUS_INVALID_PARAMETER;
    KS_DATAFORMAT_VIDEOINFOHEADER* format = CheckedVideoFormat(srb->CommandData.OpenFormat);
    if (!format) return STATUS_INVALID_PARAMETER;

    if (i == 1 && device->sharedStillPipe) {
        stream->sharedStill = 1;
        CamStream* video = device->streams[0];
        if (!video) return STATUS_INVALID_PARAMETER;
        bool matches = true;
        {
            SpinLockGuard guard(&video->formatLock);
            if (!video->videoFormat) return STATUS_INVALID_PARAMETER;
            if (device->options & CAM_OPTION_STILL_FORMAT_MATCH) {
                const KS_BITMAPINFOHEADER& want = format->VideoInfoHeader.bmiHeader;
                const KS_BITMAPINFOHEADER& have = video->videoFormat->bmiHeader;
                matches = want.biSize == have.biSize && std::memcmp(&want, &have, want.biSize) == 0;
            }
        }
        if (!matches) return STATUS_INVALID_PARAMETER;
    } else {
        stream->sharedStill = 0;
    }
    stream->streamNumber = static_cast<UCHAR>(i);
    stream->rawDelivery = (device->options >> i) & 1;

    // The format copy is made before the stream is prepared, so that running short of pool
    // never leaves a prepared stream behind an open that failed.
    KS_VIDEOINFOHEADER* copy = CopyVideoInfo(format);
    if (!copy) return STATUS_INSUFFICIENT_RESOURCES;

    device->streams[i] = stream;
    NTSTATUS status = InitStream(device, stream, &format->DataFormat);
    if (NT_SUCCESS(status)) status = PrepareStream(device, stream);
    if (!NT_SUCCESS(status)) {
        device->streams[i] = nullptr;
        ExFreePool(copy);
        return status;  // as the failed step said (no bandwidth, no pipe, short of pool, ...)
    }
    stream->minidriverDataHandler = AsMinidriverHandler(so->ReceiveDataPacket);
    stream->minidriverControlHandler = AsMinidriverHandler(so->ReceiveControlPacket);
    so->ReceiveDataPacket = &StreamDataEntry;
    so->ReceiveControlPacket = &StreamControlEntry;
    stream->streamState = KSSTATE_STOP;
    so->HwClockObject.HwClockFunction = nullptr;
    so->HwClockObject.ClockSupportFlags = 0;
    device->openCount[i] += 1;
    {
        SpinLockGuard guard(&stream->formatLock);
        stream->videoFormat = copy;
    }
    so->Dma = FALSE;
    so->Pio = TRUE;
    so->StreamHeaderMediaSpecific = sizeof(KS_FRAME_INFO);
    return status;
}

NTSTATUS CloseStream(CamDevice* device, HW_STREAM_REQUEST_BLOCK* srb) {
    HW_STREAM_OBJECT* so = srb->StreamObject;
    if (!so || !so->HwStreamExtension) return STATUS_INVALID_PARAMETER;
    auto* stream = static_cast<CamStream*>(so->HwStreamExtension);
    ULONG i = stream->streamNumber;
    if (i >= CAM_MAX_STREAMS || device->streams[i] != stream) return STATUS_INVALID_PARAMETER;
    // A pipe-state change queued before the close would otherwise reach the stream after it is
    // freed (or restart its transfers half way through the close).
    stream->flags.fetch_or(kStreamClosing);
    WaitForPipeStateWork(device);
    // The video pipe's assembly and the frame thread's still copy reach the still stream through
    // the device, not through its own requests.
    if (i == 1) WaitForStillUsers(device);
    // Every step runs whatever the one before returned (the stream must end), and the close
    // reports the first failure.
    NTSTATUS status = STATUS_SUCCESS;
    auto keepFirstFailure = [&status](NTSTATUS step) {
        if (NT_SUCCESS(status) && !NT_SUCCESS(step)) status = step;
    };
    if (stream->streaming.load()) keepFirstFailure(StopStreaming(device, stream));
    if (stream->prepared) keepFirstFailure(UnprepareStream(device, stream));
    keepFirstFailure(ReleaseStream(device, stream));
    if (stream->videoFormat) {
        ExFreePool(stream->videoFormat);
        stream->videoFormat = nullptr;
    }
    __atomic_store_n(&device->streams[i], nullptr, __ATOMIC_SEQ_CST);
    return status;
}

void StopOpenStreams(CamDevice* device) {
    for (int i = 0; i < CAM_MAX_STREAMS; ++i) {
        CamStream* s = device->streams[i];
        // Uninitialisation and surprise removal go on whatever the stop returns: the device is
        // leaving and nobody is there to take the status.
        if (s && s->streaming.load()) (void)StopStreaming(device, s);
    }
}

NTSTATUS UninitializeDevice(CamDevice* device) {
    StopOpenStreams(device);
    device->started.store(0);
    // Deferred vendor requests still queued fail at once now that the device is not started;
    // their completion routines run while the minidriver's context is still whole.
    // Each is bounded by the synchronous request's own limit (5 s), so the wait is too; the
    // count is read again after every wake, since a new request may have come and gone.
    while (InterlockedCompareExchange(&device->deferredVendorRequests, 0, 0) != 0) {
        LARGE_INTEGER limit = RelativeMs(1000);
        if (KeWaitForSingleObject(&device->vendorRequestsDone, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT)
            DbgPrint("UninitializeDevice: waiting for deferred vendor requests\n");
    }
    // A worker that brought the count to 0 may still be setting the event: once it has let go of
    // the count lock it touches the device no more.
    {
        KIRQL irql;
        KeAcquireSpinLock(&device->vendorCountLock, &irql);
        KeReleaseSpinLock(&device->vendorCountLock, irql);
    }
    NTSTATUS status = IsExtendedForm(device) ? CallInitLike(device->callbacks.extended.Uninitialize, device)
                                             : CallInitLike(device->callbacks.basic.Uninitialize, device);
    // The minidriver's and other drivers' own transfers end before their pipes go.
    if (IsExtendedForm(device)) (void)CancelAllPipeTransfers(device, FALSE);
    FreeConfiguration(device);
    FreeRawBufferPool(device);
    return status;
}

NTSTATUS SurpriseRemoval(CamDevice* device) {
    device->surpriseRemoved.store(1);
    StopOpenStreams(device);
    return STATUS_SUCCESS;
}

NTSTATUS CarryOut(CamDevice* device, HW_STREAM_REQUEST_BLOCK* srb, const DeviceCallbacksBasic* basic) {
    switch (srb->Command) {
        case SRB_GET_STREAM_INFO: return GetStreamInfo(device, srb);
        case SRB_OPEN_STREAM: return OpenStream(device, srb);
        case SRB_CLOSE_STREAM: return CloseStream(device, srb);
        case SRB_INITIALIZE_DEVICE: return InitializeDevice(device, srb, basic);
        case SRB_UNINITIALIZE_DEVICE: return UninitializeDevice(device);
        case SRB_UNKNOWN_DEVICE_COMMAND:
            if (srb->Irp && IoGetCurrentIrpStackLocation(srb->Irp)->MajorFunction == IRP_MJ_PNP)
                return AnswerInterfaceQuery(device, srb->Irp);
            return STATUS_NOT_IMPLEMENTED;
        case SRB_PAGING_OUT_DRIVER: return STATUS_SUCCESS;
        case SRB_SURPRISE_REMOVAL: return SurpriseRemoval(device);
        case SRB_CHANGE_POWER_STATE: return ChangePowerState(device, srb);
        default: return STATUS_NOT_IMPLEMENTED;
    }
}

}  // namespace

namespace {
// The interface lives as long as the device; a caller's reference changes nothing, but the
// routines are there, since a caller of an interface takes and drops a reference through them.
void InterfaceReferenceNoop(PVOID) {}
void InterfaceDereferenceNoop(PVOID) {}
}  // namespace

NTSTATUS AnswerInterfaceQuery(CamDevice* device, IRP* irp) {
    IO_STACK_LOCATION* sl = IoGetCurrentIrpStackLocation(irp);
    if (sl->MinorFunction != IRP_MN_QUERY_INTERFACE) return STATUS_NOT_IMPLEMENTED;
    auto& q = sl->Parameters.QueryInterface;
    if (!q.InterfaceType || !IsEqualGUID(*q.InterfaceType, FRAMEWORK_INTERFACE_GUID) ||
        q.Size != FRAMEWORK_INTERFACE_SIZE || q.Version != FRAMEWORK_INTERFACE_VERSION || !q.Interface)
        return STATUS_NOT_SUPPORTED;
    FrameworkInterface answer = kInterfaceTemplate;
    answer.Context = ContextFromDevice(device);
    answer.InterfaceReference = &InterfaceReferenceNoop;
    answer.InterfaceDereference = &InterfaceDereferenceNoop;
    std::memcpy(q.Interface, &answer, sizeof answer);
    irp->IoStatus.Status = STATUS_SUCCESS;
    return STATUS_SUCCESS;
}

PVOID AdapterDispatch(HW_STREAM_REQUEST_BLOCK* srb, const DeviceCallbacksBasic* basicTable, DEVICE_OBJECT** lowerDevice,
                      BOOLEAN complete) {
    CamDevice* device = DeviceOf(srb);
    if (srb->Command == SRB_INITIALIZE_DEVICE && !complete) {
        // The stream class hands over zeroed memory; the record, with its atomics, begins here,
        // before the minidriver registers its callbacks into it.
        device = new (device) CamDevice{};
        device->registrationOpen = 1;
    }
    PVOID context = ContextFromDevice(device);
    if (lowerDevice) *lowerDevice = device->lowerDevice;
    if (!complete) return context;
    srb->Status = CarryOut(device, srb, basicTable);
    StreamClassDeviceNotification(DeviceRequestComplete, device, srb);
    return context;
}

void RegisterExtendedCallbacks(PVOID deviceContext, const DeviceCallbacksExtended* table, ULONG version, ULONG options) {
    if (version != CALLBACK_VERSION_EXTENDED || !table) return;
    CamDevice* device = DeviceFromContext(deviceContext);
    if (!device->registrationOpen) {
        DbgPrint("RegisterExtendedCallbacks: refused outside device initialisation\n");
        return;
    }
    device->callbacks.extended = *table;
    device->callbackVersion = CALLBACK_VERSION_EXTENDED;
    device->options = options;
}

void StreamDataEntry(HW_STREAM_REQUEST_BLOCK* srb) {
    auto* stream = static_cast<CamStream*>(srb->StreamObject->HwStreamExtension);
    if (MinidriverStreamHandler handler = stream->minidriverDataHandler) {
        BOOLEAN taken = FALSE;
        handler(srb, ContextFromDevice(DeviceOf(srb)), &taken);
        if (taken) return;
    }
    HandleDataRequest(srb);
}

void StreamControlEntry(HW_STREAM_REQUEST_BLOCK* srb) {
    CamDevice* device = DeviceOf(srb);
    auto* stream = static_cast<CamStream*>(srb->StreamObject->HwStreamExtension);
    ULONG i = stream->streamNumber < CAM_MAX_STREAMS ? stream->streamNumber : 0;
    {
        SpinLockGuard guard(&device->controlLock);
        if (device->controlBusy[i] != 1) {
            device->controlBusy[i] = 1;
        } else {
            // Whoever holds the stream busy handles it after the request in hand, in order.
            auto* ext = static_cast<RequestExtension*>(srb->SRBExtension);
            ext->request = srb;
            InsertTailList(&device->controlQueue[i], &ext->link);
            return;
        }
    }
    for (;;) {
        BOOLEAN taken = FALSE;
        if (MinidriverStreamHandler handler = stream->minidriverControlHandler)
            handler(srb, ContextFromDevice(device), &taken);
        if (!taken) HandleControlRequest(srb);
        SpinLockGuard guard(&device->controlLock);
        if (IsListEmpty(&device->controlQueue[i])) {
            device->controlBusy[i] = 0;
            return;
        }
        LIST_ENTRY* e = RemoveHeadList(&device->controlQueue[i]);
        srb = CONTAINING_RECORD(e, RequestExtension, link)->request;
    }
}

BOOLEAN SetVideoFormat(PVOID deviceContext, HW_STREAM_REQUEST_BLOCK* srb) {
    (void)deviceContext;
    KSDATAFORMAT* raw = srb->CommandData.OpenFormat;
    if (!raw || !IsEqualGUID(raw->Specifier, KSDATAFORMAT_SPECIFIER_VIDEOINFO) || !srb->StreamObject) {
        srb->Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    KS_DATAFORMAT_VIDEOINFOHEADER* format = CheckedVideoFormat(raw);
    if (!format) {
        srb->Status = STATUS_INVALID_PARAMETER;
        return FALSE;
    }
    auto* stream = static_cast<CamStream*>(srb->StreamObject->HwStreamExtension);
    // The new copy is made first: a stream never loses its format to a failed allocation.
    KS_VIDEOINFOHEADER* copy = CopyVideoInfo(format);
    if (!copy) {
        srb->Status = STATUS_INSUFFICIENT_RESOURCES;
        return FALSE;
    }
    // Swapped under the format lock, freed after it: no reader can hold the old copy by then.
    KS_VIDEOINFOHEADER* old = nullptr;
    {
        SpinLockGuard guard(&stream->formatLock);
        old = stream->videoFormat;
        stream->videoFormat = copy;
    }
    if (old) ExFreePool(old);
    return TRUE;
}
