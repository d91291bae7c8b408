// System work items: two queues, each served by its own worker thread at PASSIVE_LEVEL, items
// run in the order queued.
#pragma once
#include "platform/list.h"

using PWORKER_THREAD_ROUTINE = void (*)(PVOID parameter);

struct WORK_QUEUE_ITEM {
    LIST_ENTRY List;
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID Parameter;
};

enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };

inline void ExInitializeWorkItem(WORK_QUEUE_ITEM* item, PWORKER_THREAD_ROUTINE routine, PVOID parameter) {
    item->List.Flink = item->List.Blink = nullptr;
    item->WorkerRoutine = routine;
    item->Parameter = parameter;
}
// Callable at any level up to DISPATCH_LEVEL. The item's memory belongs to the caller; the
// routine may free it.
void ExQueueWorkItem(WORK_QUEUE_ITEM* item, WORK_QUEUE_TYPE queue);

namespace platform {
// Waits until both work queues are empty and idle (tests, unload).
void DrainWorkQueues();
}
