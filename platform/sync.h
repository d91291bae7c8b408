// Dispatcher objects (events, semaphores, and through them timers and threads), waits,
// spin locks and interlocked counters. All objects are plain data: they live inside driver
// records allocated from pool and are set up by their KeInitialize routine.
#pragma once
#include "platform/irql.h"
#include "platform/status.h"
#include "platform/types.h"

enum DISPATCHER_TYPE : LONG {
    DispatcherNotificationEvent = 1,
    DispatcherSynchronizationEvent = 2,
    DispatcherSemaphore = 3,
    DispatcherNotificationTimer = 4,
    DispatcherSynchronizationTimer = 5,
    DispatcherThread = 6,
};

struct DISPATCHER_HEADER {
    LONG Type;         // DISPATCHER_TYPE; 0 = never initialised (a wait on it is a verifier failure)
    LONG SignalState;  // > 0 signalled
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

struct KEVENT {
    DISPATCHER_HEADER Header;
};

struct KSEMAPHORE {
    DISPATCHER_HEADER Header;  // SignalState is the count
    LONG Limit;
};

void KeInitializeEvent(KEVENT* event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(KEVENT* event, KPRIORITY increment, BOOLEAN wait);  // returns previous state
LONG KeResetEvent(KEVENT* event);
void KeClearEvent(KEVENT* event);
LONG KeReadStateEvent(KEVENT* event);

void KeInitializeSemaphore(KSEMAPHORE* semaphore, LONG count, LONG limit);
// Returns the previous count. Releasing past the limit is a verifier failure (and the count
// is left unchanged).
LONG KeReleaseSemaphore(KSEMAPHORE* semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);
LONG KeReadStateSemaphore(KSEMAPHORE* semaphore);

enum KWAIT_REASON { Executive = 0, Suspended = 5, UserRequest = 6 };
enum KPROCESSOR_MODE { KernelMode = 0, UserMode = 1 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };

// Waits for a dispatcher object (KEVENT, KSEMAPHORE, KTIMER, KTHREAD). timeout null: forever;
// otherwise a due time in 100 ns units (negative relative). Returns STATUS_SUCCESS or
// STATUS_TIMEOUT. A wait with a timeout other than zero at DISPATCH_LEVEL, or while the thread
// holds a spin lock, is a verifier failure.
NTSTATUS KeWaitForSingleObject(void* object, KWAIT_REASON reason, KPROCESSOR_MODE mode,
                               BOOLEAN alertable, const LARGE_INTEGER* timeout);
// WaitAny returns STATUS_WAIT_0 + index of the satisfied object (STATUS_SUCCESS + index).
NTSTATUS KeWaitForMultipleObjects(ULONG count, void* objects[], WAIT_TYPE waitType,
                                  KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                                  const LARGE_INTEGER* timeout);

// Sleeps for a relative (negative) or until an absolute interval on the platform clock.
// At DISPATCH_LEVEL this is a verifier failure.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, const LARGE_INTEGER* interval);

// Spin locks raise to DISPATCH_LEVEL. Taking a lock the same thread already holds is a
// verifier failure, so is the DPC-level form below DISPATCH_LEVEL.
struct KSPIN_LOCK {
    volatile uintptr_t Owner;  // 0 free, else an id of the holding thread
};
void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql);
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);

// RAII holder for driver code that keeps a lock for one scope.
class SpinLockGuard {
public:
    explicit SpinLockGuard(KSPIN_LOCK* lock) : lock_(lock) { KeAcquireSpinLock(lock_, &old_); }
    ~SpinLockGuard() { KeReleaseSpinLock(lock_, old_); }
    SpinLockGuard(const SpinLockGuard&) = delete;
    SpinLockGuard& operator=(const SpinLockGuard&) = delete;

private:
    KSPIN_LOCK* lock_;
    KIRQL old_;
};

// Interlocked operations on 32-bit values (sequentially consistent).
LONG InterlockedIncrement(volatile LONG* p);
LONG InterlockedDecrement(volatile LONG* p);
LONG InterlockedExchange(volatile LONG* p, LONG value);
LONG InterlockedExchangeAdd(volatile LONG* p, LONG value);
LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand);
PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID value);
PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand);

// Single reads and writes of a value that another thread accesses at the same time without a
// lock (a flag, a counter one thread owns, a field a request changes while the frame thread
// reads it): never torn, and ordered with what the writer did before.
inline LONG ReadLongAcquire(const volatile LONG* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline ULONG ReadULongAcquire(const volatile ULONG* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void WriteLongRelease(volatile LONG* p, LONG value) { __atomic_store_n(p, value, __ATOMIC_RELEASE); }
inline void WriteULongRelease(volatile ULONG* p, ULONG value) { __atomic_store_n(p, value, __ATOMIC_RELEASE); }
inline UCHAR ReadUCharAcquire(const volatile UCHAR* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
inline void WriteUCharRelease(volatile UCHAR* p, UCHAR value) { __atomic_store_n(p, value, __ATOMIC_RELEASE); }
