/*
 * Implements dispatcher waits, events, semaphores, spin locks, interlocked operations and
 * spin-lock-protected list operations on top of one process-wide mutex and one condition variable.
 * Every signal-state change happens under KernelLock, and each change that can satisfy a wait is
 * followed by a broadcast on DispatcherWake. Each woken waiter rechecks its own objects in
 * WaitOn's loop, so one condition variable serves every object. While a thread is blocked, its
 * objects are listed in the Waited multiset so that CheckWaitsInFreedBlock can report pool memory
 * freed under a waiter. Spin locks do not use the kernel lock: they are an atomic owner word plus
 * a per-thread held count that the wait routines check.
 */
#include "platform/sync.h"

#include <chrono>
#include <optional>
#include <set>

#include "platform/clock.h"
#include "platform/kernel_internal.h"
#include "platform/list.h"
#include "platform/verifier.h"

namespace platform::detail {

// Allocated once and never deleted, so the mutex is never destroyed at program exit and stays
// usable by threads still running then.
std::mutex& KernelLock() {
    static auto* m = new std::mutex;
    return *m;
}

// One condition variable for all dispatcher objects; a notify wakes every blocked waiter, and each
// one decides for itself whether its wait is now satisfied.
std::condition_variable& DispatcherWake() {
    static auto* cv = new std::condition_variable;
    return *cv;
}

// The caller must already hold KernelLock, since the state change and the broadcast have to be
// atomic with respect to the checks in WaitOn.
void SignalLocked(void* object) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    h->SignalState = 1;
    DispatcherWake().notify_all();
}

}  // namespace platform::detail

using platform::VerifierFail;

namespace {
// Declared here because CheckWaitsInFreedBlock uses it before its definition further down.
std::multiset<const void*>& Waited();
}

// Counts how many registered waits point into [block, block + bytes); several threads waiting on
// one object count separately.
void platform::detail::CheckWaitsInFreedBlock(const void* block, size_t bytes) {
    size_t found = 0;
    {
        std::lock_guard lk(KernelLock());
        // The multiset is ordered by address, so starting at lower_bound(block) and stopping at
        // the first address outside the block visits exactly the entries inside it.
        for (auto it = Waited().lower_bound(block); it != Waited().end() && Inside(*it, block, bytes); ++it) ++found;
    }
    // The report is made only after the kernel lock has been released.
    if (found) VerifierFail("pool block %p freed while %zu thread(s) wait on an object inside it", block, found);
}
using platform::detail::DispatcherWake;
using platform::detail::KernelLock;

namespace {

// Relies on the dispatcher type values being contiguous from 1 to 6; an uninitialised header has
// Type 0 and fails.
bool ValidType(LONG type) { return type >= DispatcherNotificationEvent && type <= DispatcherThread; }

// A semaphore is signalled for any positive count, not just 1.
bool IsSignalled(const DISPATCHER_HEADER* h) { return h->SignalState > 0; }

// What a satisfied wait does to the object: auto-reset kinds clear, semaphores count down.
void Consume(DISPATCHER_HEADER* h) {
    switch (h->Type) {
        case DispatcherSynchronizationEvent:
        case DispatcherSynchronizationTimer:
            h->SignalState = 0;
            break;
        case DispatcherSemaphore:
            h->SignalState -= 1;
            break;
        // Notification events, notification timers and threads stay signalled, so every waiter
        // gets through until the state is reset.
        default:
            break;
    }
}

void CheckWaitAllowed(const char* what, const LARGE_INTEGER* timeout) {
    // A zero timeout is a poll that never blocks, so it is allowed at DISPATCH_LEVEL and with spin
    // locks held; a null timeout means wait forever and is checked like any nonzero one.
    bool zero = timeout && timeout->QuadPart == 0;
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL && !zero)
        VerifierFail("%s at DISPATCH_LEVEL with %s", what, timeout ? "a nonzero timeout" : "no timeout");
    if (platform::detail::SpinLocksHeld() > 0 && !zero)
        VerifierFail("%s while the thread holds a spin lock", what);
}

// Objects some thread is blocked on right now (kernel lock), so that freeing one is caught.
std::multiset<const void*>& Waited() {
    // Never deleted, like KernelLock, and only touched with KernelLock held.
    static auto* w = new std::multiset<const void*>;
    return *w;
}

// Lists a waiter's objects in Waited for as long as it may block; it must be constructed and
// destroyed with KernelLock held.
struct WaitRegistration {
    DISPATCHER_HEADER* const* headers;
    ULONG count;
    WaitRegistration(DISPATCHER_HEADER* const* h, ULONG n) : headers(h), count(n) {
        for (ULONG i = 0; i < count; ++i) Waited().insert(headers[i]);
    }
    ~WaitRegistration() {
        // erase(find(...)) removes a single copy, so another thread waiting on the same object
        // stays listed.
        for (ULONG i = 0; i < count; ++i) Waited().erase(Waited().find(headers[i]));
    }
};

// Waits on `count` headers. Returns the index satisfied (WaitAny), 0 (WaitAll), or -1 on timeout.
long WaitOn(ULONG count, DISPATCHER_HEADER* const* headers, WAIT_TYPE waitType, const LARGE_INTEGER* timeout) {
    // The deadline is worked out once, before taking the lock; a zero timeout needs none because
    // it returns after the first check.
    LONGLONG deadline = 0;
    bool hasDeadline = timeout != nullptr;
    if (hasDeadline && timeout->QuadPart != 0) deadline = platform::DueToInterruptTime(*timeout);
    std::unique_lock lk(KernelLock());
    // Declared after lk, so the registration is destroyed before the lock is released, whichever
    // return path is taken.
    std::optional<WaitRegistration> registered;
    for (;;) {
        // Indexes are checked in order, so when several objects are signalled the lowest index
        // wins and only that object is consumed.
        if (waitType == WaitAny) {
            for (ULONG i = 0; i < count; ++i) {
                if (IsSignalled(headers[i])) {
                    Consume(headers[i]);
                    return static_cast<long>(i);
                }
            }
        } else {
            bool all = true;
            // All objects are tested and consumed under one hold of the kernel lock, so a WaitAll
            // takes either every object or none of them.
            for (ULONG i = 0; i < count && all; ++i) all = IsSignalled(headers[i]);
            if (all) {
                for (ULONG i = 0; i < count; ++i) Consume(headers[i]);
                return 0;
            }
        }
        if (hasDeadline) {
            // Zero timeout: one check and no registration, so a poll never appears in Waited.
            if (timeout->QuadPart == 0) return -1;
            // Never early relative to the platform clock: the real-time deadline is only a
            // hint, recomputed on every wake-up (the speed may have changed meanwhile).
            if (KeQueryInterruptTime() >= deadline) return -1;
            // Registering only when about to block keeps a wait that is satisfied at once out of
            // Waited; later loop passes reuse the same registration.
            if (!registered) registered.emplace(headers, count);
            DispatcherWake().wait_until(lk, platform::detail::RealDeadline(deadline));
        } else {
            if (!registered) registered.emplace(headers, count);
            // Wakes caused by other objects, or spurious ones, just go round the loop and recheck.
            DispatcherWake().wait(lk);
        }
    }
}

}  // namespace

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state) {
    std::lock_guard lk(KernelLock());
    // Every type other than SynchronizationEvent becomes a notification event.
    event->Header.Type = type == SynchronizationEvent ? DispatcherSynchronizationEvent : DispatcherNotificationEvent;
    event->Header.SignalState = state ? 1 : 0;
}

static void CheckEvent(KEVENT* event, const char* routine) {
    LONG t = event->Header.Type;
    if (t != DispatcherNotificationEvent && t != DispatcherSynchronizationEvent)
        VerifierFail("%s on %p, which is not an initialised event", routine, static_cast<void*>(event));
}

LONG KeSetEvent(KEVENT* event, KPRIORITY, BOOLEAN) {
    CheckEvent(event, "KeSetEvent");
    std::lock_guard lk(KernelLock());
    LONG previous = event->Header.SignalState;
    event->Header.SignalState = 1;
    // All waiters are woken; for a synchronization event the first to get the kernel lock consumes
    // the signal and the rest go back to waiting.
    DispatcherWake().notify_all();
    return previous;
}

LONG KeResetEvent(KEVENT* event) {
    CheckEvent(event, "KeResetEvent");
    std::lock_guard lk(KernelLock());
    LONG previous = event->Header.SignalState;
    // No notify is needed, as clearing a state can never satisfy a wait.
    event->Header.SignalState = 0;
    return previous;
}

void KeClearEvent(KEVENT* event) { KeResetEvent(event); }

LONG KeReadStateEvent(KEVENT* event) {
    std::lock_guard lk(KernelLock());
    return event->Header.SignalState;
}

void KeInitializeSemaphore(KSEMAPHORE* semaphore, LONG count, LONG limit) {
    // Example: count 0 with limit 1 passes; count 2 with limit 1, or any limit of 0 or below, is
    // reported.
    if (limit <= 0 || count < 0 || count > limit)
        VerifierFail("KeInitializeSemaphore with count %d and limit %d", count, limit);
    std::lock_guard lk(KernelLock());
    semaphore->Header.Type = DispatcherSemaphore;
    semaphore->Header.SignalState = count;
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(KSEMAPHORE* semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
    if (semaphore->Header.Type != DispatcherSemaphore) {
        VerifierFail("KeReleaseSemaphore on %p, which is not an initialised semaphore", static_cast<void*>(semaphore));
        return 0;
    }
    LONG previous, limit;
    {
        std::lock_guard lk(KernelLock());
        previous = semaphore->Header.SignalState;
        limit = semaphore->Limit;
        // Written as previous <= limit - adjustment so the sum is never formed when it could
        // overflow. Example: limit 4, count 3: adjustment 1 gives 4 and returns 3; adjustment 2
        // fails the test.
        if (adjustment > 0 && previous <= limit - adjustment) {
            semaphore->Header.SignalState = previous + adjustment;
            DispatcherWake().notify_all();
            return previous;
        }
    }
    // Reached for an adjustment of zero or below as well as one that passes the limit; in both
    // cases the count is left unchanged.
    VerifierFail("KeReleaseSemaphore by %d past the limit %d (count %d)", adjustment, limit, previous);
    return previous;
}

LONG KeReadStateSemaphore(KSEMAPHORE* semaphore) {
    std::lock_guard lk(KernelLock());
    return semaphore->Header.SignalState;
}

NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, const LARGE_INTEGER* timeout) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    CheckWaitAllowed("KeWaitForSingleObject", timeout);
    if (!h || !ValidType(h->Type)) {
        VerifierFail("KeWaitForSingleObject on %p, which is not an initialised dispatcher object", object);
        return STATUS_INVALID_PARAMETER;
    }
    // The wait is run on a one-element array; any nonnegative result means success.
    return WaitOn(1, &h, WaitAny, timeout) < 0 ? STATUS_TIMEOUT : STATUS_SUCCESS;
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, void* objects[], WAIT_TYPE waitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, const LARGE_INTEGER* timeout) {
    CheckWaitAllowed("KeWaitForMultipleObjects", timeout);
    constexpr ULONG kMaxObjects = 64;
    // The 64-object cap also bounds the stack array below.
    if (count == 0 || count > kMaxObjects || (waitType != WaitAny && waitType != WaitAll)) {
        VerifierFail("KeWaitForMultipleObjects with %u objects", count);
        return STATUS_INVALID_PARAMETER;
    }
    DISPATCHER_HEADER* headers[kMaxObjects];
    for (ULONG i = 0; i < count; ++i) {
        headers[i] = static_cast<DISPATCHER_HEADER*>(objects[i]);
        if (!headers[i] || !ValidType(headers[i]->Type)) {
            VerifierFail("KeWaitForMultipleObjects on %p, which is not an initialised dispatcher object", objects[i]);
            return STATUS_INVALID_PARAMETER;
        }
    }
    long r = WaitOn(count, headers, waitType, timeout);
    // For WaitAny the status is STATUS_SUCCESS plus the index; for WaitAll WaitOn returns 0, so
    // the status is plain STATUS_SUCCESS.
    return r < 0 ? STATUS_TIMEOUT : STATUS_SUCCESS + static_cast<NTSTATUS>(r);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, const LARGE_INTEGER* interval) {
    if (!interval) {
        VerifierFail("KeDelayExecutionThread without an interval");
        return STATUS_INVALID_PARAMETER;
    }
    // Unlike a wait there is no zero-interval exception: any delay at DISPATCH_LEVEL or with a
    // spin lock held is reported.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) VerifierFail("KeDelayExecutionThread at DISPATCH_LEVEL");
    if (platform::detail::SpinLocksHeld() > 0) VerifierFail("KeDelayExecutionThread while the thread holds a spin lock");
    LONGLONG deadline = platform::DueToInterruptTime(*interval);
    std::unique_lock lk(KernelLock());
    // Sleeps on the shared condition variable so that it shares the platform clock handling with
    // waits; each wake, of any cause, rechecks the platform clock against the deadline.
    while (KeQueryInterruptTime() < deadline)
        DispatcherWake().wait_until(lk, platform::detail::RealDeadline(deadline));
    return STATUS_SUCCESS;
}

// ---- spin locks ----

namespace {

void SpinAcquire(KSPIN_LOCK* lock) {
    uintptr_t me = platform::detail::CurrentThreadId();
    // A relaxed load is enough here: only this thread can ever have stored its own id into Owner.
    if (__atomic_load_n(&lock->Owner, __ATOMIC_RELAXED) == me) {
        // Spinning here would hang forever; report and go on holding it once (the first
        // release frees it).
        VerifierFail("spin lock %p acquired again by the thread that holds it", static_cast<void*>(lock));
        return;
    }
    unsigned spins = 0;
    for (;;) {
        uintptr_t expected = 0;
        // Acquire ordering on success makes the previous holder's writes visible; a failed
        // exchange leaves Owner untouched.
        if (__atomic_compare_exchange_n(&lock->Owner, &expected, me, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
        // Two cores shared by many threads: yield soon rather than burn the other holder's time.
        if (++spins > 64) sched_yield();
    }
    // Counted per thread so that waits and thread end can detect a held spin lock; the re-acquire
    // path above is not counted.
    ++platform::detail::SpinLocksHeld();
}

void SpinRelease(KSPIN_LOCK* lock) {
    uintptr_t me = platform::detail::CurrentThreadId();
    if (__atomic_load_n(&lock->Owner, __ATOMIC_RELAXED) != me) {
        VerifierFail("spin lock %p released by a thread that does not hold it", static_cast<void*>(lock));
        return;
    }
    // The count drops before the release store that lets another thread take the lock.
    --platform::detail::SpinLocksHeld();
    __atomic_store_n(&lock->Owner, uintptr_t{0}, __ATOMIC_RELEASE);
}

}  // namespace

void KeInitializeSpinLock(KSPIN_LOCK* lock) { __atomic_store_n(&lock->Owner, uintptr_t{0}, __ATOMIC_RELEASE); }

void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql) {
    // When already at DISPATCH_LEVEL or higher, the current level is kept as the one to restore,
    // so the release returns to the same level.
    KIRQL old = KeGetCurrentIrql();
    if (old < DISPATCH_LEVEL) {
        KeRaiseIrql(DISPATCH_LEVEL, &old);
    }
    SpinAcquire(lock);
    *oldIrql = old;
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql) {
    // The lock is released before the level is lowered.
    SpinRelease(lock);
    KeLowerIrql(oldIrql);
}

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock) {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        VerifierFail("KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL (level %u)", KeGetCurrentIrql());
    SpinAcquire(lock);
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) {
    if (KeGetCurrentIrql() < DISPATCH_LEVEL)
        VerifierFail("KeReleaseSpinLockFromDpcLevel below DISPATCH_LEVEL (level %u)", KeGetCurrentIrql());
    SpinRelease(lock);
}

// ---- interlocked ----

LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(volatile LONG* p, LONG value) { return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST); }
LONG InterlockedExchangeAdd(volatile LONG* p, LONG value) { return __atomic_fetch_add(p, value, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
    // On failure the builtin stores the current value into comparand; on success comparand already
    // equals it. Either way the value before the call is returned. Example: *p 5, comparand 5,
    // exchange 9 stores 9 and returns 5; comparand 3 leaves 5 and returns 5.
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID value) { return __atomic_exchange_n(p, value, __ATOMIC_SEQ_CST); }
PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

// ---- interlocked lists ----

LIST_ENTRY* ExInterlockedInsertTailList(LIST_ENTRY* head, LIST_ENTRY* e, KSPIN_LOCK* lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    // Returns the entry that was first before the insert, or null if the list was empty, read
    // inside the lock.
    LIST_ENTRY* first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertTailList(head, e);
    KeReleaseSpinLock(lock, old);
    return first;
}

LIST_ENTRY* ExInterlockedInsertHeadList(LIST_ENTRY* head, LIST_ENTRY* e, KSPIN_LOCK* lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    LIST_ENTRY* first = IsListEmpty(head) ? nullptr : head->Flink;
    InsertHeadList(head, e);
    KeReleaseSpinLock(lock, old);
    return first;
}

LIST_ENTRY* ExInterlockedRemoveHeadList(LIST_ENTRY* head, KSPIN_LOCK* lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    LIST_ENTRY* e = IsListEmpty(head) ? nullptr : RemoveHeadList(head);
    KeReleaseSpinLock(lock, old);
    return e;
}

SINGLE_LIST_ENTRY* ExInterlockedPushEntryList(SINGLE_LIST_ENTRY* head, SINGLE_LIST_ENTRY* e, KSPIN_LOCK* lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    // The previous top, which is null for an empty list.
    SINGLE_LIST_ENTRY* first = head->Next;
    PushEntryList(head, e);
    KeReleaseSpinLock(lock, old);
    return first;
}

SINGLE_LIST_ENTRY* ExInterlockedPopEntryList(SINGLE_LIST_ENTRY* head, KSPIN_LOCK* lock) {
    KIRQL old;
    KeAcquireSpinLock(lock, &old);
    SINGLE_LIST_ENTRY* e = PopEntryList(head);
    KeReleaseSpinLock(lock, old);
    return e;
}
