// Power changes, pipe pause and resumption, port status and enable.
#include "framework/power.h"

#include "framework/capture_calls.h"
#include "framework/frame_thread.h"
#include "framework/iso.h"
#include "framework/stream.h"
#include "framework/stream_util.h"
#include "platform/debug.h"
#include "platform/io.h"
#include "platform/pool.h"
#include "platform/workitem.h"

namespace {

constexpr ULONG kPowerD0 = 1;
constexpr ULONG kPowerD1 = 2;
constexpr ULONG kPowerD2 = 3;
constexpr ULONG kPowerD3 = 4;
constexpr ULONG kPipePause = 1;
constexpr ULONG kPipeResume = 0;
constexpr LARGE_INTEGER kPortRequestLimit = RelativeMs(30);

struct PipeStateWork {
    WORK_QUEUE_ITEM item;
    CamDevice* device;
    CamStream* stream;
    ULONG state;
};

// The video stream when it is open on an isochronous pipe, else null.
CamStream* OpenIsoVideoStream(CamDevice* device) {
    CamStream* video = device->streams[0];
    return video && video->pipeKind == kPipeKindIso ? video : nullptr;
}

// One port request, given up after 30 ms.
NTSTATUS PortRequest(CamDevice* device, ULONG code, PVOID argument) {
    return SendInternalRequest(device, code, argument, kPortRequestLimit, STATUS_UNSUCCESSFUL);
}

NTSTATUS PortStatusRequest(CamDevice* device, ULONG* portStatus) {
    *portStatus = 0;
    return PortRequest(device, IOCTL_INTERNAL_USB_GET_PORT_STATUS, portStatus);
}

void EndPipeStateWork(CamDevice* device) {
    if (InterlockedDecrement(&device->pendingPipeStateWork) == 0) KeSetEvent(&device->pipeStateWorkDone, 0, FALSE);
}

void ApplyPipeStateWorker(PVOID parameter) {
    auto* work = static_cast<PipeStateWork*>(parameter);
    CamDevice* device = work->device;
    // The close waits for this item, so the stream is still whole; one whose close has begun is
    // left as the close finds it.
    if (!(work->stream->flags.load() & kStreamClosing)) (void)ApplyPipeState(device, work->stream, work->state);
    ExFreePool(work);
    EndPipeStateWork(device);  // the last touch of the device
}

NTSTATUS Resume(CamDevice* device, CamStream* stream) {
    stream->pausedByMinidriver.store(0);
    stream->streaming.store(1);
    ULONG port = 0;
    if (NT_SUCCESS(GetPortStatus(device, &port)) && !(port & USBD_PORT_ENABLED)) (void)EnablePort(device);
    // The restart runs under the device lock so that a recovery queued before the pause cannot
    // restart the same transfers at the same time.
    DeviceLockGuard lock(device);
    NTSTATUS status = STATUS_SUCCESS;
    if (device->highSpeed) status = ResetStreamPipes(device, stream, device->interfaceInfo, FALSE);
    if (NT_SUCCESS(status)) {
        status = CallCaptureOp(device, stream->streamNumber, CaptureOp::StopCapture);
        if (NT_SUCCESS(status)) status = CallCaptureOp(device, stream->streamNumber, CaptureOp::StartCapture);
    }
    stream->syncPipeIndex = device->syncPipeIndex;
    stream->dataPipeIndex = device->isoDataPipeIndex;
    stream->pipeKind = kPipeKindIso;
    const NTSTATUS started = StartIsoTransfers(device, stream, TRUE);
    return NT_SUCCESS(status) ? started : status;
}

}  // namespace

NTSTATUS ChangePowerState(CamDevice* device, HW_STREAM_REQUEST_BLOCK* request) {
    const ULONG next = request->CommandData.DeviceState;
    const ULONG previous = device->powerState;
    if (next == previous) return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    switch (next) {
    case kPowerD0:
        if (previous == kPowerD3) {
            status = CallStateOp(device, false);
            if (CamStream* video = OpenIsoVideoStream(device)) {
                video->errorPending.store(0);
                video->pausedByMinidriver.store(0);
                video->streaming.store(1);
                (void)ApplyPipeState(device, video, kPipeResume);
            }
        }
        break;
    case kPowerD1:
    case kPowerD2:
        break;
    case kPowerD3:
        if (previous == kPowerD0) {
            if (CamStream* video = OpenIsoVideoStream(device)) {
                (void)ApplyPipeState(device, video, kPipePause);
                (void)CallCaptureOp(device, 0, CaptureOp::StopCapture);
            }
            // Powering down goes on whatever the minidriver reports; the request reports success.
            (void)CallStateOp(device, true);
        }
        break;
    default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
    device->powerState = next;
    return status;
}

NTSTATUS SetIsoPipeState(PVOID deviceContext, ULONG state) {
    CamDevice* device = DeviceFromContext(deviceContext);
    CamStream* video = device->streams[0];
    if (!video) return STATUS_SUCCESS;
    if (state > kPipePause || state == video->pausedByMinidriver.load()) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() <= APC_LEVEL) {
        (void)ApplyPipeState(device, video, state);
        return STATUS_SUCCESS;
    }
    // Counted before the closing flag is read: a close that sets the flag after this read waits
    // for the item.
    InterlockedIncrement(&device->pendingPipeStateWork);
    if (video->flags.load() & kStreamClosing) {
        EndPipeStateWork(device);
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto* work = static_cast<PipeStateWork*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(PipeStateWork), TAG_WDM));
    if (!work) {
        EndPipeStateWork(device);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    work->device = device;
    work->stream = video;
    work->state = state;
    ExInitializeWorkItem(&work->item, ApplyPipeStateWorker, work);
    ExQueueWorkItem(&work->item, DelayedWorkQueue);
    return STATUS_PENDING;
}

void WaitForPipeStateWork(CamDevice* device) {
    // Each item is bounded (the pause is the stop handshake, the resumption its synchronous
    // requests), so the wait is too. The count is read again after every wake: a new item may
    // have come and gone.
    while (InterlockedCompareExchange(&device->pendingPipeStateWork, 0, 0) != 0) {
        LARGE_INTEGER limit = RelativeMs(1000);
        if (KeWaitForSingleObject(&device->pipeStateWorkDone, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT)
            DbgPrint("WaitForPipeStateWork: waiting for a pipe-state change\n");
    }
}

NTSTATUS ApplyPipeState(CamDevice* device, CamStream* stream, ULONG state) {
    if (state == kPipePause) {
        stream->pausedByMinidriver.store(1);
        const NTSTATUS status = StopStreaming(device, stream);
        // A paused pipe leaves no frame in the minidriver's hands: what follows a pause (a new
        // format, powering down, the resumption) stops or restarts its capture.
        WaitForFrameThreadAtRest(device);
        return status;
    }
    if (state == kPipeResume) return Resume(device, stream);
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS GetPortStatus(CamDevice* device, ULONG* portStatus) {
    DeviceLockGuard lock(device);
    return PortStatusRequest(device, portStatus);
}

NTSTATUS EnablePort(CamDevice* device) { return PortRequest(device, IOCTL_INTERNAL_USB_ENABLE_PORT, nullptr); }

void EnablePortIfDisabled(CamDevice* device) {
    ULONG port = 0;
    if (NT_SUCCESS(PortStatusRequest(device, &port)) && (port & USBD_PORT_CONNECTED) && !(port & USBD_PORT_ENABLED))
        (void)EnablePort(device);
}
