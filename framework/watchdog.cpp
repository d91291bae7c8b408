// The per-stream watchdog DPC: ends stop and reset handshakes once the stream's transfers are
// idle, asks for recovery, and cancels the requests a stop or a removal leaves behind.
#include "framework/watchdog.h"

#include "framework/iso.h"
#include "framework/stream.h"
#include "framework/stream_util.h"

namespace {

LARGE_INTEGER PeriodOf(const CamStream* stream) { return stream->streamNumber == 0 ? RelativeMs(250) : RelativeMs(290); }

void Rearm(CamStream* stream) {
    if (stream->flags.load() & kStreamWatchdogArmed)
        KeSetTimer(&stream->watchdogTimer, PeriodOf(stream), &stream->watchdogDpc);
}

void WatchdogDpc(KDPC*, PVOID context, PVOID, PVOID) {
    auto* stream = static_cast<CamStream*>(context);
    CamDevice* device = stream->device;
    const ULONG flags = stream->flags.load();
    const bool stopping = flags & kStreamStopPending;
    const bool resetting = flags & kStreamResetPending;
    const bool removed = device->surpriseRemoved.load() != 0;
    const bool error = stream->errorPending.load() != 0;
    if (!error && !stopping && !resetting && !removed) return Rearm(stream);

    bool idle = stream->sharedStill ? true : IsoTransfersIdle(device, stream);
    if (!stream->streaming.load()) idle = false;
    if (!idle) return Rearm(stream);

    if (error && !removed && !stopping) RequestStreamRecovery(device, stream);

    const bool paused = stream->pausedByMinidriver.load() != 0;
    if ((!paused && stopping) || removed) {
        while (LIST_ENTRY* e = ExInterlockedRemoveHeadList(&stream->pendingReads, &stream->pendingReadsLock))
            CompleteReadRequest(stream, CONTAINING_RECORD(e, RequestExtension, link), STATUS_CANCELLED, 0);
    }

    RequestExtension* cancelled = nullptr;
    KeAcquireSpinLockAtDpcLevel(&stream->currentRequestLock);
    if (stream->currentRequest && (stopping || removed)) {
        RequestExtension* current = stream->currentRequest;
        stream->currentRequest = nullptr;
        if (paused)
            ExInterlockedInsertHeadList(&stream->pendingReads, &current->link, &stream->pendingReadsLock);
        else
            cancelled = current;
    }
    KeReleaseSpinLockFromDpcLevel(&stream->currentRequestLock);
    if (cancelled) CompleteReadRequest(stream, cancelled, STATUS_CANCELLED, 0);

    if (resetting) {
        stream->flags.fetch_and(~kStreamResetPending);
        stream->errorPending.store(0);
        KeSetEvent(&stream->resetDone, 0, FALSE);
    }
    if (stopping) {
        stream->flags.fetch_and(~kStreamStopPending);
        KeSetEvent(&stream->stopDone, 0, FALSE);
    }
    Rearm(stream);
}

}  // namespace

void ArmWatchdog(CamStream* stream) {
    KeInitializeTimerEx(&stream->watchdogTimer, NotificationTimer);
    KeInitializeDpc(&stream->watchdogDpc, WatchdogDpc, stream);
    KeSetTimer(&stream->watchdogTimer, PeriodOf(stream), &stream->watchdogDpc);
}

void DisarmWatchdog(CamStream* stream) {
    stream->flags.fetch_and(~kStreamWatchdogArmed);
    KeCancelTimer(&stream->watchdogTimer);
    // A DPC that read the flag before it was cleared may re-arm once; after it has run, cancel
    // that too and let any expiry it already queued run out (it will not re-arm).
    KeFlushQueuedDpcs();
    KeCancelTimer(&stream->watchdogTimer);
    KeRemoveQueueDpc(&stream->watchdogDpc);
    KeFlushQueuedDpcs();
}
