// Timers and DPCs. DPCs run on the platform's DPC thread at DISPATCH_LEVEL, one at a time, in
// the order they were queued; a timer whose due time passes queues its DPC.
#pragma once
#include "platform/sync.h"

struct KDPC;
using PKDEFERRED_ROUTINE = void (*)(KDPC* dpc, PVOID context, PVOID arg1, PVOID arg2);

struct KDPC {
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    volatile LONG Inserted;  // queued and not yet started
};

enum TIMER_TYPE { NotificationTimer = 0, SynchronizationTimer = 1 };

struct KTIMER {
    DISPATCHER_HEADER Header;  // signalled when it expires; waitable
    LONGLONG DueTime;          // absolute interrupt time while inserted
    LONG Period;               // ms; 0 one-shot
    KDPC* Dpc;
    volatile LONG Inserted;
    ULONG Generation;          // bumped by every set and cancel
};

void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, PVOID context);
// Returns false when the DPC is already queued.
BOOLEAN KeInsertQueueDpc(KDPC* dpc, PVOID arg1, PVOID arg2);
// Returns true when it was queued and is now removed.
BOOLEAN KeRemoveQueueDpc(KDPC* dpc);
// Waits until every DPC queued so far has run (PASSIVE_LEVEL only).
void KeFlushQueuedDpcs();

void KeInitializeTimer(KTIMER* timer);
void KeInitializeTimerEx(KTIMER* timer, TIMER_TYPE type);
// Due time in 100 ns units, negative relative. Returns true when the timer was already set
// (it is then reset to the new time).
BOOLEAN KeSetTimer(KTIMER* timer, LARGE_INTEGER dueTime, KDPC* dpc);
// Periodic form: after the first expiry the timer re-arms every `periodMs` ms, each expiry
// scheduled from the previous due time so that periods never drift or run early.
BOOLEAN KeSetTimerEx(KTIMER* timer, LARGE_INTEGER dueTime, LONG periodMs, KDPC* dpc);
// Returns true when the timer was set (and is now cancelled). A DPC already queued by an
// earlier expiry still runs; use KeRemoveQueueDpc or KeFlushQueuedDpcs for that.
BOOLEAN KeCancelTimer(KTIMER* timer);
BOOLEAN KeReadStateTimer(KTIMER* timer);
