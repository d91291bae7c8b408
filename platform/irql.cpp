/*
 * Keeps each thread's execution level and spin-lock count in thread-local storage, so every thread
 * starts at PASSIVE_LEVEL and no level carries over between threads. Raising below or lowering
 * above the current level is reported through the verifier.
 */
#include "platform/irql.h"

#include <atomic>

#include "platform/kernel_internal.h"
#include "platform/verifier.h"

namespace {
thread_local KIRQL tIrql = PASSIVE_LEVEL;
thread_local uintptr_t tThreadId = 0;
thread_local int tSpinLocksHeld = 0;
std::atomic<uintptr_t> gNextThreadId{1};
}  // namespace

namespace platform::detail {

uintptr_t CurrentThreadId() {
    // Ids start at 1, so zero marks a thread that has not asked yet; relaxed ordering is enough
    // because only uniqueness is needed.
    if (tThreadId == 0) tThreadId = gNextThreadId.fetch_add(1, std::memory_order_relaxed);
    return tThreadId;
}

int& SpinLocksHeld() { return tSpinLocksHeld; }

}  // namespace platform::detail

KIRQL KeGetCurrentIrql() { return tIrql; }

void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql) {
    if (newIrql < tIrql)
        platform::VerifierFail("KeRaiseIrql to level %u below the current level %u", newIrql, tIrql);
    *oldIrql = tIrql;
    tIrql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
    if (newIrql > tIrql)
        platform::VerifierFail("KeLowerIrql to level %u above the current level %u", newIrql, tIrql);
    tIrql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    return old;
}
