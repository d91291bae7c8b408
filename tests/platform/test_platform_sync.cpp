// Events, semaphores, waits, spin locks, work queues, system threads and the verifier's view of
// their misuse.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/list.h"
#include "platform/pool.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "platform/verifier.h"
#include "platform/workitem.h"

namespace {

// A zero timeout turns a wait into a poll; kPatience allows 600000 ms, so a wait that should
// succeed fails the test rather than hanging.
const LARGE_INTEGER kZero{0};
const LARGE_INTEGER kPatience = RelativeMs(600000);

// Non-blocking check: STATUS_SUCCESS if the object is signalled (consuming the signal for objects
// that reset on release), otherwise STATUS_TIMEOUT.
NTSTATUS Poll(void* object) { return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &kZero); }

TEST(PlatformSync, EventKinds) {
    KEVENT n, s;
    KeInitializeEvent(&n, NotificationEvent, FALSE);
    KeInitializeEvent(&s, SynchronizationEvent, TRUE);
    EXPECT_EQ(Poll(&n), STATUS_TIMEOUT);
    // KeSetEvent returns the previous state: 0 the first time, 1 when the event is already set.
    EXPECT_EQ(KeSetEvent(&n, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&n, 0, FALSE), 1);
    // A notification event stays signalled for every waiter until reset.
    EXPECT_EQ(Poll(&n), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&n), STATUS_SUCCESS);
    // KeResetEvent also returns the previous state.
    EXPECT_EQ(KeResetEvent(&n), 1);
    EXPECT_EQ(Poll(&n), STATUS_TIMEOUT);
    // A synchronization event releases one waiter and resets itself.
    EXPECT_EQ(KeReadStateEvent(&s), 1);
    EXPECT_EQ(Poll(&s), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&s), STATUS_TIMEOUT);
}

// Shared by the test and both waiter threads; it lives on the test's stack, so the test waits for
// both threads before returning.
struct SyncWaiters {
    KEVENT event;
    KSEMAPHORE done;
};

TEST(PlatformSync, SynchronizationEventReleasesOneBlockedWaiterPerSet) {
    SyncWaiters w;
    KeInitializeEvent(&w.event, SynchronizationEvent, FALSE);
    KeInitializeSemaphore(&w.done, 0, 10);
    std::vector<PVOID> threads;
    for (int i = 0; i < 2; ++i) {
        HANDLE h;
        // Each thread blocks on the event with no timeout, then reports on the semaphore, which
        // starts at 0 with limit 10.
        ASSERT_EQ(PsCreateSystemThread(&h, [](PVOID p) {
            auto* w = static_cast<SyncWaiters*>(p);
            KeWaitForSingleObject(&w->event, Executive, KernelMode, FALSE, nullptr);
            KeReleaseSemaphore(&w->done, 0, 1, FALSE);
        }, &w), STATUS_SUCCESS);
        PVOID t;
        // A reference to the thread object is taken before the handle is closed, so the thread can
        // still be waited on at the end; ObDereferenceObject releases it.
        ASSERT_EQ(ObReferenceObjectByHandle(h, &t), STATUS_SUCCESS);
        ZwClose(h);
        threads.push_back(t);
    }
    KeSetEvent(&w.event, 0, FALSE);
    ASSERT_EQ(KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, &kPatience), STATUS_SUCCESS);
    // One set released exactly one thread, so the semaphore got exactly one count.
    EXPECT_EQ(Poll(&w.done), STATUS_TIMEOUT);  // the other waiter is still blocked
    KeSetEvent(&w.event, 0, FALSE);
    ASSERT_EQ(KeWaitForSingleObject(&w.done, Executive, KernelMode, FALSE, &kPatience), STATUS_SUCCESS);
    for (PVOID t : threads) {
        // A thread object becomes signalled when its thread ends.
        EXPECT_EQ(KeWaitForSingleObject(t, Executive, KernelMode, FALSE, &kPatience), STATUS_SUCCESS);
        ObDereferenceObject(t);
    }
}

TEST(PlatformSync, SemaphoreCountsUpToItsLimit) {
    // Collects the verifier's messages while alive, so the test can check which misuse was
    // reported.
    platform::VerifierCapture verifier;
    KSEMAPHORE s;
    KeInitializeSemaphore(&s, 0, 2);
    EXPECT_EQ(Poll(&s), STATUS_TIMEOUT);
    // KeReleaseSemaphore returns the count before the release.
    EXPECT_EQ(KeReleaseSemaphore(&s, 0, 1, FALSE), 0);
    EXPECT_EQ(KeReleaseSemaphore(&s, 0, 1, FALSE), 1);
    EXPECT_TRUE(verifier.messages().empty());
    // A third release would bring the count to 3, above the limit of 2; it is refused and
    // reported, and still returns the previous count, 2.
    EXPECT_EQ(KeReleaseSemaphore(&s, 0, 1, FALSE), 2);
    EXPECT_TRUE(verifier.contains("past the limit"));
    EXPECT_EQ(KeReadStateSemaphore(&s), 2);  // unchanged by the refused release
    EXPECT_EQ(Poll(&s), STATUS_SUCCESS);
    // One poll left the count at 1, and 1 + 2 exceeds the limit, giving the second verifier
    // message.
    EXPECT_EQ(KeReleaseSemaphore(&s, 0, 2, FALSE), 1);  // 1 + 2 > 2: refused too
    EXPECT_EQ(verifier.messages().size(), 2u);
    EXPECT_EQ(Poll(&s), STATUS_SUCCESS);
    EXPECT_EQ(Poll(&s), STATUS_TIMEOUT);
}

TEST(PlatformSync, WaitForMultipleObjects) {
    KEVENT a, b;
    KSEMAPHORE s;
    KeInitializeEvent(&a, NotificationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    KeInitializeSemaphore(&s, 1, 1);
    void* objects[] = {&a, &b, &s};
    // WaitAny returns STATUS_SUCCESS plus the index of the object that satisfied it; only the
    // semaphore (index 2) starts signalled, and the wait takes its count.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS + 2);
    // After that, nothing is signalled.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, &kZero), STATUS_TIMEOUT);
    KeSetEvent(&b, 0, FALSE);
    // The synchronization event at index 1 satisfies the wait and is reset by it.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE, nullptr),
              STATUS_SUCCESS + 1);
    // WaitAll takes nothing until everything is signalled, then takes all at once.
    KeSetEvent(&a, 0, FALSE);
    KeSetEvent(&b, 0, FALSE);
    // The semaphore is at 0, so WaitAll times out, and b keeps its signal, as the next check
    // shows.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &kZero), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&b), 1);
    KeReleaseSemaphore(&s, 0, 1, FALSE);
    // Satisfying WaitAll consumes b and the semaphore's count, while notification event a stays
    // set.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, &kZero), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateEvent(&a), 1);
    EXPECT_EQ(KeReadStateEvent(&b), 0);
    EXPECT_EQ(KeReadStateSemaphore(&s), 0);
}

// Each kind of misuse, provoked on purpose, with a fragment of the verifier's message.
TEST(PlatformVerifier, CatchesMisuse) {
    // Each case runs its provoke routine and expects the fragment among the captured messages;
    // every case must end back at PASSIVE_LEVEL.
    struct Case {
        const char* name;
        void (*provoke)();
        const char* fragment;
    };
    static const Case cases[] = {
        {"wait with a timeout at dispatch level",
         [] {
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, TRUE);
             LARGE_INTEGER t = RelativeMs(1);
             // RunAtIrql runs the lambda at DISPATCH_LEVEL; the loop below checks IRQL is
             // PASSIVE_LEVEL again afterwards.
             RunAtIrql(DISPATCH_LEVEL, [&] { KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t); });
         },
         "DISPATCH_LEVEL with a nonzero timeout"},
        {"wait forever at dispatch level",
         [] {
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, TRUE);
             RunAtIrql(DISPATCH_LEVEL, [&] { KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr); });
         },
         "DISPATCH_LEVEL with no timeout"},
        {"delay at dispatch level",
         [] {
             LARGE_INTEGER t = RelativeUs(1);
             RunAtIrql(DISPATCH_LEVEL, [&] { KeDelayExecutionThread(KernelMode, FALSE, &t); });
         },
         "KeDelayExecutionThread at DISPATCH_LEVEL"},
        {"wait holding a spin lock",
         [] {
             KEVENT e;
             KeInitializeEvent(&e, NotificationEvent, TRUE);
             KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             KIRQL old;
             KeAcquireSpinLock(&l, &old);
             // IRQL is lowered so that the only broken rule is waiting while holding the lock; it
             // is raised again before release, and release with PASSIVE_LEVEL returns to passive.
             KeLowerIrql(PASSIVE_LEVEL);  // only the lock is held against the rule here
             LARGE_INTEGER t = RelativeMs(1);
             KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &t);
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeReleaseSpinLock(&l, PASSIVE_LEVEL);
         },
         "holds a spin lock"},
        {"spin lock taken twice by its holder",
         [] {
             KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             KIRQL a, b;
             KeAcquireSpinLock(&l, &a);
             // The holder acquires again; releasing once with the first saved IRQL returns to
             // PASSIVE_LEVEL.
             KeAcquireSpinLock(&l, &b);
             KeReleaseSpinLock(&l, a);
         },
         "acquired again by the thread that holds it"},
        {"DPC-level lock form below dispatch level",
         [] {
             KSPIN_LOCK l;
             KeInitializeSpinLock(&l);
             // Called at PASSIVE_LEVEL, below the level this form requires.
             KeAcquireSpinLockAtDpcLevel(&l);
             KeReleaseSpinLockFromDpcLevel(&l);
         },
         "KeAcquireSpinLockAtDpcLevel below DISPATCH_LEVEL"},
        {"wait on an object never initialised",
         [] {
             // Zeroed, never passed to KeInitializeEvent.
             KEVENT e{};
             KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, &kZero);
         },
         "not an initialised dispatcher object"},
        {"pool freed with a set timer and a queued work item inside",
         [] {
             struct Holder {
                 KTIMER timer;
                 WORK_QUEUE_ITEM item;
             };
             auto* h = static_cast<Holder*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Holder), PoolTag("Tst ")));
             KeInitializeTimer(&h->timer);
             KeSetTimer(&h->timer, RelativeMs(3600000), nullptr);
             // Keep the delayed worker busy so that the item is still queued when freed.
             static KEVENT release;
             // Static because the blocker routine is a captureless lambda used as a function
             // pointer, so it can reach the event only this way.
             KeInitializeEvent(&release, NotificationEvent, FALSE);
             static WORK_QUEUE_ITEM blocker;
             ExInitializeWorkItem(&blocker, [](PVOID) {
                 KeWaitForSingleObject(&release, Executive, KernelMode, FALSE, nullptr);
             }, nullptr);
             ExQueueWorkItem(&blocker, DelayedWorkQueue);
             ExInitializeWorkItem(&h->item, [](PVOID) { ADD_FAILURE() << "freed work item ran"; }, nullptr);
             ExQueueWorkItem(&h->item, DelayedWorkQueue);
             // Freed while the timer is set and the item is still queued; the verifier reports
             // both, and the "(the same case's work item)" entry checks the second message against
             // the same capture.
             ExFreePool(h);  // neither the timer thread nor the worker may touch it again
             KeSetEvent(&release, 0, FALSE);
             // Draining lets the blocker finish; the freed item must not run, which ADD_FAILURE
             // would flag.
             platform::DrainWorkQueues();
         },
         "holds 1 set timer"},
        {"(the same case's work item)", [] {}, "holds 1 queued work item"},
        {"timer initialised again while set",
         [] {
             KTIMER t;
             KeInitializeTimer(&t);
             KeSetTimer(&t, RelativeMs(3600000), nullptr);
             // Re-initialising a set timer is reported; afterwards the timer counts as not set, so
             // cancel returns FALSE.
             KeInitializeTimer(&t);
             EXPECT_FALSE(KeCancelTimer(&t));
         },
         "while it is set"},
        {"paged pool at dispatch level",
         [] {
             void* p = nullptr;
             // Only the allocation runs at DISPATCH_LEVEL; the free happens back at passive level.
             RunAtIrql(DISPATCH_LEVEL, [&] { p = ExAllocatePoolWithTag(PagedPool, 16, PoolTag("Tst ")); });
             ExFreePool(p);
         },
         "paged pool allocation"},
    };
    std::unique_ptr<platform::VerifierCapture> verifier;
    for (const auto& c : cases) {
        // Names starting with '(' reuse the previous capture; any other name destroys the old
        // capture before creating a fresh one.
        if (c.name[0] != '(') {  // "(...)": a further message of the previous case
            verifier.reset();
            verifier = std::make_unique<platform::VerifierCapture>();
        }
        c.provoke();
        EXPECT_TRUE(verifier->contains(c.fragment)) << c.name;
        EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << c.name;
    }
    verifier.reset();
    // Zero-timeout polls are fine at dispatch level.
    platform::VerifierCapture quiet;
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    RunAtIrql(DISPATCH_LEVEL, [&] { EXPECT_EQ(Poll(&e), STATUS_SUCCESS); });
    EXPECT_TRUE(quiet.messages().empty());
}

struct Shared {
    KSPIN_LOCK lock;
    LIST_ENTRY list;
    // Updated only while the spin lock is held; interlocked is updated only through Interlocked
    // calls.
    LONG plainCounter = 0;  // guarded by the spin lock only
    volatile LONG interlocked = 0;
};
struct Node {
    LIST_ENTRY entry;
    int value;
};
constexpr int kPerThread = 2000;

TEST(PlatformSync, SpinLocksAndInterlockedOperationsExcludeEachOther) {
    Shared sh;
    KeInitializeSpinLock(&sh.lock);
    InitializeListHead(&sh.list);
    Node first{{}, -1}, second{{}, -2};
    // Interlocked insert returns the former first entry of the list, or nullptr when it was empty:
    // the tail insert into an empty list gives nullptr, and the head insert returns `first`.
    EXPECT_EQ(ExInterlockedInsertTailList(&sh.list, &first.entry, &sh.lock), nullptr);
    EXPECT_EQ(ExInterlockedInsertHeadList(&sh.list, &second.entry, &sh.lock), &first.entry);
    // Head removal yields second, then first, then nullptr once the list is empty.
    EXPECT_EQ(ExInterlockedRemoveHeadList(&sh.list, &sh.lock), &second.entry);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&sh.list, &sh.lock), &first.entry);
    EXPECT_EQ(ExInterlockedRemoveHeadList(&sh.list, &sh.lock), nullptr);
    // The interlocked list calls leave IRQL as they found it.
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    // Each thread gets its own 2000-node slice, so no entry is inserted twice; the nodes outlive
    // the threads because the test waits for all of them.
    std::vector<Node> nodes(3 * kPerThread);
    struct Job {
        Shared* sh;
        Node* nodes;
    };
    std::vector<Job> jobs;
    // All jobs are added before any thread starts, so the vector cannot reallocate while threads
    // hold pointers into it.
    for (int t = 0; t < 3; ++t) jobs.push_back({&sh, &nodes[t * kPerThread]});
    std::vector<PVOID> threads;
    for (auto& j : jobs) {
        HANDLE h;
        ASSERT_EQ(PsCreateSystemThread(&h, [](PVOID p) {
            auto* j = static_cast<Job*>(p);
            for (int i = 0; i < kPerThread; ++i) {
                ExInterlockedInsertTailList(&j->sh->list, &j->nodes[i].entry, &j->sh->lock);
                // The guard holds the lock for the rest of the iteration, making the plain
                // increment exclusive; three threads of 2000 give 6000 for each counter and list
                // entries.
                SpinLockGuard g(&j->sh->lock);
                ++j->sh->plainCounter;
                InterlockedIncrement(&j->sh->interlocked);
            }
        }, &j), STATUS_SUCCESS);
        PVOID t;
        ObReferenceObjectByHandle(h, &t);
        ZwClose(h);
        threads.push_back(t);
    }
    for (PVOID t : threads) {
        KeWaitForSingleObject(t, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(t);
    }
    EXPECT_EQ(sh.plainCounter, 3 * kPerThread);
    EXPECT_EQ(sh.interlocked, 3 * kPerThread);
    int count = 0;
    while (ExInterlockedRemoveHeadList(&sh.list, &sh.lock)) ++count;
    EXPECT_EQ(count, 3 * kPerThread);
    volatile LONG v = 5;
    // Compare-exchange returns the original value: with comparand 4 the value stays 5, with 5 it
    // becomes 9; exchange-add then returns 9 and leaves 12, exchange returns 12 and leaves 1, and
    // decrement returns the new value 0.
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 4), 5);
    EXPECT_EQ(InterlockedCompareExchange(&v, 9, 5), 5);
    EXPECT_EQ(InterlockedExchangeAdd(&v, 3), 9);
    EXPECT_EQ(InterlockedExchange(&v, 1), 12);
    EXPECT_EQ(InterlockedDecrement(&v), 0);
}

// ---- work queues ----

struct WorkLog {
    std::mutex lock;
    std::vector<std::pair<int, int>> runs;  // queue, index
    std::vector<KIRQL> levels;
};
struct LoggedItem {
    WORK_QUEUE_ITEM item;
    WorkLog* log;
    int queue;
    int index;
    LoggedItem* followUp = nullptr;  // queued from inside the routine, on the other queue
};

// Records queue, index and IRQL under the mutex, then queues the follow-up from inside the
// routine, while its queue is being drained.
void LogWork(PVOID p) {
    auto* it = static_cast<LoggedItem*>(p);
    {
        std::lock_guard lk(it->log->lock);
        it->log->runs.emplace_back(it->queue, it->index);
        it->log->levels.push_back(KeGetCurrentIrql());
    }
    if (it->followUp) ExQueueWorkItem(&it->followUp->item, static_cast<WORK_QUEUE_TYPE>(it->followUp->queue));
}

TEST(PlatformWorkItems, BothQueuesRunInOrderAtPassiveLevelAndDrainWaitsForFollowUps) {
    WorkLog log;
    std::vector<LoggedItem> items(12);
    // Even indexes go to queue 0 and odd ones to queue 1, cast directly to WORK_QUEUE_TYPE.
    for (int i = 0; i < 12; ++i) {
        items[i].log = &log;
        items[i].queue = i % 2;
        items[i].index = i;
        ExInitializeWorkItem(&items[i].item, LogWork, &items[i]);
    }
    // Index 99 sorts after every other index, so the per-queue order check still holds when it
    // runs last on the delayed queue.
    LoggedItem late{{}, &log, DelayedWorkQueue, 99};
    ExInitializeWorkItem(&late.item, LogWork, &late);
    items[10].followUp = &late;  // critical item queues a delayed one
    // Queued from DISPATCH_LEVEL, as DPCs and completion routines do.
    RunAtIrql(DISPATCH_LEVEL, [&] {
        // Items 0 to 10 are queued and item 11 never is; with `late`, that makes the 12 runs
        // expected below.
        for (int i = 0; i < 11; ++i) ExQueueWorkItem(&items[i].item, static_cast<WORK_QUEUE_TYPE>(items[i].queue));
    });
    // Must also wait for `late`, which is queued during the drain, since the count is checked
    // right after.
    platform::DrainWorkQueues();
    ASSERT_EQ(log.runs.size(), 12u);
    for (int q = 0; q < 2; ++q) {
        std::vector<int> order;
        for (auto [queue, index] : log.runs)
            if (queue == q) order.push_back(index);
        // Only order within each queue is checked; runs of the two queues may interleave.
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "queue " << q;
    }
    EXPECT_EQ(std::count(log.levels.begin(), log.levels.end(), PASSIVE_LEVEL), 12);
    // An item may be queued again once it has started.
    platform::VerifierCapture verifier;
    // Item 0 has already run, so queuing it again draws no verifier message.
    ExQueueWorkItem(&items[0].item, CriticalWorkQueue);
    platform::DrainWorkQueues();
    EXPECT_TRUE(verifier.messages().empty());
    EXPECT_EQ(log.runs.size(), 13u);
}

// ---- threads ----

struct ThreadProbe {
    // Sentinel values that show whether the thread wrote each field.
    KPRIORITY before = -1, after = -1;
    KIRQL level = 0xFF;
    bool unwound = false;
    bool pastTerminate = false;
    KEVENT go;
};

struct SetOnUnwind {
    bool* flag;
    // The destructor runs only if PsTerminateSystemThread unwinds the thread's stack, which the
    // test checks.
    ~SetOnUnwind() { *flag = true; }
};

void ProbeThread(PVOID p) {
    auto* probe = static_cast<ThreadProbe*>(p);
    SetOnUnwind guard{&probe->unwound};
    probe->level = KeGetCurrentIrql();
    KeWaitForSingleObject(&probe->go, Executive, KernelMode, FALSE, nullptr);
    // Returns the old priority, which the test expects to be 8.
    probe->before = KeSetPriorityThread(KeGetCurrentThread(), 16);
    probe->after = platform::ThreadPriority(KeGetCurrentThread());
    // Ends the thread here; the next line must not run.
    PsTerminateSystemThread(STATUS_SUCCESS);
    probe->pastTerminate = true;  // never reached
}

TEST(PlatformThreads, WaitForEndPriorityAndTermination) {
    size_t handlesBefore = platform::OpenHandleCount();
    ThreadProbe probe;
    KeInitializeEvent(&probe.go, NotificationEvent, FALSE);
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, ProbeThread, &probe), STATUS_SUCCESS);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(h, &thread), STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);
    // Closing the only handle brings the count back, while the reference keeps the thread object
    // usable.
    EXPECT_EQ(platform::OpenHandleCount(), handlesBefore);
    EXPECT_EQ(Poll(thread), STATUS_TIMEOUT);  // still waiting for `go`
    KeSetEvent(&probe.go, 0, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &kPatience), STATUS_SUCCESS);
    // A finished thread stays signalled for later waits.
    EXPECT_EQ(Poll(thread), STATUS_SUCCESS);  // stays signalled
    ObDereferenceObject(thread);
    EXPECT_EQ(probe.level, PASSIVE_LEVEL);
    EXPECT_EQ(probe.before, 8);
    EXPECT_EQ(probe.after, 16);
    EXPECT_TRUE(probe.unwound);
    EXPECT_FALSE(probe.pastTerminate);

    platform::VerifierCapture verifier;
    // h was closed above, so both calls fail and the verifier reports the stale handle.
    EXPECT_EQ(ObReferenceObjectByHandle(h, &thread), STATUS_INVALID_HANDLE);  // closed
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(verifier.contains("not an open handle"));
    // 40 lies outside the allowed priority range 0..31.
    KeSetPriorityThread(KeGetCurrentThread(), 40);
    EXPECT_TRUE(verifier.contains("outside 0..31"));
}

}  // namespace
