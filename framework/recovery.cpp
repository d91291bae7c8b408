// Recovery of a stream from transfer errors, queued from the pipeline and the watchdog.
#include "framework/recovery.h"

#include "framework/bulk.h"

#include "framework/capture_calls.h"
#include "framework/frame_thread.h"
#include "framework/iso.h"
#include "framework/power.h"
#include "framework/stream.h"
#include "framework/stream_util.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/pool.h"
#include "platform/workitem.h"

namespace {

constexpr LARGE_INTEGER kResetLimit = RelativeMs(8000);
constexpr LONGLONG kFirstBackoff = 250 * 10000;   // 100 ns units
constexpr LONGLONG kLongestBackoff = 8000 * 10000;

struct RecoveryWork {
    WORK_QUEUE_ITEM item;
    ULONG streamNumber;
    CamStream* stream;
    PVOID spare;
};

// Wait before the next recovery of a stream that has completed no frame since `count`
// recoveries ran: 250 ms, 500 ms, 1 s ... at most 8 s.
LONGLONG BackoffAfter(ULONG count) {
    LONGLONG wait = kFirstBackoff;
    for (ULONG i = 1; i < count && wait < kLongestBackoff; ++i) wait *= 2;
    return wait < kLongestBackoff ? wait : kLongestBackoff;
}

// A recovery of a stream that completed no frame since the last one waits out its back-off.
bool WaitingOutBackoff(CamStream* stream) {
    if (stream->recoveriesWithoutFrame == 0) return false;
    if (stream->framesCompleted.load() != stream->framesAtLastRecovery) return false;
    return KeQueryInterruptTime() < stream->recoveryNotBefore.load();
}

// The recovery could not put the stream back: nothing will fill the requests it holds, so they
// end now with the error (a client that posts more gets them served by the next recovery that
// succeeds, or failed by the next that does not).
ULONG FailStreamRequests(CamStream* stream, NTSTATUS status) {
    ULONG failed = 0;
    RequestExtension* current = nullptr;
    {
        AnyLevelSpinLock guard(&stream->currentRequestLock);
        current = stream->currentRequest;
        stream->currentRequest = nullptr;
    }
    if (current) {
        CompleteReadRequest(stream, current, status, 0);
        ++failed;
    }
    while (LIST_ENTRY* e = ExInterlockedRemoveHeadList(&stream->pendingReads, &stream->pendingReadsLock)) {
        CompleteReadRequest(stream, CONTAINING_RECORD(e, RequestExtension, link), status, 0);
        ++failed;
    }
    return failed;
}

void RecordOutcome(CamDevice* device, CamStream* stream, NTSTATUS status) {
    RecoveryCounters& counters = device->recoveryCounters[stream->streamNumber];
    counters.run.fetch_add(1);
    const ULONG frames = stream->framesCompleted.load();
    stream->recoveriesWithoutFrame = frames != stream->framesAtLastRecovery ? 1 : stream->recoveriesWithoutFrame + 1;
    stream->framesAtLastRecovery = frames;
    stream->recoveryNotBefore.store(KeQueryInterruptTime() + BackoffAfter(stream->recoveriesWithoutFrame));
    if (status == STATUS_SUCCESS) {
        counters.succeeded.fetch_add(1);
        return;
    }
    counters.failed.fetch_add(1);
    DbgPrint("Recover: stream %u failed, %s\n", stream->streamNumber, StatusName(status));
    // A stream that stopped meanwhile has nothing waiting on the recovery: its stop ended its
    // requests.
    if (!stream->streaming.load()) return;
    stream->errorPending.store(1);
    const NTSTATUS requestStatus = NT_SUCCESS(status) ? STATUS_IO_TIMEOUT : status;
    counters.requestsFailed.fetch_add(FailStreamRequests(stream, requestStatus));
}

void RecoveryWorker(PVOID parameter) {
    auto* work = static_cast<RecoveryWork*>(parameter);
    CamStream* stream = work->stream;
    CamDevice* device = stream->device;
    const ULONG number = work->streamNumber;
    if (!device->surpriseRemoved.load() && !stream->sharedStill) RecordOutcome(device, stream, Recover(device, stream));
    stream->recoveryItem = nullptr;
    ExFreePool(work);
    // From here the stream may be released: nothing of it is touched any more.
    EndRecovery(device, number);
}

}  // namespace

void ScheduleRecovery(CamDevice* device, CamStream* stream) {
    const ULONG number = stream->streamNumber;
    if (number >= CAM_MAX_STREAMS) return;
    RecoveryCounters& counters = device->recoveryCounters[number];
    counters.requested.fetch_add(1);
    if (InterlockedIncrement(&device->recoveryCount[number]) > 0) {
        InterlockedDecrement(&device->recoveryCount[number]);
        return;
    }
    // The watchdog asks again every period while the error stays.
    if (WaitingOutBackoff(stream)) {
        counters.deferred.fetch_add(1);
        EndRecovery(device, number);
        return;
    }
    auto* work = static_cast<RecoveryWork*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(RecoveryWork), TAG_WDM));
    if (!work) {
        EndRecovery(device, number);
        return;
    }
    stream->recoveryItem = work;
    work->streamNumber = number;
    work->stream = stream;
    work->spare = nullptr;
    ExInitializeWorkItem(&work->item, RecoveryWorker, work);
    ExQueueWorkItem(&work->item, CriticalWorkQueue);
}

NTSTATUS WaitForResetHandshake(CamStream* stream) {
    KeInitializeEvent(&stream->resetDone, SynchronizationEvent, FALSE);
    stream->flags.fetch_or(kStreamResetPending);
    LARGE_INTEGER limit = kResetLimit;
    if (KeWaitForSingleObject(&stream->resetDone, Executive, KernelMode, FALSE, &limit) == STATUS_TIMEOUT) {
        stream->flags.fetch_and(~kStreamResetPending);
        return STATUS_TIMEOUT;
    }
    return STATUS_SUCCESS;
}

NTSTATUS Recover(CamDevice* device, CamStream* stream) {
    DeviceLockGuard lock(device);
    // A hub that disabled the port after an error passes no request, not even the abort, until
    // the port is enabled again.
    EnablePortIfDisabled(device);
    NTSTATUS status = ResetStreamPipes(device, stream, device->interfaceInfo, TRUE);
    if (!NT_SUCCESS(status)) return status;
    // The watchdog answers only for a streaming stream; one that stopped in the meantime had
    // its transfers brought to rest by the stop, and only its pipes are reset.
    if (stream->streaming.load()) {
        status = WaitForResetHandshake(stream);
        if (status == STATUS_TIMEOUT) return status;
    }
    status = ResetStreamPipes(device, stream, device->interfaceInfo, FALSE);
    if (!stream->streaming.load()) return status;
    if (!NT_SUCCESS(status)) return status;
    // The video transfers are at rest: the frames they queued are let go before the capture
    // restarts. (The still stream's frames are not waited for: video may go on queueing.)
    const bool iso = device->isoStreamNumber >= 0 && stream->streamNumber == static_cast<UCHAR>(device->isoStreamNumber);
    if (iso) WaitForFrameThreadAtRest(device);
    status = CallCaptureOp(device, stream->streamNumber, CaptureOp::StopCapture);
    if (!NT_SUCCESS(status)) return status;
    status = CallCaptureOp(device, stream->streamNumber, CaptureOp::StartCapture);
    if (!NT_SUCCESS(status)) return status;
    stream->syncPipeIndex = device->syncPipeIndex;
    if (iso) {
        stream->dataPipeIndex = device->isoDataPipeIndex;
        stream->pipeKind = kPipeKindIso;
        status = StartIsoTransfers(device, stream, TRUE);
    } else if (device->bulkStreamNumber >= 0 && stream->streamNumber == static_cast<UCHAR>(device->bulkStreamNumber)) {
        stream->syncPipeIndex = -1;
        stream->dataPipeIndex = device->bulkDataPipeIndex;
        stream->pipeKind = kPipeKindBulk;
        status = RestartBulkFrameReader(device, stream);
    }
    return status;
}
