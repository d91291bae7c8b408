// Intrusive doubly and singly linked lists, plain and interlocked (guarded by a spin lock).
#pragma once
#include "platform/sync.h"

struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};

struct SINGLE_LIST_ENTRY {
    SINGLE_LIST_ENTRY* Next;
};

inline void InitializeListHead(LIST_ENTRY* head) { head->Flink = head->Blink = head; }
inline bool IsListEmpty(const LIST_ENTRY* head) { return head->Flink == head; }
inline void InsertTailList(LIST_ENTRY* head, LIST_ENTRY* e) {
    e->Flink = head;
    e->Blink = head->Blink;
    head->Blink->Flink = e;
    head->Blink = e;
}
inline void InsertHeadList(LIST_ENTRY* head, LIST_ENTRY* e) {
    e->Flink = head->Flink;
    e->Blink = head;
    head->Flink->Blink = e;
    head->Flink = e;
}
// Returns true when the list became empty.
inline bool RemoveEntryList(LIST_ENTRY* e) {
    LIST_ENTRY* f = e->Flink;
    LIST_ENTRY* b = e->Blink;
    b->Flink = f;
    f->Blink = b;
    return f == b;
}
// On an empty list returns the head itself, as the kernel does; check IsListEmpty first.
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* head) {
    LIST_ENTRY* e = head->Flink;
    RemoveEntryList(e);
    return e;
}
inline LIST_ENTRY* RemoveTailList(LIST_ENTRY* head) {
    LIST_ENTRY* e = head->Blink;
    RemoveEntryList(e);
    return e;
}
inline void PushEntryList(SINGLE_LIST_ENTRY* head, SINGLE_LIST_ENTRY* e) {
    e->Next = head->Next;
    head->Next = e;
}
inline SINGLE_LIST_ENTRY* PopEntryList(SINGLE_LIST_ENTRY* head) {
    SINGLE_LIST_ENTRY* e = head->Next;
    if (e) head->Next = e->Next;
    return e;
}

// Interlocked forms: the lock is taken at DISPATCH_LEVEL for the operation. The insert forms
// return the previous first entry (null when the list was empty); RemoveHead returns null on
// an empty list.
LIST_ENTRY* ExInterlockedInsertTailList(LIST_ENTRY* head, LIST_ENTRY* e, KSPIN_LOCK* lock);
LIST_ENTRY* ExInterlockedInsertHeadList(LIST_ENTRY* head, LIST_ENTRY* e, KSPIN_LOCK* lock);
LIST_ENTRY* ExInterlockedRemoveHeadList(LIST_ENTRY* head, KSPIN_LOCK* lock);
SINGLE_LIST_ENTRY* ExInterlockedPushEntryList(SINGLE_LIST_ENTRY* head, SINGLE_LIST_ENTRY* e,
                                              KSPIN_LOCK* lock);
SINGLE_LIST_ENTRY* ExInterlockedPopEntryList(SINGLE_LIST_ENTRY* head, KSPIN_LOCK* lock);
