// Timers, DPCs and the clock: order, periodic re-arm from the previous due time, cancel, and
// "never early" relative to the platform clock at a fast speed factor.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/timer.h"
#include "platform/verifier.h"

namespace {

constexpr LONGLONG kMs = 10000;  // 100 ns units per millisecond
// Generous bound for waits that must succeed; on the platform clock, so cheap at high speed.
const LARGE_INTEGER kPatience = RelativeMs(600000);

struct Recorder {
    std::mutex lock;
    std::vector<int> order;
    std::vector<LONGLONG> times;
    std::vector<KIRQL> levels;
    KSEMAPHORE fired;
    int stopAfter = 0;
    KTIMER* timerToCancel = nullptr;
    Recorder() { KeInitializeSemaphore(&fired, 0, 1000); }
};

struct Tagged {
    KDPC dpc;
    KTIMER timer;
    int id;
    Recorder* rec;
};

void RecordDpc(KDPC*, PVOID context, PVOID, PVOID) {
    auto* t = static_cast<Tagged*>(context);
    {
        std::lock_guard lk(t->rec->lock);
        t->rec->order.push_back(t->id);
        t->rec->times.push_back(KeQueryInterruptTime());
        t->rec->levels.push_back(KeGetCurrentIrql());
        if (t->rec->stopAfter && static_cast<int>(t->rec->order.size()) == t->rec->stopAfter)
            KeCancelTimer(&t->timer);  // cancelling from inside the DPC is allowed
    }
    KeReleaseSemaphore(&t->rec->fired, 0, 1, FALSE);
}

void WaitFired(Recorder& rec, int n) {
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(KeWaitForSingleObject(&rec.fired, Executive, KernelMode, FALSE, &kPatience), STATUS_SUCCESS);
}

TEST(PlatformTimers, ExpireInDueOrderWithTiesInSettingOrderAndRunDpcsAtDispatchLevel) {
    // Armed at real time with a second to spare, so that a host that stalls this thread while it
    // sets the six timers cannot let the first ones expire before the ties are set; the clock
    // then runs fast for the wait.
    platform::ClockSpeedScope speed(1);
    constexpr LONGLONG kMarginMs = 1000;
    Recorder rec;
    // Set out of order; two pairs share a due time and must keep the order they were set in.
    const int dueMs[] = {40, 10, 30, 10, 20, 30};
    std::vector<Tagged> t(std::size(dueMs));
    LONGLONG start = KeQueryInterruptTime();
    for (size_t i = 0; i < t.size(); ++i) {
        t[i].id = static_cast<int>(i);
        t[i].rec = &rec;
        KeInitializeDpc(&t[i].dpc, RecordDpc, &t[i]);
        KeInitializeTimerEx(&t[i].timer, NotificationTimer);
    }
    // One absolute due time per timer, so ties are real ties.
    LARGE_INTEGER sys;
    KeQuerySystemTime(&sys);
    LONGLONG offset = sys.QuadPart - KeQueryInterruptTime();
    for (size_t i = 0; i < t.size(); ++i) {
        EXPECT_FALSE(
            KeSetTimer(&t[i].timer, LARGE_INTEGER{start + offset + (dueMs[i] + kMarginMs) * kMs}, &t[i].dpc));
    }
    ASSERT_LT(KeQueryInterruptTime(), start + (10 + kMarginMs) * kMs) << "the host stalled past the first due time";
    platform::SetClockSpeed(50);
    WaitFired(rec, static_cast<int>(t.size()));
    KeFlushQueuedDpcs();
    EXPECT_EQ(rec.order, (std::vector<int>{1, 3, 4, 2, 5, 0}));
    for (size_t k = 0; k < rec.order.size(); ++k) {
        EXPECT_EQ(rec.levels[k], DISPATCH_LEVEL);
        EXPECT_GE(rec.times[k], start + (dueMs[rec.order[k]] + kMarginMs) * kMs) << "expired early";
    }
    for (auto& x : t) {
        EXPECT_TRUE(KeReadStateTimer(&x.timer));  // notification timers stay signalled
        EXPECT_FALSE(KeCancelTimer(&x.timer));    // an expired one-shot is no longer set
    }
}

TEST(PlatformTimers, PeriodicTimerRearmsFromPreviousDueTimeAndIsNeverEarly) {
    for (double factor : {20.0, 100.0}) {
        platform::ClockSpeedScope speed(factor);
        Recorder rec;
        rec.stopAfter = 8;
        Tagged t{};
        t.rec = &rec;
        KeInitializeDpc(&t.dpc, RecordDpc, &t);
        KeInitializeTimerEx(&t.timer, SynchronizationTimer);
        LONGLONG start = KeQueryInterruptTime();
        KeSetTimerEx(&t.timer, RelativeMs(250), 250, &t.dpc);
        WaitFired(rec, 8);
        KeFlushQueuedDpcs();
        ASSERT_EQ(rec.times.size(), 8u);
        for (size_t k = 0; k < rec.times.size(); ++k)
            EXPECT_GE(rec.times[k], start + static_cast<LONGLONG>(k + 1) * 250 * kMs)
                << "expiry " << k << " early at speed " << factor;
        EXPECT_FALSE(KeCancelTimer(&t.timer));  // the DPC cancelled it after the eighth expiry
    }
}

TEST(PlatformTimers, CancelReportsWhetherSetAndStopsTheDpc) {
    platform::ClockSpeedScope speed(50);
    Recorder rec;
    Tagged cancelled{}, witness{};
    cancelled.id = 1;
    witness.id = 2;
    cancelled.rec = witness.rec = &rec;
    for (Tagged* x : {&cancelled, &witness}) {
        KeInitializeDpc(&x->dpc, RecordDpc, x);
        KeInitializeTimer(&x->timer);
    }
    EXPECT_FALSE(KeCancelTimer(&cancelled.timer));
    // Due times far enough ahead that a loaded machine (sanitizers, two cores) cannot let one
    // expire between these calls even at 50x.
    EXPECT_FALSE(KeSetTimer(&cancelled.timer, RelativeMs(10000), &cancelled.dpc));
    EXPECT_TRUE(KeSetTimer(&cancelled.timer, RelativeMs(20000), &cancelled.dpc));  // reset: was set
    EXPECT_TRUE(KeCancelTimer(&cancelled.timer));
    EXPECT_FALSE(KeCancelTimer(&cancelled.timer));
    // The witness fires after the cancelled timer's due times have passed.
    KeSetTimer(&witness.timer, RelativeMs(20400), &witness.dpc);
    WaitFired(rec, 1);
    KeFlushQueuedDpcs();
    EXPECT_EQ(rec.order, std::vector<int>{2});
    EXPECT_FALSE(KeReadStateTimer(&cancelled.timer));
}

TEST(PlatformTimers, TimerIsWaitableAndSynchronizationTimerResetsOnRelease) {
    platform::ClockSpeedScope speed(50);
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    LONGLONG start = KeQueryInterruptTime();
    KeSetTimer(&timer, RelativeMs(300), nullptr);
    ASSERT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &kPatience), STATUS_SUCCESS);
    EXPECT_GE(KeQueryInterruptTime(), start + 300 * kMs);
    EXPECT_FALSE(KeReadStateTimer(&timer));  // released one waiter, reset
    LARGE_INTEGER zero{0};
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
}

struct CountingDpc {
    KDPC dpc;
    volatile LONG runs = 0;
};

void CountDpc(KDPC*, PVOID context, PVOID arg1, PVOID) {
    auto* c = static_cast<CountingDpc*>(context);
    InterlockedExchangeAdd(&c->runs, static_cast<LONG>(reinterpret_cast<intptr_t>(arg1)));
}

TEST(PlatformTimers, DpcQueuedOnceUntilItRunsAndFlushWaitsForIt) {
    CountingDpc c;
    KeInitializeDpc(&c.dpc, CountDpc, &c);
    KEVENT gate;
    KeInitializeEvent(&gate, NotificationEvent, FALSE);
    // Hold the DPC thread so that queue state can be looked at.
    KDPC blocker;
    KeInitializeDpc(&blocker, [](KDPC*, PVOID ctx, PVOID, PVOID) {
        LARGE_INTEGER zero{0};
        while (KeWaitForSingleObject(ctx, Executive, KernelMode, FALSE, &zero) != STATUS_SUCCESS) sched_yield();
    }, &gate);
    ASSERT_TRUE(KeInsertQueueDpc(&blocker, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&c.dpc, reinterpret_cast<PVOID>(intptr_t{1}), nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&c.dpc, reinterpret_cast<PVOID>(intptr_t{1}), nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&c.dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&c.dpc));
    EXPECT_TRUE(KeInsertQueueDpc(&c.dpc, reinterpret_cast<PVOID>(intptr_t{5}), nullptr));
    KeSetEvent(&gate, 0, FALSE);
    KeFlushQueuedDpcs();
    EXPECT_EQ(c.runs, 5);
}

TEST(PlatformClock, SpeedChangesNeitherJumpNorShortenWaits) {
    LONGLONG before = KeQueryInterruptTime();
    {
        platform::ClockSpeedScope speed(100);
        EXPECT_EQ(platform::ClockSpeed(), 100.0);
        EXPECT_GE(KeQueryInterruptTime(), before);
        LONGLONG start = KeQueryInterruptTime();
        LARGE_INTEGER delay = RelativeMs(500);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        EXPECT_GE(KeQueryInterruptTime(), start + 500 * kMs);
    }
    EXPECT_EQ(platform::ClockSpeed(), 1.0);

    // A wait that began at real time finishes on time once the clock is sped up mid-wait.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    struct Ctx {
        KEVENT* event;
        LONGLONG start, end;
        NTSTATUS status;
        KEVENT started;
    } ctx{&never, 0, 0, STATUS_PENDING, {}};
    KeInitializeEvent(&ctx.started, NotificationEvent, FALSE);
    HANDLE h;
    ASSERT_EQ(PsCreateSystemThread(&h, [](PVOID p) {
        auto* c = static_cast<Ctx*>(p);
        c->start = KeQueryInterruptTime();
        KeSetEvent(&c->started, 0, FALSE);
        LARGE_INTEGER timeout = RelativeMs(3000);
        c->status = KeWaitForSingleObject(c->event, Executive, KernelMode, FALSE, &timeout);
        c->end = KeQueryInterruptTime();
    }, &ctx), STATUS_SUCCESS);
    KeWaitForSingleObject(&ctx.started, Executive, KernelMode, FALSE, nullptr);
    PVOID thread;
    ASSERT_EQ(ObReferenceObjectByHandle(h, &thread), STATUS_SUCCESS);
    ZwClose(h);
    {
        platform::ClockSpeedScope speed(200);
        KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    }
    ObDereferenceObject(thread);
    EXPECT_EQ(ctx.status, STATUS_TIMEOUT);
    EXPECT_GE(ctx.end, ctx.start + 3000 * kMs);
}

TEST(PlatformClock, SystemTimeCountsFrom1601AndFollowsTheClock) {
    LARGE_INTEGER a, b;
    KeQuerySystemTime(&a);
    // 2020-01-01 in 100 ns units since 1601-01-01.
    EXPECT_GT(a.QuadPart, 132223104000000000LL);
    platform::ClockSpeedScope speed(100);
    LARGE_INTEGER delay = RelativeMs(100);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    KeQuerySystemTime(&b);
    EXPECT_GE(b.QuadPart - a.QuadPart, 100 * kMs);
    // An absolute due time is system time.
    EXPECT_NEAR(static_cast<double>(platform::DueToInterruptTime(b)), static_cast<double>(KeQueryInterruptTime()),
                1e9);
}

}  // namespace
