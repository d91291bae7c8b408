/*
 * Emulates the system work queues, critical and delayed, each with a detached worker thread
 * started on its first item. Items are linked through the caller's own WORK_QUEUE_ITEM under the
 * shared kernel lock. A worker takes the head, clears its links and runs the routine unlocked,
 * then checks that it returned at PASSIVE_LEVEL holding no spin lock. The busy flags and the idle
 * condition let DrainWorkQueues wait until both queues are empty and idle. Freeing a pool block
 * that still holds queued items unlinks them and reports it.
 */
#include "platform/workitem.h"

#include <thread>

#include "platform/kernel_internal.h"
#include "platform/verifier.h"

using platform::VerifierFail;
using platform::detail::KernelLock;

namespace {

struct WorkQueue {
    LIST_ENTRY items;  // intrusive through WORK_QUEUE_ITEM::List: queueing never allocates
    bool busy = false;
    bool started = false;
    std::condition_variable wake;
};

struct WorkState {
    WorkQueue queues[2];
    std::condition_variable idle;
    WorkState() {
        for (auto& q : queues) InitializeListHead(&q.items);
    }
};

WorkState& W() {
    static auto* w = new WorkState;
    return *w;
}

void Worker(WorkQueue* q) {
    WorkState& w = W();
    std::unique_lock lk(KernelLock());
    for (;;) {
        // The wait releases the kernel lock while the queue is empty.
        q->wake.wait(lk, [&] { return !IsListEmpty(&q->items); });
        LIST_ENTRY* e = RemoveHeadList(&q->items);
        auto* item = CONTAINING_RECORD(e, WORK_QUEUE_ITEM, List);
        // The routine owns the item from here on (it may free or requeue it).
        item->List.Flink = item->List.Blink = nullptr;
        PWORKER_THREAD_ROUTINE routine = item->WorkerRoutine;
        PVOID parameter = item->Parameter;
        // Set before unlocking, so DrainWorkQueues does not see an empty list as idle while the
        // routine still runs.
        q->busy = true;
        lk.unlock();
        routine(parameter);
        // After a violation the worker restores PASSIVE_LEVEL, and below clears the spin lock
        // count, so the next item starts in a clean state.
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            VerifierFail("work item routine %p returned at level %u", reinterpret_cast<void*>(routine),
                         KeGetCurrentIrql());
            KeLowerIrql(PASSIVE_LEVEL);
        }
        if (platform::detail::SpinLocksHeld() != 0) {
            VerifierFail("work item routine %p returned holding a spin lock", reinterpret_cast<void*>(routine));
            platform::detail::SpinLocksHeld() = 0;
        }
        lk.lock();
        q->busy = false;
        // Wakes DrainWorkQueues to re-check both queues.
        w.idle.notify_all();
    }
}

// Linear search of both queues; the caller holds the kernel lock.
bool QueuedLocked(WorkState& w, const WORK_QUEUE_ITEM* item) {
    for (auto& q : w.queues)
        for (LIST_ENTRY* e = q.items.Flink; e != &q.items; e = e->Flink)
            if (e == &item->List) return true;
    return false;
}

}  // namespace

namespace platform::detail {

// Unlinks every queued item whose list entry Inside places within the freed block, so neither
// queue keeps a link into freed memory.
void CheckWorkItemsInFreedBlock(const void* block, size_t bytes) {
    WorkState& w = W();
    int found = 0;
    {
        std::lock_guard lk(KernelLock());
        for (auto& q : w.queues) {
            for (LIST_ENTRY* e = q.items.Flink; e != &q.items;) {
                // The next link is read before unlinking, so the walk continues from the old
                // neighbour.
                LIST_ENTRY* next = e->Flink;
                if (Inside(e, block, bytes)) {
                    RemoveEntryList(e);
                    ++found;
                }
                e = next;
            }
        }
        // Removing items may have emptied a queue that DrainWorkQueues waits on.
        if (found) w.idle.notify_all();
    }
    // Reported after the lock is released, so a recording handler does not run under the kernel
    // lock.
    if (found) VerifierFail("pool block %p freed while it holds %d queued work item(s); they are removed", block, found);
}

}  // namespace platform::detail

void ExQueueWorkItem(WORK_QUEUE_ITEM* item, WORK_QUEUE_TYPE queue) {
    // Reported, but the item is still queued.
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) VerifierFail("ExQueueWorkItem above DISPATCH_LEVEL");
    if (!item->WorkerRoutine) {
        VerifierFail("ExQueueWorkItem of item %p without a routine", static_cast<void*>(item));
        return;
    }
    if (queue != CriticalWorkQueue && queue != DelayedWorkQueue) {
        VerifierFail("ExQueueWorkItem to unknown queue %d", static_cast<int>(queue));
        return;
    }
    WorkState& w = W();
    std::unique_lock lk(KernelLock());
    // Queued twice would tie the list into a loop. Only a non-null link is worth the search:
    // ExInitializeWorkItem and the worker both clear it.
    if (item->List.Flink != nullptr && QueuedLocked(w, item)) {
        // Released before reporting, as in CheckWorkItemsInFreedBlock.
        lk.unlock();
        VerifierFail("work item %p queued while it is still queued", static_cast<void*>(item));
        return;
    }
    // The queue type was checked above to be 0 or 1, so it is a valid index.
    WorkQueue& q = w.queues[queue];
    // Checked and set under the kernel lock, so each queue gets exactly one worker.
    if (!q.started) {
        q.started = true;
        std::thread(Worker, &q).detach();  // process-lifetime service thread
    }
    InsertTailList(&q.items, &item->List);
    // One worker serves each queue, so waking one is enough.
    q.wake.notify_one();
}

namespace platform {

void DrainWorkQueues() {
    WorkState& w = W();
    std::unique_lock lk(KernelLock());
    // An item may queue another, on either queue: done only when both are quiet at once.
    w.idle.wait(lk, [&] {
        for (auto& q : w.queues)
            if (q.busy || !IsListEmpty(&q.items)) return false;
        return true;
    });
}

}  // namespace platform
