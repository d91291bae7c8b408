/*
 * Emulates kernel timers and DPCs with two detached service threads that share one TimerState
 * under the kernel lock. A set timer sits in a queue ordered by due time and then set order, with
 * an index from each timer to its queue entry; the timer thread sleeps until the earliest due
 * time, signals the timer, re-arms a periodic one and queues its DPC. The DPC thread pops DPCs in
 * order and runs each routine at DISPATCH_LEVEL with the lock released, checking the level and
 * spin locks afterwards. Both threads start on the first timer set or DPC insert, and flushing
 * waits on DPC sequence numbers.
 */
#include "platform/timer.h"

#include <deque>
#include <map>
#include <thread>

#include "platform/clock.h"
#include "platform/kernel_internal.h"
#include "platform/verifier.h"

using platform::VerifierFail;
using platform::detail::KernelLock;

namespace {

// seq comes from dpcSeq and strictly increases, so the queue is ordered by it and
// KeFlushQueuedDpcs can compare against one number.
struct QueuedDpc {
    KDPC* dpc;
    unsigned long long seq;
};

// Timers are ordered by due time, then by the order they were set, so that two timers due at
// the same moment expire in the order they were set. The index by timer lets a cancel remove
// its entry at once, so no stale pointer to a freed timer is ever kept.
using TimerQueue = std::multimap<std::pair<LONGLONG, unsigned long long>, KTIMER*>;

// queue and index always hold the same timers, one entry each; runningSeq lets a flush also wait
// for a DPC already taken off the queue whose routine is still running.
struct TimerState {
    TimerQueue queue;
    std::map<KTIMER*, TimerQueue::iterator> index;
    unsigned long long setSeq = 0;
    std::condition_variable timerWake;

    std::deque<QueuedDpc> dpcs;
    unsigned long long dpcSeq = 0;
    unsigned long long runningSeq = 0;  // 0: none running
    std::condition_variable dpcWake;
    std::condition_variable dpcDone;
    bool started = false;
};

// Allocated once and never destroyed, so no static destructor can run while the detached threads
// still use it.
TimerState& T() {
    static auto* t = new TimerState;
    return *t;
}

// Caller holds the kernel lock. A DPC already queued keeps its place and its earlier arguments;
// the call then changes nothing and returns false.
bool InsertDpcLocked(TimerState& t, KDPC* dpc, PVOID arg1, PVOID arg2) {
    if (dpc->Inserted) return false;
    dpc->Inserted = 1;
    dpc->SystemArgument1 = arg1;
    dpc->SystemArgument2 = arg2;
    t.dpcs.push_back({dpc, ++t.dpcSeq});
    t.dpcWake.notify_one();
    return true;
}

void DpcThread() {
    // DPCs run at DISPATCH_LEVEL: whatever they call sees the level the driver expects.
    KIRQL ignored;
    KeRaiseIrql(DISPATCH_LEVEL, &ignored);
    TimerState& t = T();
    std::unique_lock lk(KernelLock());
    for (;;) {
        t.dpcWake.wait(lk, [&] { return !t.dpcs.empty(); });
        QueuedDpc q = t.dpcs.front();
        t.dpcs.pop_front();
        // Cleared before the routine runs, so the routine or anyone else may queue it again; that
        // new entry gets a higher seq and runs after this one.
        q.dpc->Inserted = 0;
        t.runningSeq = q.seq;
        // Copy what the routine needs: it may free or requeue its own DPC.
        PKDEFERRED_ROUTINE routine = q.dpc->DeferredRoutine;
        PVOID context = q.dpc->DeferredContext;
        PVOID a1 = q.dpc->SystemArgument1;
        PVOID a2 = q.dpc->SystemArgument2;
        // Released for the routine because it may call KeInsertQueueDpc, KeSetTimer and the like,
        // which take this same lock.
        lk.unlock();
        routine(q.dpc, context, a1, a2);
        // Restores DISPATCH_LEVEL so the next DPC starts where DPCs expect; a level left above it
        // is only reported.
        if (KeGetCurrentIrql() != DISPATCH_LEVEL) {
            VerifierFail("DPC routine %p returned at level %u instead of DISPATCH_LEVEL",
                         reinterpret_cast<void*>(routine), KeGetCurrentIrql());
            KIRQL now = KeGetCurrentIrql();
            if (now < DISPATCH_LEVEL) KeRaiseIrql(DISPATCH_LEVEL, &now);
        }
        if (platform::detail::SpinLocksHeld() != 0) {
            VerifierFail("DPC routine %p returned holding a spin lock", reinterpret_cast<void*>(routine));
            // Reset so the next DPC is not reported for this routine's lock.
            platform::detail::SpinLocksHeld() = 0;
        }
        lk.lock();
        // Cleared and broadcast under the lock so a waiting KeFlushQueuedDpcs re-checks its
        // predicate.
        t.runningSeq = 0;
        t.dpcDone.notify_all();
    }
}

// Called with the timer already out of queue and index. Period is in ms and DueTime in 100 ns
// units: a 250 ms period adds 2,500,000. If the thread fell behind, the new due time may already
// be past and the loop expires it again at once, so each missed period still fires.
void ExpireLocked(TimerState& t, KTIMER* timer, LONGLONG now) {
    timer->Header.SignalState = 1;
    platform::detail::DispatcherWake().notify_all();
    if (timer->Period > 0) {
        // Re-armed from the previous due time, not from now: periods never drift.
        timer->DueTime += static_cast<LONGLONG>(timer->Period) * 10000;
        (void)now;
        auto it = t.queue.emplace(std::make_pair(timer->DueTime, ++t.setSeq), timer);
        t.index[timer] = it;
    } else {
        timer->Inserted = 0;
    }
    // If this DPC is still queued from an earlier expiry, the insert does nothing and the expiry
    // adds no second run.
    if (timer->Dpc) InsertDpcLocked(t, timer->Dpc, nullptr, nullptr);
}

void TimerThread() {
    TimerState& t = T();
    std::unique_lock lk(KernelLock());
    for (;;) {
        // With nothing set it waits without a deadline; KeSetTimerEx and TimerClockChanged notify
        // timerWake.
        if (t.queue.empty()) {
            t.timerWake.wait(lk);
            continue;
        }
        auto first = t.queue.begin();
        LONGLONG due = first->first.first;
        LONGLONG now = KeQueryInterruptTime();
        // Removed from both maps first so ExpireLocked can reinsert a periodic timer under a fresh
        // key.
        if (due <= now) {
            KTIMER* timer = first->second;
            t.index.erase(timer);
            t.queue.erase(first);
            ExpireLocked(t, timer, now);
            continue;
        }
        // Wakes early on a new set or clock change; the loop re-reads the head after every wake.
        t.timerWake.wait_until(lk, platform::detail::RealDeadline(due));
    }
}

// Caller holds the lock, so the flag check and set cannot race and the threads start once; they
// then wait on the lock until the caller releases it.
void EnsureStartedLocked(TimerState& t) {
    if (t.started) return;
    t.started = true;
    // Process-lifetime service threads; nothing joins them.
    std::thread(DpcThread).detach();
    std::thread(TimerThread).detach();
}

// Returns false when the timer is not set; Generation is left to the callers.
bool RemoveTimerLocked(TimerState& t, KTIMER* timer) {
    auto it = t.index.find(timer);
    if (it == t.index.end()) return false;
    t.queue.erase(it->second);
    t.index.erase(it);
    timer->Inserted = 0;
    return true;
}

}  // namespace

namespace platform::detail {

// index is ordered by address, so it starts at the block's address and walks forward while Inside
// holds. The DPC deque is not address-ordered and is scanned whole. Failures are reported after
// the lock is released.
void CheckTimersInFreedBlock(const void* block, size_t bytes) {
    TimerState& t = T();
    int timers = 0, dpcs = 0;
    {
        std::lock_guard lk(KernelLock());
        for (auto it = t.index.lower_bound(static_cast<KTIMER*>(const_cast<void*>(block)));
             it != t.index.end() && Inside(it->first, block, bytes);) {
            it->first->Inserted = 0;
            t.queue.erase(it->second);
            it = t.index.erase(it);
            ++timers;
        }
        for (auto it = t.dpcs.begin(); it != t.dpcs.end();) {
            if (Inside(it->dpc, block, bytes)) {
                it = t.dpcs.erase(it);
                ++dpcs;
            } else {
                ++it;
            }
        }
        // Removing entries can change the queue front that a flush's predicate reads.
        if (dpcs) t.dpcDone.notify_all();
    }
    if (timers)
        VerifierFail("pool block %p freed while it holds %d set timer(s); they are cancelled", block, timers);
    if (dpcs) VerifierFail("pool block %p freed while it holds %d queued DPC(s); they are removed", block, dpcs);
}

void TimerClockChanged() {
    std::lock_guard lk(KernelLock());
    T().timerWake.notify_all();
}
}  // namespace platform::detail

// KeRemoveQueueDpc takes the lock itself; removing first keeps a queued DPC from later running
// with the new routine and context.
void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    if (KeRemoveQueueDpc(dpc))
        VerifierFail("KeInitializeDpc of DPC %p while it is queued; it is removed", static_cast<void*>(dpc));
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = nullptr;
    dpc->SystemArgument2 = nullptr;
    dpc->Inserted = 0;
}

BOOLEAN KeInsertQueueDpc(KDPC* dpc, PVOID arg1, PVOID arg2) {
    if (!dpc->DeferredRoutine) {
        VerifierFail("KeInsertQueueDpc of an uninitialised DPC %p", static_cast<void*>(dpc));
        return 0;
    }
    TimerState& t = T();
    std::lock_guard lk(KernelLock());
    EnsureStartedLocked(t);
    return InsertDpcLocked(t, dpc, arg1, arg2) ? 1 : 0;
}

BOOLEAN KeRemoveQueueDpc(KDPC* dpc) {
    TimerState& t = T();
    std::lock_guard lk(KernelLock());
    // Linear search; a DPC whose routine has already started is no longer queued and yields 0.
    for (auto it = t.dpcs.begin(); it != t.dpcs.end(); ++it) {
        if (it->dpc == dpc) {
            t.dpcs.erase(it);
            dpc->Inserted = 0;
            return 1;
        }
    }
    return 0;
}

void KeFlushQueuedDpcs() {
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
        VerifierFail("KeFlushQueuedDpcs above PASSIVE_LEVEL");
        return;
    }
    TimerState& t = T();
    std::unique_lock lk(KernelLock());
    // DPCs queued after this point get higher seqs and are not awaited. Example: dpcSeq 7, queue
    // front seq 8, none running: returns at once.
    unsigned long long target = t.dpcSeq;
    t.dpcDone.wait(lk, [&] {
        bool queuedDone = t.dpcs.empty() || t.dpcs.front().seq > target;
        bool runningDone = t.runningSeq == 0 || t.runningSeq > target;
        return queuedDone && runningDone;
    });
}

void KeInitializeTimer(KTIMER* timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(KTIMER* timer, TIMER_TYPE type) {
    // Fresh pool memory is never a set timer's (a freed set timer is caught at the free), so
    // finding this one in the queue means it is being initialised again while set.
    bool wasSet;
    {
        std::lock_guard lk(KernelLock());
        wasSet = RemoveTimerLocked(T(), timer);
    }
    if (wasSet)
        VerifierFail("KeInitializeTimer of timer %p while it is set; it is cancelled", static_cast<void*>(timer));
    std::lock_guard lk(KernelLock());
    // KeSetTimerEx checks this header type to reject uninitialised timers.
    timer->Header.Type = type == SynchronizationTimer ? DispatcherSynchronizationTimer : DispatcherNotificationTimer;
    timer->Header.SignalState = 0;
    timer->DueTime = 0;
    timer->Period = 0;
    timer->Dpc = nullptr;
    timer->Inserted = 0;
    timer->Generation = 0;
}

BOOLEAN KeSetTimer(KTIMER* timer, LARGE_INTEGER dueTime, KDPC* dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

BOOLEAN KeSetTimerEx(KTIMER* timer, LARGE_INTEGER dueTime, LONG periodMs, KDPC* dpc) {
    if (timer->Header.Type != DispatcherNotificationTimer && timer->Header.Type != DispatcherSynchronizationTimer) {
        VerifierFail("KeSetTimer on %p, which is not an initialised timer", static_cast<void*>(timer));
        return 0;
    }
    if (periodMs < 0) {
        VerifierFail("KeSetTimerEx with a negative period %d", periodMs);
        // A negative period is reported and the timer becomes one-shot.
        periodMs = 0;
    }
    LONGLONG due = platform::DueToInterruptTime(dueTime);
    TimerState& t = T();
    std::lock_guard lk(KernelLock());
    EnsureStartedLocked(t);
    // Any old entry goes first so a reset timer is never queued twice.
    bool wasSet = RemoveTimerLocked(t, timer);
    timer->Header.SignalState = 0;
    timer->DueTime = due;
    timer->Period = periodMs;
    timer->Dpc = dpc;
    timer->Inserted = 1;
    timer->Generation += 1;
    auto it = t.queue.emplace(std::make_pair(due, ++t.setSeq), timer);
    t.index[timer] = it;
    // The new timer may be due before the deadline the timer thread is sleeping toward.
    t.timerWake.notify_all();
    return wasSet ? 1 : 0;
}

BOOLEAN KeCancelTimer(KTIMER* timer) {
    TimerState& t = T();
    std::lock_guard lk(KernelLock());
    bool wasSet = RemoveTimerLocked(t, timer);
    // Bumped even when the timer was not set.
    timer->Generation += 1;
    return wasSet ? 1 : 0;
}

BOOLEAN KeReadStateTimer(KTIMER* timer) {
    std::lock_guard lk(KernelLock());
    return timer->Header.SignalState > 0 ? 1 : 0;
}
