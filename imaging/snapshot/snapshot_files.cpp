// Snapshot and raw dump files.
#include "imaging/snapshot/snapshot_files.h"

#include <array>
#include <cstring>

#include "imaging/library.h"
#include "imaging/pipelines/pipeline.h"
#include "platform/files.h"
#include "platform/thread.h"

namespace {

constexpr size_t kMaxPath = 128;

// Kernel paths here are plain ASCII; anything else is refused rather than mangled.
bool NarrowPath(const wchar_t* wide, std::array<char, kMaxPath>* out) {
    size_t i = 0;
    for (; wide[i]; ++i) {
        if (i + 1 >= out->size() || wide[i] > 0x7E || wide[i] < 0x20) return false;
        (*out)[i] = static_cast<char>(wide[i]);
    }
    (*out)[i] = 0;
    return true;
}

NTSTATUS OpenNarrow(const char* path, BOOLEAN read, HANDLE* file) {
    return ZwCreateFile(file, path, read ? FILE_OPEN : FILE_OVERWRITE_IF);
}

// The common shape of every file written: open (its failure is the result), no frame is
// STATUS_INSUFFICIENT_RESOURCES, the header's own result is ignored, a failed data write is
// STATUS_INSUFFICIENT_RESOURCES, and the handle is always closed.
NTSTATUS WriteWhole(const char* path, const void* header, ULONG headerLength, const void* data, size_t length) {
    HANDLE file = nullptr;
    NTSTATUS status = OpenNarrow(path, FALSE, &file);
    if (!NT_SUCCESS(status)) return status;
    if (!data || length > 0xFFFFFFFFu) {
        ZwClose(file);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG written = 0;
    if (header && headerLength) (void)KV_WriteFile(file, header, headerLength, &written);
    status = KV_WriteFile(file, data, static_cast<ULONG>(length), &written);
    if (!NT_SUCCESS(status) || written != length) status = STATUS_INSUFFICIENT_RESOURCES;
    ZwClose(file);
    return status;
}

NTSTATUS SaveSnapshot(ULONG outFormat, const UCHAR* frame, ULONG width, ULONG height) {
    const std::array<UCHAR, 3> header{static_cast<UCHAR>(outFormat), static_cast<UCHAR>((width / 8) & 0xFF),
                                      static_cast<UCHAR>((height / 8) & 0xFF)};
    return WriteWhole(kSnapshotFile, header.data(), 3, frame, KV_OutputFrameBytes(outFormat, width, height));
}

void Put16(UCHAR* p, ULONG v) {
    p[0] = static_cast<UCHAR>(v);
    p[1] = static_cast<UCHAR>(v >> 8);
}
void Put32(UCHAR* p, ULONG v) {
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}

// The delivered RGB24 frame is a bottom-up bitmap's pixel array already (rows of width x 3
// bytes, a multiple of 4 for the widths the camera offers); a 54-byte header makes it a file.
NTSTATUS SaveBitmap(const UCHAR* frame, ULONG width, ULONG height) {
    const size_t pixels = KV_OutputFrameBytes(OutFormatRgb24, width, height);
    if ((width * 3) % 4 != 0) return STATUS_NOT_SUPPORTED;
    std::array<UCHAR, 54> h{};
    h[0] = 'B';
    h[1] = 'M';
    Put32(&h[2], static_cast<ULONG>(54 + pixels));
    Put32(&h[10], 54);
    Put32(&h[14], 40);
    Put32(&h[18], width);
    Put32(&h[22], height);  // positive: bottom-up
    Put16(&h[26], 1);
    Put16(&h[28], 24);
    Put32(&h[34], static_cast<ULONG>(pixels));
    return WriteWhole(kSnapshotBitmapFile, h.data(), static_cast<ULONG>(h.size()), frame, pixels);
}

}  // namespace

NTSTATUS KV_OpenFile(const wchar_t* path, BOOLEAN read, HANDLE* file) {
    std::array<char, kMaxPath> narrow{};
    if (!path || !file || !NarrowPath(path, &narrow)) return STATUS_OBJECT_NAME_INVALID;
    return OpenNarrow(narrow.data(), read, file);
}

NTSTATUS KV_WriteFile(HANDLE file, const void* data, ULONG length, ULONG* written) {
    return ZwWriteFile(file, data, length, written);
}

NTSTATUS KV_SaveSnapRgb(LibHandle, LibBlock*, const UCHAR* frame, ULONG width, ULONG height) {
    const NTSTATUS status = SaveSnapshot(OutFormatRgb24, frame, width, height);
    if (NT_SUCCESS(status)) (void)SaveBitmap(frame, width, height);
    return status;
}

NTSTATUS KV_SaveSnapI420(LibHandle, LibBlock*, const UCHAR* frame, ULONG width, ULONG height) {
    return SaveSnapshot(OutFormatI420, frame, width, height);
}

NTSTATUS KV_SaveSnapYuy2(LibHandle, LibBlock*, const UCHAR* frame, ULONG width, ULONG height) {
    return SaveSnapshot(OutFormatYuy2, frame, width, height);
}

OpSaveSnapshot KV_SnapshotWriterFor(ULONG outFormat) {
    switch (outFormat) {
        case OutFormatRgb24: return KV_SaveSnapRgb;
        case OutFormatI420: return KV_SaveSnapI420;
        case OutFormatYuy2: return KV_SaveSnapYuy2;
        default: return nullptr;
    }
}

NTSTATUS KV_DumpRaw(const UCHAR* data, ULONG size) { return WriteWhole(kRawDumpFile, nullptr, 0, data, size); }

NTSTATUS KV_DumpRawCorrected(const UCHAR* data, ULONG size) {
    return WriteWhole(kRawDumpCorrectedFile, nullptr, 0, data, size);
}
