// The files the library writes: the still snapshot ("\SystemRoot\KvSnap.pre", a 3-byte header
// of format code, width / 8 and height / 8 followed by the frame as delivered; for RGB also
// "\SystemRoot\KvSnap.bmp", the same picture as a bitmap any viewer opens) and the two raw
// dumps taken for diagnosis ("\SystemRoot\snap.raw" before the defect filter,
// "\SystemRoot\snapCorrect.raw" after it). Passive level only.
#pragma once
#include "imaging/context.h"
#include "platform/status.h"
#include "platform/types.h"

// Opens a file by its kernel path: for writing (created, or overwritten when it exists), or,
// with `read` set, an existing file for reading.
[[nodiscard]] NTSTATUS KV_OpenFile(const wchar_t* path, BOOLEAN read, HANDLE* file);
[[nodiscard]] NTSTATUS KV_WriteFile(HANDLE file, const void* data, ULONG length, ULONG* written);

// The still writers, one per output format (frame as delivered, OutWidth x OutHeight).
NTSTATUS KV_SaveSnapRgb(LibHandle handle, LibBlock* block, const UCHAR* frame, ULONG width, ULONG height);
NTSTATUS KV_SaveSnapI420(LibHandle handle, LibBlock* block, const UCHAR* frame, ULONG width, ULONG height);
NTSTATUS KV_SaveSnapYuy2(LibHandle handle, LibBlock* block, const UCHAR* frame, ULONG width, ULONG height);
// The writer the library start installs for an OutFormat; none for format 2.
OpSaveSnapshot KV_SnapshotWriterFor(ULONG outFormat);

NTSTATUS KV_DumpRaw(const UCHAR* data, ULONG size);
NTSTATUS KV_DumpRawCorrected(const UCHAR* data, ULONG size);

// The file names, for the tools and tests that read them back.
inline constexpr const char* kSnapshotFile = "\\SystemRoot\\KvSnap.pre";
inline constexpr const char* kSnapshotBitmapFile = "\\SystemRoot\\KvSnap.bmp";
inline constexpr const char* kRawDumpFile = "\\SystemRoot\\snap.raw";
inline constexpr const char* kRawDumpCorrectedFile = "\\SystemRoot\\snapCorrect.raw";
