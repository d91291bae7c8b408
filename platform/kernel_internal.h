// Shared between the platform's own sources only; driver code never includes this.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/types.h"

namespace platform::detail {

// One lock guards every dispatcher object's state, the timer queue, the DPC queue and the work
// queues. The system has a handful of threads, so a single lock keeps the ordering questions
// away without costing anything measurable. Never held while driver code runs.
std::mutex& KernelLock();
// Woken whenever a dispatcher object becomes signalled or the clock speed changes.
std::condition_variable& DispatcherWake();

// Wakes everything that sleeps on platform time (waits, the timer thread) so that it
// recomputes its real-time deadline; called when the clock speed changes.
void ClockChanged();
void TimerClockChanged();  // timer thread part, takes the kernel lock itself

// Real steady-clock point at which the platform clock reaches `interruptTime` at the
// current speed (never earlier; callers re-check the platform clock after waking).
std::chrono::steady_clock::time_point RealDeadline(LONGLONG interruptTime);

// Per-thread bookkeeping the verifier looks at.
uintptr_t CurrentThreadId();  // nonzero, unique for the life of the process
int& SpinLocksHeld();

// Sets a dispatcher header signalled and wakes waiters; kernel lock held.
void SignalLocked(void* header);

// A pool block is about to be freed: report (and unhook, so that no service thread touches
// freed memory) any set timer, queued DPC, queued work item or waited-on object inside it.
// Each takes the kernel lock itself; the pool calls them with no lock held.
void CheckTimersInFreedBlock(const void* block, size_t bytes);
void CheckWorkItemsInFreedBlock(const void* block, size_t bytes);
void CheckWaitsInFreedBlock(const void* block, size_t bytes);

inline bool Inside(const void* object, const void* block, size_t bytes) {
    auto o = reinterpret_cast<uintptr_t>(object), b = reinterpret_cast<uintptr_t>(block);
    return o >= b && o < b + bytes;
}

// Handles: one table for threads, registry keys and files.
enum class HandleKind { Thread = 1, Key = 2, File = 3 };
HANDLE HandleInsert(HandleKind kind, std::shared_ptr<void> object);
std::shared_ptr<void> HandleLookup(HANDLE handle, HandleKind kind);
bool HandleRemove(HANDLE handle);

}  // namespace platform::detail
