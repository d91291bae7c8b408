// Basic kernel types as the driver code spells them.
#pragma once
#include <cstddef>
#include <cstdint>

using UCHAR = uint8_t;
using USHORT = uint16_t;
using ULONG = uint32_t;
using LONG = int32_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using BOOLEAN = uint8_t;
using PVOID = void*;
using HANDLE = void*;
using KPRIORITY = LONG;
using KIRQL = UCHAR;

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

// Times in 100 ns units. Negative due times and intervals are relative to now, positive ones
// absolute on the platform clock (KeQuerySystemTime).
struct LARGE_INTEGER {
    LONGLONG QuadPart;
};

// Relative time helpers: RelativeMs(250) is "-2500000".
constexpr LARGE_INTEGER RelativeMs(LONGLONG ms) { return LARGE_INTEGER{-ms * 10000}; }
constexpr LARGE_INTEGER RelativeUs(LONGLONG us) { return LARGE_INTEGER{-us * 10}; }

#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))
