// The registry: a hive of keys and typed values addressed by absolute, case-insensitive paths
// ("\Registry\Machine\SYSTEM\CurrentControlSet\Services\Tarnocam", "\REGISTRY\MACHINE\SOFTWARE\...").
// Imported from and exported to the standard .reg text format, so that a camera installation
// is a .reg file and a run's registry can be dumped.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_MULTI_SZ = 7;

constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
constexpr ULONG REG_OPTION_VOLATILE = 1;

// Opens an existing key: STATUS_OBJECT_NAME_NOT_FOUND when it does not exist.
NTSTATUS ZwOpenKey(HANDLE* key, std::string_view path);
// Opens or creates (with its missing parents); REG_OPTION_VOLATILE keys are not exported.
NTSTATUS ZwCreateKey(HANDLE* key, std::string_view path, ULONG options = REG_OPTION_NON_VOLATILE);
// Opens a subkey relative to an open key (create as asked; a created key gets `options`).
NTSTATUS ZwOpenSubKey(HANDLE* key, HANDLE parent, std::string_view relativePath, bool create,
                      ULONG options = REG_OPTION_NON_VOLATILE);
// Reads a value's type and data. Missing: STATUS_OBJECT_NAME_NOT_FOUND. Too small a buffer:
// STATUS_BUFFER_OVERFLOW with *resultLength the size needed. Strings are stored as 8-bit text
// with a terminating zero (REG_MULTI_SZ: zero-separated, double zero at the end).
NTSTATUS ZwQueryValueKey(HANDLE key, std::string_view name, ULONG* type, void* data, ULONG length,
                         ULONG* resultLength);
NTSTATUS ZwSetValueKey(HANDLE key, std::string_view name, ULONG type, const void* data, ULONG length);
NTSTATUS ZwDeleteValueKey(HANDLE key, std::string_view name);
// ZwClose (thread.h) closes keys too.

// Conveniences over the above for whole paths.
NTSTATUS RegReadDword(std::string_view keyPath, std::string_view name, ULONG* value);
NTSTATUS RegWriteDword(std::string_view keyPath, std::string_view name, ULONG value);

// The driver (software) key of the device behind a physical device object. Installing a device
// makes its driver key, so opening it here makes it when it is missing.
struct DEVICE_OBJECT;
constexpr ULONG PLUGPLAY_REGKEY_DRIVER = 2;
constexpr ULONG KEY_ALL_ACCESS = 0xF003F;
NTSTATUS IoOpenDeviceRegistryKey(DEVICE_OBJECT* device, ULONG keyType, ULONG desiredAccess, HANDLE* key);

namespace platform {

// Each device the host plugs in gets a driver key of its own; this builds its path.
std::string DeviceKeyPath(unsigned deviceIndex);
// Which driver key a physical device object opens (DeviceKeyPath(index)); a device object never
// named here opens instance 0, so the same camera plugged in again finds its own settings.
void SetDeviceKeyInstance(DEVICE_OBJECT* device, unsigned deviceIndex);
std::string DeviceKeyPathOf(DEVICE_OBJECT* device);

// Empties the whole hive (tests).
void RegistryReset();

struct RegImportResult {
    bool ok;
    int line;           // first malformed line (1-based) when !ok
    std::string error;  // "line 12: expected ..." when !ok
};
// Imports .reg text ("Windows Registry Editor Version 5.00" or "REGEDIT4"): [key] and [-key]
// lines, "name"=dword:/hex:/hex(N):/"string"/-, @ for the default value, line continuation
// with a trailing backslash, ';' comments. All or nothing: a malformed file changes nothing.
RegImportResult RegImportText(std::string_view text);
RegImportResult RegImportFile(const std::string& hostPath);
// Exports every non-volatile key under `root` (default: everything) in the 5.00 format.
std::string RegExportText(std::string_view root = "");

// Typed view for tools and tests.
struct RegValue {
    std::string name;
    ULONG type;
    std::vector<UCHAR> data;
};
std::vector<RegValue> RegListValues(std::string_view keyPath);
bool RegKeyExists(std::string_view keyPath);

}  // namespace platform
