// The device's frame thread: raw frames in, finished pictures out, one frame at a time.
#include "framework/frame_thread.h"

#include "framework/iso.h"
#include "framework/stream.h"
#include "framework/stream_util.h"
#include "platform/debug.h"
#include "platform/thread.h"

namespace {

// Read atomically once per still frame by the frame thread, so SetStillCopyRoutine may install or
// replace it while the thread runs.
std::atomic<StillCopyRoutine> g_stillCopy{nullptr};

constexpr KPRIORITY kFrameThreadPriority = 16;

// Takes under frameQueueLock, the lock QueueFrameForThread inserts under; null once the queue is
// empty.
RequestExtension* TakeQueuedFrame(CamDevice* device) {
    LIST_ENTRY* e = ExInterlockedRemoveHeadList(&device->FrameQueue, &device->frameQueueLock);
    return e ? CONTAINING_RECORD(e, RequestExtension, link) : nullptr;
}

void ProcessFrame(CamDevice* device, RequestExtension* ext) {
    CamStream* stream = ext->ownerStream;
    KSSTREAM_HEADER* header = HeaderOf(ext->request);
    header->OptionsFlags = 0;
    // A frame marked for dropping is not processed: the mark is cleared, the stream's
    // droppedFrames goes up by one, and the request completes with success and 0 bytes.
    if (ext->drop) {
        ext->drop = 0;
        stream->droppedFrames.fetch_add(1);
        CompleteReadRequest(stream, ext, STATUS_SUCCESS, 0);
        return;
    }
    // Starts as the assembled length; when no ProcessRawFrame runs, that length is what the
    // request reports.
    ULONG bytes = ext->assembledLength;
    NTSTATUS status = STATUS_SUCCESS;
    PVOID context = ContextFromDevice(device);
    if (IsExtendedForm(device)) {
        // In the extended form a stream with rawDelivery set skips the minidriver's processing.
        if (!stream->rawDelivery && device->callbacks.extended.ProcessRawFrame)
            status = device->callbacks.extended.ProcessRawFrame(
                device->lowerDevice, context, FrameContextOf(ext), header->Data, header->FrameExtent, ext->rawBuffer,
                ext->rawBufferSize, ext->packetCount, &bytes, ext->assembledLength, ext->streamNumber);
    } else if (device->callbacks.basic.ProcessRawFrame) {
        status = device->callbacks.basic.ProcessRawFrame(device->lowerDevice, context, FrameContextOf(ext),
                                                         header->Data, header->FrameExtent, ext->rawBuffer,
                                                         ext->rawBufferSize, ext->packetCount, &bytes);
    }
    // The client's buffer bounds what the request can report.
    if (bytes > header->FrameExtent) bytes = header->FrameExtent;

    RequestExtension* stillRequest = nullptr;
    // The copy is made from the video request's buffer before that request is completed.
    if (ext->still)
        if (StillCopyRoutine copy = g_stillCopy.load()) stillRequest = copy(device, header->Data, bytes);
    CompleteReadRequest(stream, ext, status, bytes);
    if (stillRequest) {
        // With no still stream found, the still request is not completed here, but the still use
        // is still ended.
        CamStream* still = StreamOfRequest(stillRequest);
        if (still) CompleteReadRequest(still, stillRequest, status, bytes);
        EndStillUse(device);  // taken by the still copy with the request
    }
}

void FrameThreadMain(PVOID context) {
    auto* device = static_cast<CamDevice*>(context);
    KeSetPriorityThread(KeGetCurrentThread(), kFrameThreadPriority);
    for (;;) {
        // Each frame queued releases the semaphore once, and a stop releases it once more; each
        // pass takes at most one frame.
        KeWaitForSingleObject(&device->frameWake, Executive, KernelMode, FALSE, nullptr);
        if (device->threadStop.load()) {
            // On stop, every frame left in the queue completes cancelled with 0 bytes.
            while (RequestExtension* ext = TakeQueuedFrame(device))
                CompleteReadRequest(ext->ownerStream, ext, STATUS_CANCELLED, 0);
            return;  // the thread ends with STATUS_SUCCESS
        }
        // In hand from before the take: a waiter that finds the queue empty then sees the flag.
        device->frameInHand.store(1);
        if (RequestExtension* ext = TakeQueuedFrame(device)) ProcessFrame(device, ext);
        device->frameInHand.store(0);
        // Set after every pass, frame or not, so WaitForFrameThreadAtRest checks the queue and
        // flag again.
        KeSetEvent(&device->frameLetGo, 0, FALSE);
    }
}

}  // namespace

void SetStillCopyRoutine(StillCopyRoutine routine) { g_stillCopy.store(routine); }

void QueueFrameForThread(CamStream* stream, RequestExtension* ext, BOOLEAN still) {
    CamDevice* device = stream->device;
    // Filled in before the insert, since the thread may take the frame at once.
    ext->ownerStream = stream;
    ext->still = still;
    ext->streamNumber = stream->streamNumber;
    ExInterlockedInsertTailList(&device->FrameQueue, &ext->link, &device->frameQueueLock);
    KeReleaseSemaphore(&device->frameWake, 0, 1, FALSE);
}

NTSTATUS StartFrameThread(CamDevice* device) {
    // Cleared first, so a stop flag left by an earlier StopFrameThread does not end the new thread
    // on its first wake.
    device->threadStop.store(0);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, FrameThreadMain, device);
    if (!NT_SUCCESS(status)) return status;
    PVOID object = nullptr;
    status = ObReferenceObjectByHandle(handle, &object);
    ZwClose(handle);
    if (!NT_SUCCESS(status)) {
        // Without a reference the thread could not be waited for: stop it now.
        device->threadStop.store(1);
        KeReleaseSemaphore(&device->frameWake, 0, 1, FALSE);
        return status;
    }
    device->frameThreadObject = object;
    return STATUS_SUCCESS;
}

void WaitForFrameThreadAtRest(CamDevice* device) {
    // On the frame thread itself, frameInHand is 1 while it processes, so waiting here would never
    // end.
    if (!device->frameThreadObject || KeGetCurrentThread() == device->frameThreadObject) return;
    for (;;) {
        bool queued = false;
        {
            SpinLockGuard guard(&device->frameQueueLock);
            queued = !IsListEmpty(&device->FrameQueue);
        }
        // Empty queue and nothing in hand means at rest; the thread sets frameInHand before it
        // takes, so a frame in between is never missed.
        if (!queued && device->frameInHand.load() == 0) return;
        // The 1 s limit only paces the log message; the loop checks again after every wake or
        // timeout.
        LARGE_INTEGER limit = RelativeMs(1000);
        if (KeWaitForSingleObject(&device->frameLetGo, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT)
            DbgPrint("WaitForFrameThreadAtRest: the frame thread is still processing\n");
    }
}

void StopFrameThread(CamDevice* device) {
    if (!device->frameThreadObject) return;
    // The flag goes up before the release, so the woken thread sees it and drains the queue.
    device->threadStop.store(1);
    KeReleaseSemaphore(&device->frameWake, 0, 1, FALSE);
    // Waits for the thread's end, then drops the reference StartFrameThread took.
    KeWaitForSingleObject(device->frameThreadObject, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(device->frameThreadObject);
    device->frameThreadObject = nullptr;
}
