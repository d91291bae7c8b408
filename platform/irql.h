// Execution levels. Every thread has a current level; spin locks raise to DISPATCH_LEVEL,
// DPCs, timer callbacks and I/O completion routines run there, work items and system threads
// run at PASSIVE_LEVEL.
#pragma once
#include "platform/types.h"

constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
constexpr KIRQL DISPATCH_LEVEL = 2;

KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// Runs `body` with the current thread at `level`, restoring the previous level afterwards.
// For platform code (bus, stream class host) and tests that play the part of the system.
template <class F>
void RunAtIrql(KIRQL level, F&& body) {
    KIRQL old;
    KeRaiseIrql(level, &old);
    body();
    KeLowerIrql(old);
}
