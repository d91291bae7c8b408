// Files: "\SystemRoot\..." maps to a host folder chosen by the tool (default ./systemroot/).
// Any other path, or one that would leave the mapped folder, is refused.
#pragma once
#include <string>
#include <string_view>

#include "platform/status.h"

enum FILE_DISPOSITION {
    FILE_OVERWRITE_IF = 5,  // create, or truncate an existing file
    FILE_OPEN_IF = 3,       // open for append, created if missing
    FILE_OPEN = 1,          // open an existing file for reading (read sharing)
};

// STATUS_OBJECT_NAME_INVALID for a path outside \SystemRoot\ or with a ".." component,
// STATUS_OBJECT_NAME_NOT_FOUND when FILE_OPEN finds nothing.
NTSTATUS ZwCreateFile(HANDLE* file, std::string_view path, FILE_DISPOSITION disposition);
// Writes at the current position (the end, for FILE_OPEN_IF).
NTSTATUS ZwWriteFile(HANDLE file, const void* data, ULONG length, ULONG* written);
// STATUS_END_OF_FILE when nothing is left.
NTSTATUS ZwReadFile(HANDLE file, void* data, ULONG length, ULONG* read);
NTSTATUS ZwQueryFileSize(HANDLE file, ULONGLONG* size);
// ZwClose (thread.h) closes files too.

namespace platform {
void SetSystemRoot(const std::string& hostFolder);  // created when missing
std::string SystemRoot();
// The host path a driver path maps to, or "" when it is refused.
std::string MapDriverPath(std::string_view driverPath);
}  // namespace platform
