// The camera's adapter handler: its own part of every adapter request before the framework's,
// the stream routines it installs at open, and the framework interface query.
#include <cstring>

#include "framework/framework_interface.h"
#include "minidriver/camera_minidriver.h"
#include "minidriver/capture_control.h"
#include "minidriver/formats.h"
#include "minidriver/properties.h"
#include "minidriver/raw_frame.h"
#include "minidriver/selective_suspend.h"
#include "minidriver/settings.h"
#include "minidriver/settings_points.h"
#include "imaging/library.h"
#include "platform/debug.h"
#include "platform/pool.h"

// Handles the camera's adapter requests ahead of the framework. CameraAdapterHandler gets the
// context and bus device from AdapterDispatch, runs the camera's own step for each command it
// knows, and ends each path either by passing the request to the framework through
// FrameworkCompletion or by completing it itself through OwnCompletion, never both. Initialization
// registers this extended table and sets up the bridge, idle logic and bus speed. Initialization
// complete fetches the framework interface; its SetVideoFormat and SetIsoPipeState are later used
// by format changes. Opening a stream installs CameraStreamControl, which snapshots and restores
// FormatInForce around CheckFormat, because CheckFormat writes the codes of what it matched into
// the context.
const DeviceCallbacksExtended kCameraCallbacks{
    nullptr,
    &CameraInitialize,
    &CameraUninitialize,
    &CameraProcessPacket,
    &CameraNewFrame,
    &CameraProcessRawFrame,
    &CameraStartCapture,
    &NORCAM_StopVideoCapture,
    &CameraConfigure,
    &CameraSaveState,
    &NORCAM_RestoreState,
    &CameraAllocateBandwidth,
    &CameraFreeBandwidth,
};

// This table matches the extended one except for the Basic packet, frame, capture, configure and
// bandwidth routines. It is the table FrameworkCompletion hands to AdapterDispatch.
const DeviceCallbacksBasic kCameraBasicCallbacks{
    nullptr,
    &CameraInitialize,
    &CameraUninitialize,
    &CameraProcessPacketBasic,
    &CameraNewFrameBasic,
    &CameraProcessRawFrameBasic,
    &CameraStartCaptureBasic,
    &NORCAM_StopVideoCaptureBasic,
    &CameraConfigureBasic,
    &CameraSaveState,
    &NORCAM_RestoreState,
    &CameraAllocateBandwidthBasic,
    &CameraFreeBandwidthBasic,
};

// The framework allocates each device's context from this size and sends adapter requests to
// CameraAdapterHandler.
const MinidriverDescription kCameraMinidriver{sizeof(CameraContext), 4, &CameraAdapterHandler};

namespace {

// InitializeDevice reads this register once; bit 6 of its value picks the bus speed written by
// WriteBusSpeed.
constexpr USHORT kBusSpeedRegister = 0x8140;
constexpr ULONG kBusSpeedHigh = 2;
constexpr ULONG kBusSpeedFull = 1;
// Both UninitializeDevice and SurpriseRemoval pass this bound to CancelIdleRequest.
constexpr ULONG kSurpriseIdleWaitMs = 5000;
// This is a fixed pause at the end of UninitializeDevice, after the framework has the request.
constexpr LONGLONG kUninitializeSettleMs = 500;

// Comparing against 0 and exchanging 0 reads the flag atomically without changing it. The flag is
// set by BridgeMarkGone, or by a bridge transfer that found the device not connected or removed.
bool Gone(CameraContext* ctx) { return InterlockedCompareExchange(&ctx->bridge.deviceGone, 0, 0) != 0; }

// This forwards the request to the framework with the basic callback table. After this call a path
// must not complete the request again.
void FrameworkCompletion(HW_STREAM_REQUEST_BLOCK* srb) { AdapterDispatch(srb, &kCameraBasicCallbacks, nullptr, TRUE); }

// This completes an adapter request directly at the stream class; the framework never sees it.
void OwnCompletion(HW_STREAM_REQUEST_BLOCK* srb, NTSTATUS status) {
    srb->Status = status;
    StreamClassDeviceNotification(DeviceRequestComplete, srb->HwDeviceExtension, srb);
}

// This completes requests that CameraStreamControl has claimed by setting handled to TRUE.
void CompleteStreamRequest(HW_STREAM_REQUEST_BLOCK* srb, NTSTATUS status) {
    srb->Status = status;
    StreamClassStreamNotification(StreamRequestComplete, srb->StreamObject, srb);
}

// ---- Framework interface --------------------------------------------------------------------

NTSTATUS QueryFrameworkInterface(CameraContext* ctx) {
    // The record as this platform lays it out: its size is what the framework answers to.
    auto* buffer = static_cast<FrameworkInterface*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(FrameworkInterface), TAG_WDM));
    // The function returns before any IRP is built, so ctx->framework keeps whatever it held.
    // InitializationComplete then fails with this status.
    if (!buffer) return STATUS_INSUFFICIENT_RESOURCES;
    // The buffer is zeroed so that the SetIsoPipeState test below sees null when the framework
    // fills nothing in.
    std::memset(buffer, 0, sizeof *buffer);
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    KEVENT done;
    IO_STATUS_BLOCK io{};
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    // With no class device there is no IRP, and the status stays STATUS_UNSUCCESSFUL, so the
    // interface is treated as absent.
    IRP* irp = ctx->classDevice
                   ? IoBuildDeviceIoControlRequest(0, ctx->classDevice, nullptr, 0, nullptr, 0, FALSE, &done, &io)
                   : nullptr;
    if (irp) {
        IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_PNP;
        next->MinorFunction = IRP_MN_QUERY_INTERFACE;
        next->Parameters.QueryInterface.InterfaceType = &FRAMEWORK_INTERFACE_GUID;
        next->Parameters.QueryInterface.Size = static_cast<USHORT>(sizeof(FrameworkInterface));
        next->Parameters.QueryInterface.Version = FRAMEWORK_INTERFACE_VERSION;
        next->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(buffer);
        status = IofCallDriver(ctx->classDevice, irp);
        // The IRP was built with the done event, which is signalled when it completes. A pending
        // call is therefore waited out here, and its real result is read from io.
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = io.Status;
        }
    }
    // The interface counts as present only with its fourth operation filled.
    if (NT_SUCCESS(status) && buffer->SetIsoPipeState) {
        // The copy happens only when SetIsoPipeState is non-null, so a nonzero framework.Version
        // always comes with SetIsoPipeState filled. ChangeCaptureFormat relies on that.
        ctx->framework = *buffer;
    } else {
        // A Version of 0 is what SRB_SET_DATA_FORMAT checks before it calls SetVideoFormat.
        std::memset(&ctx->framework, 0, sizeof ctx->framework);
        ctx->framework.Version = 0;
    }
    ExFreePool(buffer);
    // Once the buffer is allocated the result is success whether or not the interface was found.
    // Callers tell the two apart only by ctx->framework.
    return STATUS_SUCCESS;
}

// ---- Adapter requests ---------------------------------------------------------------------------

void GetStreamInfo(CameraContext* ctx, HW_STREAM_REQUEST_BLOCK* srb) {
    HW_STREAM_DESCRIPTOR* d = srb->CommandData.StreamBuffer;
    // When the buffer is missing or too small nothing is filled in, but the status is still
    // reported and the request still goes to the framework.
    if (d && srb->NumberOfBytesToTransfer >= sizeof(HW_STREAM_HEADER)) {
        d->StreamHeader.NumberOfStreams = static_cast<USHORT>(ctx->numberOfStreams);
        d->StreamHeader.SizeOfHwStreamInformation = sizeof(HW_STREAM_INFORMATION);
        BuildDataRanges(ctx);
        RefreshAllFrameIntervals(ctx);
        const HW_STREAM_INFORMATION* descriptions = StreamDescriptions(ctx->highSpeed != 0);
        auto* info = reinterpret_cast<HW_STREAM_INFORMATION*>(reinterpret_cast<UCHAR*>(d) + sizeof(HW_STREAM_HEADER));
        // Only as many as there are streams, and only what the buffer holds.
        const ULONG room = (srb->NumberOfBytesToTransfer - sizeof(HW_STREAM_HEADER)) / sizeof(HW_STREAM_INFORMATION);
        // At most two descriptions are copied, whatever numberOfStreams says.
        for (ULONG i = 0; i < ctx->numberOfStreams && i < 2 && i < room; ++i) info[i] = descriptions[i];
        d->StreamHeader.NumDevPropArrayEntries = kDevicePropertySetCount;
        d->StreamHeader.DevicePropertiesArray = DevicePropertySets(ctx);
    }
    ReportStreamInfoStatus(ctx->highSpeed);
    FrameworkCompletion(srb);
}

void OpenStream(CameraContext* ctx, HW_STREAM_REQUEST_BLOCK* srb) {
    HW_STREAM_OBJECT* so = srb->StreamObject;
    // Both flags are set before any check, so they stay set even when the open fails below.
    InterlockedExchange(&ctx->streamOpen, 1);
    InterlockedExchange(&ctx->firstReadAfterOpen, 1);
    // A suspended device is woken before the open goes on. This is skipped once the device is
    // gone.
    if (ctx->selectiveSuspend && !Gone(ctx) && InterlockedCompareExchange(&ctx->suspended, 0, 0)) WakeDevice(ctx);
    if (so) {
        // The stream routines are installed before the gone check, so a failed open still leaves
        // them in place.
        so->ReceiveDataPacket = AsStreamSlot(&CameraStreamData);
        so->ReceiveControlPacket = AsStreamSlot(&CameraStreamControl);
    }
    if (Gone(ctx)) return OwnCompletion(srb, STATUS_DEVICE_NOT_CONNECTED);
    // CloseStream does not rearm the idle timer; only NotifyIdleState and InitializationComplete
    // arm it.
    CancelIdleTimer(ctx);
    const KSDATAFORMAT* format = srb->CommandData.OpenFormat;
    // A format with no frame interval would reach the frame-rate divisions of capture start.
    if (!so || !CheckFormat(format, so->StreamNumber, ctx) ||
        reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format)->VideoInfoHeader.AvgTimePerFrame <= 0)
        return OwnCompletion(srb, STATUS_INVALID_PARAMETER);
    // The cast is relied on only after CheckFormat has accepted the format for this stream.
    const KS_BITMAPINFOHEADER& b = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(format)->VideoInfoHeader.bmiHeader;
    ctx->averageFrameSize = b.biSizeImage;
    // Width and height are stored first, because the resolution code is then derived from the
    // values just written.
    WriteULongRelease(&ctx->customWidth, static_cast<ULONG>(b.biWidth));
    WriteULongRelease(&ctx->customHeight, static_cast<ULONG>(b.biHeight));
    WriteULongRelease(&ctx->resolutionCode, ResolutionCodeOf(ctx->customWidth, ctx->customHeight));
    FrameworkCompletion(srb);
    // formatAccepted is set only after the framework has taken the request. STOP, close and
    // uninitialize clear it.
    ctx->formatAccepted = 1;
}

void CloseStream(CameraContext* ctx, HW_STREAM_REQUEST_BLOCK* srb) {
    InterlockedExchange(&ctx->streamOpen, 0);
    UpdateSetting19Bits(ctx, 0);
    ctx->formatAccepted = 0;
    FrameworkCompletion(srb);
}

void InitializeDevice(CameraContext* ctx, HW_STREAM_REQUEST_BLOCK* srb) {
    // 1. Defaults.
    ctx->idleTimeoutSeconds = 90;
    // Every idle flag is cleared before InitializeIdleLogic runs, so a reused context starts
    // awake, unarmed and not uninitialised.
    for (volatile LONG* flag : {&ctx->suspended, &ctx->idleTimerArmed, &ctx->waking, &ctx->idleRequestPending,
                                &ctx->inUse, &ctx->uninitialised})
        InterlockedExchange(flag, 0);
    ctx->idleRequest = nullptr;
    ctx->deviceRemoved = 0;
    ctx->selectiveSuspend = 0;
    ctx->formatsHigh = ctx->formatsFull = nullptr;
    // The record counts are preset even though the tables are still null.
    ctx->formatsHighCount = ctx->formatsFullCount = kFormatRecordsPerSpeed;
    ctx->library.context = nullptr;
    ctx->conversionStage = ctx->finishingStage = nullptr;
    InitializeIdleLogic(ctx);

    // 2. Devices from the port configuration, the bridge, the extended callbacks.
    if (PORT_CONFIGURATION_INFORMATION* config = srb->CommandData.ConfigInfo) {
        ctx->classDevice = config->ClassDeviceObject;
        ctx->physicalDevice = config->PhysicalDeviceObject;
        // The registry device prefers the real physical device object when the configuration has
        // one.
        ctx->registryDevice = config->RealPhysicalDeviceObject ? config->RealPhysicalDeviceObject
                                                               : config->PhysicalDeviceObject;
    }
    BridgeInitialize(&ctx->bridge, ctx);
    RegisterExtendedCallbacks(ctx, &kCameraCallbacks, CALLBACK_VERSION_EXTENDED, kCameraOptions);

    // 3. The framework configures the device and calls Initialize.
    FrameworkCompletion(srb);
    // The request was already completed by the framework. A device that did not reach state 2 gets
    // no bus speed, no events and no settings.
    if (DeviceFromContext(ctx)->started.load() != 2) return;  // the device did not come up

    // 4. Bus speed: bit 6 of the speed strap clear is high speed (a failed read counts so).
    UCHAR strap = 0;
    (void)BridgeTransfer(&ctx->bridge, FALSE, BRIDGE_OP_REGISTER_READ, 1, kBusSpeedRegister, &strap);
    // For example, a strap of 0x40 gives full speed (1). A strap of 0x00, or a failed read that
    // leaves it at 0, gives high speed (2).
    const ULONG speed = (strap & 0x40) ? kBusSpeedFull : kBusSpeedHigh;
    ctx->highSpeed = speed == kBusSpeedHigh ? 1 : 0;
    WriteBusSpeed(ctx, speed);

    // 5.
    ctx->formatAccepted = 0;
    InterlockedExchange(&ctx->frameGrabArmed, 0);
    InterlockedExchange(&ctx->frameGrabBusy, 0);
    KeInitializeEvent(&ctx->frameGrabEvent, NotificationEvent, FALSE);
    // Both are notification events that start unsignalled; the frame-grab flags above are cleared
    // before its event is set up.
    KeInitializeEvent(&ctx->idleDone, NotificationEvent, FALSE);

    // 6. Settings and DSP start-up.
    LoadSettingsOnce(ctx);
}

void UninitializeDevice(CameraContext* ctx, HW_STREAM_REQUEST_BLOCK* srb) {
    // The idle setting is chosen only when bandwidth was allotted, an interface copy exists and
    // the device still answers the presence read.
    if (ctx->AllotBandWidth == 1 && ctx->interfaceCopy && IsDevicePresent(&ctx->bridge)) SelectIdleSetting(ctx);
    // This flag is set before the timer is cancelled, so a NotifyIdleState arriving now cannot arm
    // the timer again.
    InterlockedExchange(&ctx->uninitialised, 1);
    CancelIdleTimer(ctx);
    // Nothing of the idle logic may run on after the context is gone.
    CancelIdleRequest(ctx, kSurpriseIdleWaitMs);
    // Timer, idle request and queued idle work are all stopped before the framework is told to
    // uninitialize.
    DrainIdleWork(ctx);
    FrameworkCompletion(srb);
    ctx->formatAccepted = 0;
    LARGE_INTEGER settle = RelativeMs(kUninitializeSettleMs);
    KeDelayExecutionThread(KernelMode, FALSE, &settle);
}

void InitializationComplete(CameraContext* ctx, HW_STREAM_REQUEST_BLOCK* srb) {
    // This fails only when the interface buffer cannot be allocated. A missing interface still
    // succeeds.
    NTSTATUS status = QueryFrameworkInterface(ctx);
    if (NT_SUCCESS(status)) ReportVersions(ctx);
    ctx->running = 0;
    InterlockedExchange(&ctx->suspended, 0);
    if (NT_SUCCESS(status) && ctx->AllotBandWidth == 1 && ctx->interfaceCopy) {
        ULONG packetSize = 0;
        // The streaming alternate setting is selected only when bandwidth is allotted and an
        // interface copy exists; a failure here becomes the completion status.
        status = SelectStreamingSetting(ctx, STATUS_DEVICE_NOT_CONNECTED, &packetSize);
        if (NT_SUCCESS(status)) DbgPrint("SelectAlternateInterface Success.%d\n", ctx->interfaceCopy->AlternateSetting);
    }
    OwnCompletion(srb, status);
    WriteStatusValue("DeviceStatus", 0);
    // The timer is armed only under selective suspend and while no notification has marked the
    // device in use.
    if (ctx->selectiveSuspend && !InterlockedCompareExchange(&ctx->inUse, 0, 0)) ArmIdleTimer(ctx);
}

void SurpriseRemoval(CameraContext* ctx, HW_STREAM_REQUEST_BLOCK* srb) {
    // Marking the bridge gone first makes every later transfer, including any made by the library,
    // fail at once with STATUS_DEVICE_NOT_CONNECTED.
    BridgeMarkGone(&ctx->bridge);
    InterlockedExchange(&ctx->deviceRemoved, 1);
    CancelIdleTimer(ctx);
    // An idle request is cancelled only while the device is suspended.
    if (InterlockedCompareExchange(&ctx->suspended, 0, 0)) CancelIdleRequest(ctx, kSurpriseIdleWaitMs);
    KV_SurpriseRemoval(LibraryHandleOf(ctx), &ctx->library);
    FrameworkCompletion(srb);
}

void NotifyIdleState(CameraContext* ctx, HW_STREAM_REQUEST_BLOCK* srb) {
    // Each notification flips inUse whatever the request carries. Going from 0 to 1 cancels the
    // timer and wakes the device; going from 1 to 0 arms the timer unless uninitialize has begun.
    const LONG inUse = InterlockedCompareExchange(&ctx->inUse, 0, 0) ? 0 : 1;
    InterlockedExchange(&ctx->inUse, inUse);
    if (ctx->selectiveSuspend) {
        if (inUse) {
            CancelIdleTimer(ctx);
            WakeDevice(ctx);
        } else if (!InterlockedCompareExchange(&ctx->uninitialised, 0, 0)) {
            ArmIdleTimer(ctx);  // writes DeviceStatus = 1
        }
    }
    FrameworkCompletion(srb);
}

}  // namespace

void CameraAdapterHandler(HW_STREAM_REQUEST_BLOCK* srb) {
    DEVICE_OBJECT* busDevice = nullptr;
    // This call, with no callbacks and FALSE, only yields the context and bus device. The
    // framework's own handling happens later in FrameworkCompletion.
    auto* ctx = static_cast<CameraContext*>(AdapterDispatch(srb, nullptr, &busDevice, FALSE));
    switch (srb->Command) {
        case SRB_GET_STREAM_INFO: return GetStreamInfo(ctx, srb);
        case SRB_OPEN_STREAM: return OpenStream(ctx, srb);
        case SRB_CLOSE_STREAM: return CloseStream(ctx, srb);
        case SRB_GET_DEVICE_PROPERTY:
        case SRB_SET_DEVICE_PROPERTY: {
            const BOOLEAN set = srb->Command == SRB_SET_DEVICE_PROPERTY;
            // Device property requests are answered by the camera alone and never reach the
            // framework.
            return OwnCompletion(srb, HandleDeviceProperty(set, busDevice, ctx, srb));
        }
        case SRB_INITIALIZE_DEVICE: return InitializeDevice(ctx, srb);
        case SRB_UNINITIALIZE_DEVICE: return UninitializeDevice(ctx, srb);
        case SRB_GET_DATA_INTERSECTION: return OwnCompletion(srb, IntersectFormat(srb));
        case SRB_INITIALIZATION_COMPLETE: return InitializationComplete(ctx, srb);
        case SRB_SURPRISE_REMOVAL: return SurpriseRemoval(ctx, srb);
        case SRB_NOTIFY_IDLE_STATE: return NotifyIdleState(ctx, srb);
        // Any other command goes to the framework unchanged.
        default: return FrameworkCompletion(srb);
    }
}

// ---- Stream routines --------------------------------------------------------------------------

// What the library produces for the open stream: the format and resolution codes it was started
// with, and the parser's raw-frame limit that goes with them.
struct FormatInForce {
    // maxRawFrame is saved with the codes because CheckFormat may change it together with them.
    ULONG formatCode, resolutionCode, customWidth, customHeight, maxRawFrame;
};

FormatInForce FormatInForceOf(const CameraContext* ctx) {
    return {ctx->formatCode, ctx->resolutionCode, ctx->customWidth, ctx->customHeight, ctx->parser.maxRawFrame};
}

// All five values are written with release semantics, the same way OpenStream publishes them.
void RestoreFormatInForce(CameraContext* ctx, const FormatInForce& f) {
    WriteULongRelease(&ctx->formatCode, f.formatCode);
    WriteULongRelease(&ctx->resolutionCode, f.resolutionCode);
    WriteULongRelease(&ctx->customWidth, f.customWidth);
    WriteULongRelease(&ctx->customHeight, f.customHeight);
    WriteULongRelease(&ctx->parser.maxRawFrame, f.maxRawFrame);
}

// A new format for the open stream (the framework has taken its copy): the library is started
// again for it, or it would go on producing pictures of the old size and layout. While the
// stream runs its pipe is paused for that; the resumption restarts capture with the new codes.
void ChangeCaptureFormat(CameraContext* ctx, const KS_DATAFORMAT_VIDEOINFOHEADER* f, const FormatInForce& before) {
    const KS_BITMAPINFOHEADER& b = f->VideoInfoHeader.bmiHeader;
    const ULONG width = static_cast<ULONG>(b.biWidth), height = static_cast<ULONG>(b.biHeight);
    const ULONG resolution = ResolutionCodeOf(width, height);
    ctx->averageFrameSize = b.biSizeImage;
    // A non-positive frame time leaves the previous avgTimePerFrame in place.
    if (f->VideoInfoHeader.AvgTimePerFrame > 0) ctx->avgTimePerFrame = f->VideoInfoHeader.AvgTimePerFrame;
    // Custom sizes are compared only for the custom resolution. For example, 640x480 to 640x480
    // with the same format code returns here, while custom 300x200 to custom 320x200 goes on.
    if (ctx->formatCode == before.formatCode && resolution == before.resolutionCode &&
        (resolution != kResolutionCustom || (width == before.customWidth && height == before.customHeight)))
        return;
    // The new codes come from the context, where CheckFormat left them, and are saved before the
    // old ones are put back.
    const ULONG newCode = ctx->formatCode, newMaxRaw = ctx->parser.maxRawFrame;
    const bool running = ctx->running != 0;
    // Until the library has been started again the pictures it makes keep the old layout.
    RestoreFormatInForce(ctx, before);
    // The pipe is paused only while running. The caller reached here only with a nonzero Version,
    // so SetIsoPipeState is present.
    const bool paused = running && NT_SUCCESS(ctx->framework.SetIsoPipeState(ctx, 1));
    // The new codes are in place before the pipe resumes, so the restart picks them up.
    RestoreFormatInForce(ctx, FormatInForce{newCode, resolution, width, height, newMaxRaw});
    if (paused) {
        ctx->framework.SetIsoPipeState(ctx, 0);
    } else if (!running) {
        // A stopped stream gets its capture stopped and started again directly, with the new
        // codes.
        NORCAM_StopVideoCapture(ctx->busDevice, ctx, 0);
        CameraStartCapture(ctx->busDevice, ctx, 0);
    }
    // A running stream whose pipe would not pause keeps the old library start: the raw-frame
    // callback drops its pictures rather than hand them out as the new format.
}

// Data packets are never claimed here; the framework handles all of them.
void CameraStreamData(HW_STREAM_REQUEST_BLOCK*, PVOID, BOOLEAN* handled) { *handled = FALSE; }

void CameraStreamControl(HW_STREAM_REQUEST_BLOCK* srb, PVOID deviceContext, BOOLEAN* handled) {
    auto* ctx = static_cast<CameraContext*>(deviceContext);
    *handled = FALSE;
    // A request without a stream object is checked against stream 0.
    const ULONG streamNumber = srb->StreamObject ? srb->StreamObject->StreamNumber : 0;
    switch (srb->Command) {
        case SRB_SET_STREAM_STATE:
            AppendKernelMessage("SRB: SRB_SET_STREAM_STATE");
            switch (srb->CommandData.StreamState) {
                case KSSTATE_STOP:
                    // STOP also clears formatAccepted; PAUSE only stops running.
                    ctx->running = 0;
                    ctx->formatAccepted = 0;
                    break;
                case KSSTATE_PAUSE:
                    AppendKernelMessage("SRB: KSSTATE_PAUSE");
                    ctx->running = 0;
                    break;
                case KSSTATE_RUN:
                    AppendKernelMessage("KSSTATE_RUN");
                    ctx->running = 1;
                    // The picture and drop counts start from zero on each RUN.
                    ClearFrameCount(&ctx->parser.pictures);
                    ClearFrameCount(&ctx->parser.drops);
                    break;
                default: break;
            }
            // handled stays FALSE, so the framework also processes the state change.
            return;
        case SRB_GET_STREAM_PROPERTY: {
            STREAM_PROPERTY_DESCRIPTOR* p = srb->CommandData.PropertyInfo;
            // Requests for other property sets are left unclaimed for the framework.
            if (!p || !p->Property || !IsEqualGUID(p->Property->Set, PROPSETID_VIDCAP_DROPPEDFRAMES)) return;
            *handled = TRUE;
            if (p->Property->Id != KSPROPERTY_DROPPEDFRAMES_CURRENT) return CompleteStreamRequest(srb, STATUS_NOT_IMPLEMENTED);
            if (!p->PropertyInfo || p->PropertyOutputSize < sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S))
                return CompleteStreamRequest(srb, STATUS_BUFFER_TOO_SMALL);
            auto* out = static_cast<KSPROPERTY_DROPPEDFRAMES_CURRENT_S*>(p->PropertyInfo);
            out->PictureNumber = static_cast<LONGLONG>(FrameCount(&ctx->parser.pictures));
            // The frames the library rejected, and those lost before they reached it (no read
            // waiting, a hole in the packets), which only the framework sees.
            out->DropCount = static_cast<LONGLONG>(FrameCount(&ctx->parser.drops)) + StreamDroppedFrames(srb);
            out->AverageFrameSize = ctx->averageFrameSize;
            srb->ActualBytesTransferred = sizeof(KSPROPERTY_DROPPEDFRAMES_CURRENT_S);
            return CompleteStreamRequest(srb, STATUS_SUCCESS);
        }
        case SRB_PROPOSE_DATA_FORMAT: {
            *handled = TRUE;
            // A proposal is a question: the format in force stays (the check records the code of
            // what it matched, which would size the pictures of the running stream wrongly).
            const FormatInForce kept = FormatInForceOf(ctx);
            const bool match = CheckFormat(srb->CommandData.OpenFormat, streamNumber, ctx);
            // The context is restored whether or not the format matched.
            RestoreFormatInForce(ctx, kept);
            return CompleteStreamRequest(srb, match ? STATUS_SUCCESS : STATUS_NO_MATCH);
        }
        case SRB_SET_DATA_FORMAT: {
            *handled = TRUE;
            const FormatInForce before = FormatInForceOf(ctx);
            if (!CheckFormat(srb->CommandData.OpenFormat, streamNumber, ctx))
                return CompleteStreamRequest(srb, STATUS_NO_MATCH);
            srb->Status = STATUS_SUCCESS;
            bool replaced = false;
            // Without the framework's SetVideoFormat the format cannot be replaced, so the old one
            // is restored below.
            if (ctx->framework.Version != 0 && ctx->framework.SetVideoFormat) {
                if (ctx->framework.SetVideoFormat(ctx, srb)) {
                    const auto* f = reinterpret_cast<const KS_DATAFORMAT_VIDEOINFOHEADER*>(srb->CommandData.OpenFormat);
                    // The accepted size is stored truncated to USHORT.
                    ctx->acceptedWidth = static_cast<USHORT>(f->VideoInfoHeader.bmiHeader.biWidth);
                    ctx->acceptedHeight = static_cast<USHORT>(f->VideoInfoHeader.bmiHeader.biHeight);
                    ChangeCaptureFormat(ctx, f, before);
                    replaced = true;
                }
            }
            // The stream keeps its format when the framework did not take the new one.
            if (!replaced) RestoreFormatInForce(ctx, before);
            // The request completes with whatever srb->Status holds after the framework call,
            // which is STATUS_SUCCESS if nothing changed it.
            return CompleteStreamRequest(srb, srb->Status);
        }
        case SRB_GET_DATA_FORMAT:
            *handled = TRUE;
            // The current format is never reported; this request is always claimed and refused.
            return CompleteStreamRequest(srb, STATUS_NOT_IMPLEMENTED);
        default: return;
    }
}
