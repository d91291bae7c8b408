// Selective suspend: idle timer, idle notification, power requests.
#include "minidriver/selective_suspend.h"

#include "minidriver/settings_points.h"
#include "platform/debug.h"
#include "platform/io.h"
#include "platform/pool.h"
#include "platform/power.h"
#include "platform/usb/usb.h"

namespace {

// The bus is handed a pointer to `info`, so the record lives in nonpaged pool until the request's
// completion frees it.
struct IdleCallbackRecord {
    USB_IDLE_CALLBACK_INFO info;  // {idle callback, device context}
};

// One allocation per queued work item; the routine frees it through FinishWork.
struct CameraWork {
    WORK_QUEUE_ITEM item;
    CameraContext* ctx;
};

// Queues `routine` for the context; the routine ends the work with FinishWork.
bool QueueCameraWork(CameraContext* ctx, PWORKER_THREAD_ROUTINE routine) {
    auto* work = static_cast<CameraWork*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(CameraWork), TAG_WDM));
    if (!work) return false;
    work->ctx = ctx;
    // The count rises before queueing, so DrainIdleWork cannot see zero while the routine is still
    // to run; EndWork, in the routine or in a completion it leads to, takes it back down.
    InterlockedIncrement(&ctx->pendingWork);
    ExInitializeWorkItem(&work->item, routine, work);
    ExQueueWorkItem(&work->item, DelayedWorkQueue);
    return true;
}

CameraContext* FinishWork(PVOID parameter) {
    auto* work = static_cast<CameraWork*>(parameter);
    CameraContext* ctx = work->ctx;
    // The item is freed as the routine starts; the work itself stays counted until EndWork.
    ExFreePool(work);
    return ctx;
}

void EndWork(CameraContext* ctx) { InterlockedDecrement(&ctx->pendingWork); }

// ---- Idle request ----------------------------------------------------------------------------

void IdleCallback(PVOID context) {
    auto* ctx = static_cast<CameraContext*>(context);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    POWER_STATE d2{};
    d2.DeviceState = PowerDeviceD2;
    auto completed = [](DEVICE_OBJECT*, UCHAR, POWER_STATE, PVOID event, IO_STATUS_BLOCK*) {
        KeSetEvent(static_cast<KEVENT*>(event), 0, FALSE);
    };
    // The event lives on this stack, so the wait keeps the frame alive until the power completion
    // has signalled it. A request that does not pend is not waited for.
    if (PoRequestPowerIrp(ctx->busDevice, IRP_MN_SET_POWER, d2, completed, &done, nullptr) == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    InterlockedExchange(&ctx->idleRequestPending, 0);
    // WakeDevice reads `suspended` to choose a power-up over cancelling the idle request.
    InterlockedExchange(&ctx->suspended, 1);
}

NTSTATUS IdleRequestCompleted(DEVICE_OBJECT*, IRP* irp, PVOID context) {
    auto* ctx = static_cast<CameraContext*>(context);
    // By now the bus is done with the callback record.
    if (ctx->idleCallbackRecord) ExFreePool(ctx->idleCallbackRecord);
    ctx->idleCallbackRecord = nullptr;
    // Exactly one of this routine and the cancel path takes the request out of its slot; the
    // one that takes it frees it, so the cancel path never cancels a freed request.
    if (InterlockedCompareExchangePointer(reinterpret_cast<PVOID volatile*>(&ctx->idleRequest), nullptr, irp) == irp)
        IoFreeIrp(irp);
    // This ends CancelIdleRequest's wait.
    KeSetEvent(&ctx->idleDone, 0, FALSE);
    // This releases the count taken when SubmitIdleRequest was queued.
    EndWork(ctx);
    // The IRP was allocated by this driver with IoAllocateIrp, so I/O completion must stop here;
    // it is freed here or by the cancel path.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

void SubmitIdleRequest(PVOID parameter) {
    CameraContext* ctx = FinishWork(parameter);
    auto* record =
        static_cast<IdleCallbackRecord*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(IdleCallbackRecord), TAG_WDM));
    IRP* irp = record ? IoAllocateIrp(ctx->busDevice->StackSize, FALSE) : nullptr;
    // If either allocation fails, the pending flag is cleared so that WakeDevice does not try to
    // cancel a request that was never sent.
    if (!irp) {
        if (record) ExFreePool(record);
        InterlockedExchange(&ctx->idleRequestPending, 0);
        EndWork(ctx);
        return;
    }
    record->info.IdleCallback = &IdleCallback;
    record->info.IdleContext = ctx;
    ctx->idleCallbackRecord = record;
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    next->Parameters.Others.Argument1 = &record->info;
    IoSetCompletionRoutine(irp, &IdleRequestCompleted, ctx, TRUE, TRUE, TRUE);
    // The event is cleared before the request is published, so a cancel wait can end only at this
    // request's completion.
    KeClearEvent(&ctx->idleDone);
    // The request is published before IoCallDriver, since its completion may run before that call
    // returns and the cancel path must be able to find it.
    InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ctx->idleRequest), irp);
    // The work stays counted until the request completes.
    IoCallDriver(ctx->busDevice, irp);
}

void IdleTimerExpired(KDPC*, PVOID context, PVOID, PVOID) {
    auto* ctx = static_cast<CameraContext*>(context);
    // The timer has fired, so CancelIdleTimer must not count it again.
    InterlockedExchange(&ctx->idleTimerArmed, 0);
    // An already suspended or in-use device is left alone; EndWork balances the count ArmIdleTimer
    // took for this DPC.
    if (InterlockedCompareExchange(&ctx->suspended, 0, 0) || InterlockedCompareExchange(&ctx->inUse, 0, 0)) {
        EndWork(ctx);
        return;
    }
    // The flag is set before queueing so that WakeDevice sees a request on its way; the queued
    // work carries its own count.
    InterlockedExchange(&ctx->idleRequestPending, 1);
    if (!QueueCameraWork(ctx, &SubmitIdleRequest)) InterlockedExchange(&ctx->idleRequestPending, 0);
    EndWork(ctx);
}

// ---- Wake -------------------------------------------------------------------------------------

void SecondPowerUpDone(DEVICE_OBJECT*, UCHAR, POWER_STATE, PVOID context, IO_STATUS_BLOCK*) {
    auto* ctx = static_cast<CameraContext*>(context);
    InterlockedExchange(&ctx->suspended, 0);
    InterlockedExchange(&ctx->waking, 0);
    // This releases the count that PowerUp's work kept through both power requests.
    EndWork(ctx);
}

void FirstPowerUpDone(DEVICE_OBJECT*, UCHAR, POWER_STATE, PVOID context, IO_STATUS_BLOCK*) {
    auto* ctx = static_cast<CameraContext*>(context);
    POWER_STATE d0{};
    d0.DeviceState = PowerDeviceD0;
    // A second D0 request follows the first. If it does not pend, its completion is called
    // directly so the flags and the count still settle.
    if (PoRequestPowerIrp(ctx->busDevice, IRP_MN_SET_POWER, d0, &SecondPowerUpDone, ctx, nullptr) != STATUS_PENDING)
        SecondPowerUpDone(nullptr, 0, d0, ctx, nullptr);
}

void PowerUp(PVOID parameter) {
    CameraContext* ctx = FinishWork(parameter);
    POWER_STATE d0{};
    d0.DeviceState = PowerDeviceD0;
    // The work stays counted until the second request has completed.
    if (PoRequestPowerIrp(ctx->busDevice, IRP_MN_SET_POWER, d0, &FirstPowerUpDone, ctx, nullptr) != STATUS_PENDING) {
        // `suspended` stays set, so a later WakeDevice tries again.
        InterlockedExchange(&ctx->waking, 0);
        EndWork(ctx);
    }
}

}  // namespace

void InitializeIdleLogic(CameraContext* ctx) {
    KeInitializeTimer(&ctx->idleTimer);
    KeInitializeDpc(&ctx->idleDpc, &IdleTimerExpired, ctx);
    KeInitializeEvent(&ctx->idleDone, NotificationEvent, FALSE);
}

void ArmIdleTimer(CameraContext* ctx) {
    // Cancelling first releases the count of a timer that is still armed.
    CancelIdleTimer(ctx);
    // The count rises before the timer is set, so the DPC's EndWork can never take it below zero.
    InterlockedIncrement(&ctx->pendingWork);  // the DPC to come
    InterlockedExchange(&ctx->idleTimerArmed, 1);
    // The timeout is in seconds; for example, 5 becomes 5000 ms.
    if (KeSetTimer(&ctx->idleTimer, RelativeMs(static_cast<LONGLONG>(ctx->idleTimeoutSeconds) * 1000), &ctx->idleDpc))
        InterlockedDecrement(&ctx->pendingWork);  // replaced a timer that was still set
    WriteStatusValue("DeviceStatus", 1);
}

void CancelIdleTimer(CameraContext* ctx) {
    // Only an armed timer is cancelled, and the flag is cleared in the same step.
    if (!InterlockedExchange(&ctx->idleTimerArmed, 0)) return;
    // A timer taken off before it fired never runs its DPC.
    if (KeCancelTimer(&ctx->idleTimer)) InterlockedDecrement(&ctx->pendingWork);
}

void CancelIdleRequest(CameraContext* ctx, ULONG waitMs) {
    // Taking the request out of the slot makes IdleRequestCompleted leave the IRP alone, so this
    // path frees it.
    IRP* irp = static_cast<IRP*>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&ctx->idleRequest), nullptr));
    if (irp) {
        IoCancelIrp(irp);
        // The completion found the slot empty and left the request to this path: free it once
        // the completion has run. Should the bus never complete it, it is left (a leak rather
        // than a request freed under the bus).
        LARGE_INTEGER limit = RelativeMs(waitMs);
        if (KeWaitForSingleObject(&ctx->idleDone, Executive, KernelMode, FALSE, &limit) == STATUS_SUCCESS)
            IoFreeIrp(irp);
        else
            DbgPrint("idle request not completed after cancel\n");
    }
    // The flags are cleared whether or not a request was there.
    InterlockedExchange(&ctx->waking, 0);
    InterlockedExchange(&ctx->idleRequestPending, 0);
    InterlockedExchange(&ctx->suspended, 0);
}

void WakeDevice(CameraContext* ctx) {
    // A wake already under way is not started twice.
    if (InterlockedCompareExchange(&ctx->waking, 0, 0)) return;
    const bool suspended = InterlockedCompareExchange(&ctx->suspended, 0, 0) != 0;
    const bool pending = InterlockedCompareExchange(&ctx->idleRequestPending, 0, 0) != 0;
    if (!suspended && !pending) return;
    InterlockedExchange(&ctx->waking, 1);
    if (suspended) {
        // If the work cannot be queued, `waking` is cleared so that the next call can try again.
        if (!QueueCameraWork(ctx, &PowerUp)) InterlockedExchange(&ctx->waking, 0);
        return;
    }
    // The request was sent but has not put the device into D2, so it is withdrawn; waiting up to 5
    // s needs a caller below DISPATCH_LEVEL.
    CancelIdleRequest(ctx, 5000);
}

void DrainIdleWork(CameraContext* ctx) {
    // Queued DPCs run first and drop their counts; the loop then polls every millisecond until the
    // work items and completions have finished.
    KeFlushQueuedDpcs();
    while (InterlockedCompareExchange(&ctx->pendingWork, 0, 0) != 0) {
        LARGE_INTEGER pause = RelativeMs(1);
        KeDelayExecutionThread(KernelMode, FALSE, &pause);
    }
}
