/*
 * Gives each system thread a reference-counted thread object that is also a dispatcher object, and
 * keeps a process-wide table mapping handle values to shared objects. PsCreateSystemThread makes
 * the object with two references, one for the pthread that runs it and one owned by the handle
 * entry. ThreadEnd signals the object and drops the running thread's reference when the routine
 * returns or PsTerminateSystemThread unwinds. The handle's reference lives in a shared_ptr whose
 * deleter calls Dereference, so ZwClose and the thread's end may happen in either order. Threads
 * the platform did not start get an object lazily from KeGetCurrentThread.
 */
#include "platform/thread.h"

#include <pthread.h>

#include <atomic>
#include <map>

#include "platform/kernel_internal.h"
#include "platform/verifier.h"

using platform::VerifierFail;
using platform::detail::KernelLock;

// The thread object: a dispatcher object signalled when the thread ends, so that a wait on it
// is a wait for the end. Reference counted: the handle, the running thread and every
// ObReferenceObjectByHandle hold one.
struct KTHREAD {
    DISPATCHER_HEADER Header;
    // Checked by CheckedThread and zeroed just before the object is deleted.
    uint32_t magic;
    std::atomic<int> references;
    KPRIORITY priority;
    PKSTART_ROUTINE routine;
    PVOID context;
    bool system;  // created by PsCreateSystemThread
};

namespace {

constexpr uint32_t kThreadMagic = 0x54485244;  // "THRD"
constexpr KPRIORITY kDefaultPriority = 8;

KTHREAD* NewThreadObject(bool system) {
    auto* t = new KTHREAD;
    t->Header.Type = DispatcherThread;
    t->Header.SignalState = 0;
    t->magic = kThreadMagic;
    t->references.store(1);
    t->priority = kDefaultPriority;
    t->routine = nullptr;
    t->context = nullptr;
    t->system = system;
    return t;
}

// A relaxed increment suffices because the caller already holds a reference that keeps the object
// alive.
void Reference(KTHREAD* t) { t->references.fetch_add(1, std::memory_order_relaxed); }

void Dereference(KTHREAD* t) {
    // acq_rel makes every holder's earlier writes visible to the thread that deletes the object.
    if (t->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        t->magic = 0;
        delete t;
    }
}

void SignalEnd(KTHREAD* t) {
    std::lock_guard lk(KernelLock());
    platform::detail::SignalLocked(&t->Header);
}

// Threads the platform did not create (the test runner, the tool's main thread) get a thread
// object on first use, signalled and released when they end.
struct AdoptedThread {
    KTHREAD* thread = nullptr;
    ~AdoptedThread() {
        if (thread) {
            // The adopted object's only reference is this one, so it is freed here unless someone
            // took another.
            SignalEnd(thread);
            Dereference(thread);
        }
    }
};

// Set only on threads started by PsCreateSystemThread; null everywhere else.
thread_local KTHREAD* tCurrent = nullptr;
thread_local AdoptedThread tAdopted;

// Runs the thread's end whether the routine returns or leaves through PsTerminateSystemThread
// (pthread_exit unwinds the stack, running this destructor on the way).
struct ThreadEnd {
    KTHREAD* thread;
    ~ThreadEnd() {
        if (KeGetCurrentIrql() != PASSIVE_LEVEL)
            VerifierFail("system thread %p ended at level %u", static_cast<void*>(thread), KeGetCurrentIrql());
        if (platform::detail::SpinLocksHeld() != 0)
            VerifierFail("system thread %p ended holding a spin lock", static_cast<void*>(thread));
        // Signal before Dereference: this may drop the last reference, after which the object must
        // not be touched.
        tCurrent = nullptr;
        SignalEnd(thread);
        Dereference(thread);
    }
};

void* ThreadStart(void* arg) {
    auto* t = static_cast<KTHREAD*>(arg);
    tCurrent = t;
    // Declared before the routine runs, so its destructor also runs when pthread_exit unwinds the
    // stack.
    ThreadEnd end{t};
    t->routine(t->context);
    return nullptr;
}

// ---- handles ----

struct HandleEntry {
    platform::detail::HandleKind kind;
    std::shared_ptr<void> object;
};

struct HandleTable {
    std::mutex lock;
    std::map<uintptr_t, HandleEntry> entries;
    // Example: the first handle is 4, the next 8; 0 is never handed out.
    uintptr_t next = 4;  // values are never reused, so a stale handle is always caught
};

HandleTable& H() {
    static auto* h = new HandleTable;
    return *h;
}

KTHREAD* CheckedThread(PVOID object, const char* routine) {
    auto* t = static_cast<KTHREAD*>(object);
    if (!t || t->magic != kThreadMagic) {
        VerifierFail("%s on %p, which is not a thread object", routine, object);
        return nullptr;
    }
    return t;
}

}  // namespace

namespace platform::detail {

HANDLE HandleInsert(HandleKind kind, std::shared_ptr<void> object) {
    HandleTable& h = H();
    std::lock_guard lk(h.lock);
    uintptr_t value = h.next;
    h.next += 4;
    h.entries.emplace(value, HandleEntry{kind, std::move(object)});
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<void> HandleLookup(HANDLE handle, HandleKind kind) {
    HandleTable& h = H();
    std::lock_guard lk(h.lock);
    auto it = h.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == h.entries.end() || it->second.kind != kind) return nullptr;
    // Returns a copy of the shared_ptr, which keeps the object alive after the table lock is
    // released; a wrong kind looks like a missing handle.
    return it->second.object;
}

bool HandleRemove(HANDLE handle) {
    // Declared before lk, so it is destroyed after the lock is released and its deleter runs
    // without the table lock held.
    std::shared_ptr<void> object;  // released outside the table lock
    HandleTable& h = H();
    std::lock_guard lk(h.lock);
    auto it = h.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (it == h.entries.end()) return false;
    object = std::move(it->second.object);
    h.entries.erase(it);
    return true;
}

}  // namespace platform::detail

namespace platform {
size_t OpenHandleCount() {
    std::lock_guard lk(H().lock);
    // Counts handles of every kind.
    return H().entries.size();
}
}  // namespace platform

NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, PKSTART_ROUTINE routine, PVOID context) {
    if (!threadHandle || !routine) {
        VerifierFail("PsCreateSystemThread without a handle or a routine");
        return STATUS_INVALID_PARAMETER;
    }
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) VerifierFail("PsCreateSystemThread above PASSIVE_LEVEL");
    KTHREAD* t = NewThreadObject(true);
    t->routine = routine;
    t->context = context;
    // Two references now exist, so the object outlives whichever of the handle and the thread ends
    // first.
    Reference(t);  // the handle's reference; the first one belongs to the running thread
    HANDLE handle = platform::detail::HandleInsert(platform::detail::HandleKind::Thread,
                                                   std::shared_ptr<void>(t, [](void* p) {
                                                       Dereference(static_cast<KTHREAD*>(p));
                                                   }));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Detached, so the pthread is never joined; waiting for the end goes through the thread
    // object.
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t id;
    int rc = pthread_create(&id, &attr, ThreadStart, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // Dropping both references here frees the object, and *threadHandle is not written.
        platform::detail::HandleRemove(handle);
        Dereference(t);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *threadHandle = handle;
    return STATUS_SUCCESS;
}

NTSTATUS ObReferenceObjectByHandle(HANDLE handle, PVOID* object) {
    auto p = platform::detail::HandleLookup(handle, platform::detail::HandleKind::Thread);
    if (!p) return STATUS_INVALID_HANDLE;
    auto* t = static_cast<KTHREAD*>(p.get());
    // The lookup's shared_ptr keeps the object alive until this reference is taken.
    Reference(t);
    *object = t;
    return STATUS_SUCCESS;
}

void ObDereferenceObject(PVOID object) {
    if (KTHREAD* t = CheckedThread(object, "ObDereferenceObject")) Dereference(t);
}

KPRIORITY KeSetPriorityThread(KTHREAD* thread, KPRIORITY priority) {
    if (!CheckedThread(thread, "KeSetPriorityThread")) return 0;
    // Out of range leaves the priority unchanged and returns the current one.
    if (priority < 0 || priority > 31) {
        VerifierFail("KeSetPriorityThread with priority %d outside 0..31", priority);
        return thread->priority;
    }
    std::lock_guard lk(KernelLock());
    KPRIORITY previous = thread->priority;
    thread->priority = priority;
    return previous;
}

KTHREAD* KeGetCurrentThread() {
    if (tCurrent) return tCurrent;
    // No reference is added for the caller; the object lives until this thread ends.
    if (!tAdopted.thread) tAdopted.thread = NewThreadObject(false);
    return tAdopted.thread;
}

[[noreturn]] void PsTerminateSystemThread(NTSTATUS) {
    if (!tCurrent) {
        VerifierFail("PsTerminateSystemThread on a thread the platform did not create");
        std::abort();
    }
    // The status argument is ignored; unwinding runs ThreadEnd.
    pthread_exit(nullptr);
}

NTSTATUS ZwClose(HANDLE handle) {
    // Any handle kind can be closed here.
    if (!platform::detail::HandleRemove(handle)) {
        VerifierFail("ZwClose of %p, which is not an open handle", handle);
        return STATUS_INVALID_HANDLE;
    }
    return STATUS_SUCCESS;
}

namespace platform {
KPRIORITY ThreadPriority(KTHREAD* thread) {
    if (!CheckedThread(thread, "ThreadPriority")) return 0;
    // Read under the same lock KeSetPriorityThread writes under.
    std::lock_guard lk(KernelLock());
    return thread->priority;
}
}  // namespace platform
