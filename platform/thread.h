// System threads. A driver thread starts at PASSIVE_LEVEL, may change its priority, and ends
// by returning or through PsTerminateSystemThread; its thread object is signalled then, so a
// wait on it waits for its end.
#pragma once
#include "platform/sync.h"

using PKSTART_ROUTINE = void (*)(PVOID context);

struct KTHREAD;  // waitable; reached through ObReferenceObjectByHandle

// Creates and starts the thread; the handle is closed with ZwClose (the thread goes on).
NTSTATUS PsCreateSystemThread(HANDLE* threadHandle, PKSTART_ROUTINE routine, PVOID context);
// Takes a reference to the thread object behind a handle.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, PVOID* object);
void ObDereferenceObject(PVOID object);
inline void ObfDereferenceObject(PVOID object) { ObDereferenceObject(object); }
// Returns the previous priority. Priorities 0..31; 16 and above are real-time class.
KPRIORITY KeSetPriorityThread(KTHREAD* thread, KPRIORITY priority);
KTHREAD* KeGetCurrentThread();
[[noreturn]] void PsTerminateSystemThread(NTSTATUS exitStatus);

// Closes a handle of any kind (thread, registry key, file).
NTSTATUS ZwClose(HANDLE handle);

namespace platform {
// Handles open right now, of every kind (tests check that a run closes what it opens).
size_t OpenHandleCount();
// The priority last set on a thread (tests; the host scheduler is not asked to honour it).
KPRIORITY ThreadPriority(KTHREAD* thread);
}  // namespace platform
