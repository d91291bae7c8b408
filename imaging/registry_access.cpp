#include "imaging/registry_access.h"

#include <cstring>

#include "platform/debug.h"
#include "platform/registry.h"
#include "platform/thread.h"

namespace {

// Reads one REG_DWORD; any other type or length counts as missing.
bool ReadDword(std::string_view keyPath, std::string_view name, ULONG* out) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, keyPath))) return false;
    ULONG type = REG_NONE, length = 0, data = 0;
    NTSTATUS s = ZwQueryValueKey(key, name, &type, &data, sizeof(data), &length);
    ZwClose(key);
    if (!NT_SUCCESS(s) || type != REG_DWORD || length != sizeof(data)) return false;
    *out = data;
    return true;
}

// Names and paths are built in fixed buffers: driver code allocates only from the pool.
constexpr size_t NameChars = 128;
constexpr size_t PathChars = 512;

// Status value names arrive as wide strings; registry names are plain ASCII here.
std::string_view Narrow(const wchar_t* name, char (&buffer)[NameChars]) {
    size_t n = 0;
    for (; name && name[n] && n + 1 < NameChars; ++n)
        buffer[n] = static_cast<char>(name[n] > 0 && name[n] < 0x80 ? name[n] : '?');
    buffer[n] = 0;
    return std::string_view(buffer, n);
}

}  // namespace

void KV_ReadParam(const char* name, ULONG* value) {
    if (!name || !value) return;
    ReadDword(libreg::ServiceKey, name, value);
}

void KV_ReadVendor(const char* name, ULONG* value) {
    if (!name || !value) return;
    if (!ReadDword(libreg::VendorKey, name, value)) DbgPrint("*pdwValue=%d\n", static_cast<int>(*value));
}

void KV_ReadSetting(LibHandle handle, LibBlock* block, const char* name, ULONG* value) {
    LibConfig* config = KV_GetConfig(handle, block);
    if (!config) return;
    if (config->RegVer != 0)
        KV_ReadParam(name, value);
    else
        KV_ReadVendor(name, value);
}

void KV_WriteStatus(LibHandle handle, LibBlock* block, ULONG value, const wchar_t* name) {
    LibConfig* config = KV_GetConfig(handle, block);
    if (!config || !name) return;
    const char* path = config->RegVer != 0 ? libreg::ServiceKey : libreg::VendorKey;
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwCreateKey(&key, path))) return;
    char narrow[NameChars];
    // Status values are for the companion application; the library has no caller to tell, and a
    // value that cannot be written keeps its old one (failures are absorbed).
    (void)ZwSetValueKey(key, Narrow(name, narrow), REG_DWORD, &value, sizeof(value));
    ZwClose(key);
}

void KV_ReadHalvern(const char* name, ULONG* value) {
    if (!name || !value) return;
    if (!ReadDword(libreg::HalvernKey, name, value)) *value = 0xFFFFFFFFu;
}

void KV_ReadProfile(const char* name, ULONG* value, const char* relativePath) {
    if (!name || !value || !relativePath) return;
    char path[PathChars];
    const size_t root = std::strlen(libreg::ServicesRoot);
    const bool slash = *relativePath == '\\';
    const size_t rel = std::strlen(relativePath);
    if (root + 1 + rel >= PathChars) return;  // no such key can exist
    std::memcpy(path, libreg::ServicesRoot, root);
    size_t n = root;
    if (!slash) path[n++] = '\\';
    std::memcpy(path + n, relativePath, rel);
    n += rel;
    ReadDword(std::string_view(path, n), name, value);
}
