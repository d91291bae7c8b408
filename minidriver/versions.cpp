/*
 * Reports version strings to the status key and appends timestamped records to a kernel message
 * file. Each version string is turned into at most eight bytes and written as REG_BINARY. A record
 * is a 12-byte time stamp, the message bytes and a two-byte line end, written in that order and
 * only while each earlier write succeeded.
 */
#include "minidriver/versions.h"

#include <cstdio>
#include <cstring>

#include "minidriver/settings.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/pool.h"
#include "platform/thread.h"

namespace {

constexpr ULONG kVersionTag = 0x20736556;  // "Ves "

void WriteVersion(const char* name, const char* version) {
    UCHAR bytes[8];
    const size_t n = std::strlen(version);
    for (size_t i = 0; i < n && i < sizeof bytes; ++i) {
        const char c = version[i];
        // For example, "1.00a" becomes the five bytes 1, '.', 0, 0, 'a'; only the first eight
        // characters are kept.
        bytes[i] = static_cast<UCHAR>(c >= '0' && c <= '9' ? c - '0' : c);
    }
    WriteStatusBytes(kStatusKey, name, bytes, static_cast<ULONG>(n < sizeof bytes ? n : sizeof bytes));
}

}  // namespace

void ReportVersions() {
    WriteVersion("FirmwareVersion", kFirmwareVersion);
    WriteVersion("DriverVersion", kDriverVersion);
}

void AppendKernelMessage(const char* message, ULONG byteCount, ULONG enable) {
    if (!enable || !message) return;
    // The path lives in pool like every other allocation of the driver, so that a pool failure
    // skips the record the way a missing file does.
    const size_t pathBytes = std::strlen(kKernelMessagePath) + 1;
    // Freed with the same tag on every path below, once the file work is done.
    char* path = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, pathBytes, kVersionTag));
    if (!path) return;
    std::memcpy(path, kKernelMessagePath, pathBytes);
    HANDLE file = nullptr;
    // FILE_OPEN_IF opens the file or creates it when absent.
    if (NT_SUCCESS(ZwCreateFile(&file, path, FILE_OPEN_IF))) {
        LARGE_INTEGER now{};
        KeQuerySystemTime(&now);
        char stamp[13];
        // The low 32 bits never exceed 10 decimal digits, so "%10lu" fills stamp[0..9] exactly
        // before the tab and the zero byte overwrite positions 10 and 11.
        std::snprintf(stamp, sizeof stamp, "%10lu", static_cast<unsigned long>(static_cast<ULONG>(now.QuadPart)));
        stamp[10] = '\t';
        stamp[11] = '\0';
        ULONG written = 0;
        static const char kEnd[2] = {'\n', '\0'};
        // 12 bytes include the zero at stamp[11]. Each later write happens only if the previous
        // one succeeded, and the handle is closed either way.
        if (NT_SUCCESS(ZwWriteFile(file, stamp, 12, &written)) && NT_SUCCESS(ZwWriteFile(file, message, byteCount, &written)))
            ZwWriteFile(file, kEnd, sizeof kEnd, &written);
        ZwClose(file);
    }
    ExFreePoolWithTag(path, kVersionTag);
}
