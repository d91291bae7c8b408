// The snapshot button and indicator routines.
#include "imaging/snapshot/snap_routine.h"

#include <atomic>
#include <new>

#include "imaging/library.h"
#include "imaging/registry_access.h"
#include "platform/debug.h"
#include "platform/pool.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "sensors/sensor_table.h"

// What a running routine holds; owned by the library context while the routine runs.
struct SnapRoutineRecord {
    LibHandle handle;
    LibBlock* block;
    LibConfig* config;
    UCHAR item;     // 1 button, 2 indicator
    KEVENT wake;    // set by the stopper so that the routine's wait ends at once
    PVOID thread;   // referenced thread object, waited for by the stopper
};

namespace {

constexpr ULONG kButtonPeriodMs = 200;
constexpr ULONG kIndicatorOnMs = 500;
constexpr ULONG kIndicatorOffMs = 3000;

// The indicator routine leaves the very first pass after the driver loads alone.
std::atomic<bool> g_indicatorFirstPassDone{false};

ULONG Load(const ULONG& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
void Store(ULONG& v, ULONG x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

void PollButton(SnapRoutineRecord* r) {
    LibConfig* c = r->config;
    // The button is sampled every second pass.
    if (Load(c->ButtonLatch)) {
        Store(c->ButtonLatch, 0);
        return;
    }
    UCHAR pins = kButtonBit;
    if (NT_SUCCESS(ReadBridgeRegister(r->handle, kButtonRegister, &pins)) && !(pins & kButtonBit)) {
        ULONG snap = 0;
        KV_ReadSetting(r->handle, r->block, "Snap", &snap);
        // Until the companion application takes the press back, further presses are ignored.
        if (snap != 1) {
            KV_WriteStatus(r->handle, r->block, 1, L"Snap");
            KV_SetSnapshotRequest(c, 1);
        }
    }
    Store(c->ButtonLatch, 1);
}

void WriteIndicator(SnapRoutineRecord* r, UCHAR pins, bool lit) {
    (void)WriteBridgeRegister(r->handle, kButtonRegister,
                              static_cast<UCHAR>(lit ? pins | kIndicatorBit : pins & ~kIndicatorBit));
}

void UpdateIndicator(SnapRoutineRecord* r) {
    LibConfig* c = r->config;
    UCHAR pins = 0;
    if (!NT_SUCCESS(ReadBridgeRegister(r->handle, kButtonRegister, &pins))) return;
    c->ButtonBit = pins & kButtonBit;
    // The frame thread copies custom setting 9 here with every frame.
    const ULONG mirror = Load(c->ControlMirror9);
    const bool active = Load(c->Streaming) == 1 && mirror != 0;
    const bool latched = Load(c->ButtonLatch) != 0;
    if (c->SensorType == sensor_code::S5K4AAFX) {
        if (active && mirror == 1) {
            WriteIndicator(r, pins, !latched);
            Store(c->ButtonLatch, latched ? 0 : 1);
        } else if (active && mirror == 2) {
            WriteIndicator(r, pins, true);
            Store(c->ButtonLatch, 1);
        } else if (mirror == 0) {
            WriteIndicator(r, pins, false);
        }
        return;
    }
    if (active) {
        if (!latched) {
            // On this board a released button keeps the indicator dark.
            WriteIndicator(r, pins, !(c->ButtonBit == kButtonBit && c->BoardType == 15));
            Store(c->ButtonLatch, 1);
        } else {
            WriteIndicator(r, pins, false);
            Store(c->ButtonLatch, 0);
        }
        return;
    }
    if (c->BoardType == 16) WriteIndicator(r, pins, true);
    if (mirror == 0) WriteIndicator(r, pins, false);
}

void RoutineMain(PVOID context) {
    auto* r = static_cast<SnapRoutineRecord*>(context);
    LibConfig* c = r->config;
    while (Load(c->SnapRoutineActive)) {
        ULONG waitMs = kButtonPeriodMs;
        if (r->item == 1) {
            if (ReadUCharAcquire(&c->SnapEnable) == 1) PollButton(r);
        } else {
            if (g_indicatorFirstPassDone.exchange(true) && ReadUCharAcquire(&c->SnapEnable) == 1) UpdateIndicator(r);
            waitMs = Load(c->ButtonLatch) ? kIndicatorOnMs : kIndicatorOffMs;
        }
        LARGE_INTEGER wait = RelativeMs(waitMs);
        KeWaitForSingleObject(&r->wake, Executive, KernelMode, FALSE, &wait);
    }
    KV_SetSnapshotRequest(c, 0);
    Store(c->SnapThreadAlive, 0);
}

void StartRoutine(LibHandle handle, LibBlock* block, UCHAR item) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx || ctx->SnapRoutine) return;  // one routine at a time
    LibConfig* c = ctx->Config;
    void* memory = ExAllocatePoolWithTag(NonPagedPool, sizeof(SnapRoutineRecord), TAG_WDM);
    if (!memory) return;  // not started; the flags stay as they were
    auto* r = new (memory) SnapRoutineRecord{handle, block, c, item, {}, nullptr};
    KeInitializeEvent(&r->wake, SynchronizationEvent, FALSE);
    if (item == 1) {
        KV_WriteStatus(handle, block, 0, L"Snap");
        Store(c->ButtonLatch, 0);
        KV_SetSnapshotRequest(c, 0);
    }
    Store(c->SnapRoutineActive, 1);
    Store(c->SnapThreadAlive, 1);
    HANDLE thread = nullptr;
    NTSTATUS status = PsCreateSystemThread(&thread, RoutineMain, r);
    if (NT_SUCCESS(status)) {
        status = ObReferenceObjectByHandle(thread, &r->thread);
        ZwClose(thread);
        if (!NT_SUCCESS(status)) {
            // Without a reference the thread could not be waited for: end it now.
            Store(c->SnapRoutineActive, 0);
            KeSetEvent(&r->wake, 0, FALSE);
            while (Load(c->SnapThreadAlive)) KV_WaitMs(kButtonPeriodMs);
            ExFreePool(r);
            return;
        }
        ctx->SnapRoutine = r;
        return;
    }
    Store(c->SnapRoutineActive, 0);
    Store(c->SnapThreadAlive, 0);
    ExFreePool(r);
}

}  // namespace

void KV_StartButtonRoutine(LibHandle handle, LibBlock* block) {
    if (!KV_GetContext(handle, block)) return;
    DbgPrint("StartSnapRoutine\n");
    StartRoutine(handle, block, 1);
}

void KV_StartIndicatorRoutine(LibHandle handle, LibBlock* block) { StartRoutine(handle, block, 2); }

void KV_StartSnapRoutine(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c || Load(c->SnapRoutineActive) != 0) return;
    if (c->SnapItem == 1) KV_StartButtonRoutine(handle, block);
    if (c->SnapItem == 2) KV_StartIndicatorRoutine(handle, block);
}

void KV_StopSnapRoutine(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return;
    LibConfig* c = ctx->Config;
    Store(c->SnapRoutineActive, 0);
    if (c->SnapItem == 1) KV_SetSnapshotRequest(c, 0);
    SnapRoutineRecord* r = ctx->SnapRoutine;
    if (!r) return;
    KeSetEvent(&r->wake, 0, FALSE);
    KeWaitForSingleObject(r->thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(r->thread);
    ctx->SnapRoutine = nullptr;
    ExFreePool(r);
}
