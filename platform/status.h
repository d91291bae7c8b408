// NT status codes with their real numeric values.
#pragma once
#include "platform/types.h"

using NTSTATUS = LONG;

// A status counts as success when its sign bit is clear, so informational values such as
// STATUS_TIMEOUT (0x102) and STATUS_PENDING (0x103) pass, while 0x8xxxxxxx warnings are negative
// and fail.
constexpr bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }
// Only values whose top two bits are both set are errors; STATUS_BUFFER_OVERFLOW (0x80000005)
// shifted right by 30 gives 2, so it is neither a success nor an error.
constexpr bool NT_ERROR(NTSTATUS s) { return static_cast<ULONG>(s) >> 30 == 3; }

// The unsigned literal is cast to the signed LONG, so every 0x8... and 0xC... entry becomes a
// negative constant.
#define TARNOCAM_STATUS(name, value) constexpr NTSTATUS name = static_cast<NTSTATUS>(value);
// One list feeds both the constants below and the switch cases in StatusName, so a new entry gets
// its constant and its name together; values must stay distinct, because a repeated value becomes
// a duplicate case label and the switch no longer compiles.
#define TARNOCAM_STATUS_LIST(X)                               \
    X(STATUS_SUCCESS, 0x00000000u)                            \
    X(STATUS_TIMEOUT, 0x00000102u)                            \
    X(STATUS_PENDING, 0x00000103u)                            \
    X(STATUS_BUFFER_OVERFLOW, 0x80000005u)                    \
    X(STATUS_DEVICE_BUSY, 0x80000011u)                        \
    X(STATUS_NO_MORE_ENTRIES, 0x8000001Au)                    \
    X(STATUS_NO_DATA_DETECTED, 0x80000022u)                   \
    X(STATUS_UNSUCCESSFUL, 0xC0000001u)                       \
    X(STATUS_NOT_IMPLEMENTED, 0xC0000002u)                    \
    X(STATUS_INVALID_HANDLE, 0xC0000008u)                     \
    X(STATUS_INVALID_PARAMETER, 0xC000000Du)                  \
    X(STATUS_NO_SUCH_DEVICE, 0xC000000Eu)                     \
    X(STATUS_INVALID_DEVICE_REQUEST, 0xC0000010u)             \
    X(STATUS_END_OF_FILE, 0xC0000011u)                        \
    X(STATUS_MORE_PROCESSING_REQUIRED, 0xC0000016u)           \
    X(STATUS_NO_MEMORY, 0xC0000017u)                          \
    X(STATUS_ACCESS_DENIED, 0xC0000022u)                      \
    X(STATUS_BUFFER_TOO_SMALL, 0xC0000023u)                   \
    X(STATUS_OBJECT_TYPE_MISMATCH, 0xC0000024u)               \
    X(STATUS_OBJECT_NAME_INVALID, 0xC0000033u)                \
    X(STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034u)              \
    X(STATUS_OBJECT_NAME_COLLISION, 0xC0000035u)              \
    X(STATUS_OBJECT_PATH_NOT_FOUND, 0xC000003Au)              \
    X(STATUS_SEMAPHORE_LIMIT_EXCEEDED, 0xC0000047u)           \
    X(STATUS_INSUFFICIENT_RESOURCES, 0xC000009Au)             \
    X(STATUS_DEVICE_DATA_ERROR, 0xC000009Cu)                  \
    X(STATUS_DEVICE_NOT_CONNECTED, 0xC000009Du)               \
    X(STATUS_DEVICE_NOT_READY, 0xC00000A3u)                   \
    X(STATUS_IO_TIMEOUT, 0xC00000B5u)                         \
    X(STATUS_NOT_SUPPORTED, 0xC00000BBu)                      \
    X(STATUS_CANCELLED, 0xC0000120u)                          \
    X(STATUS_FILE_CLOSED, 0xC0000128u)                        \
    X(STATUS_KEY_DELETED, 0xC000017Cu)                        \
    X(STATUS_INVALID_DEVICE_STATE, 0xC0000184u)               \
    X(STATUS_NOT_FOUND, 0xC0000225u)                          \
    X(STATUS_FAIL_CHECK, 0xC0000229u)                         \
    X(STATUS_NO_MATCH, 0xC0000272u)                           \
    X(STATUS_DEVICE_REMOVED, 0xC00002B6u)

// Expands the list into one constexpr NTSTATUS per entry.
TARNOCAM_STATUS_LIST(TARNOCAM_STATUS)

// "STATUS_CANCELLED", or "0xC0001234" for a value without a name here.
const char* StatusName(NTSTATUS status);
