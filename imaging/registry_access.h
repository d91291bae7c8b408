// The library's registry routines. They serve the whole driver: library parameters in the
// service key, vendor settings, status values for the companion application, sensor tuning
// values and lens-shading profiles. Reads never fail the caller: a missing or malformed value
// leaves the preset value in place (KV_ReadHalvern excepted, which reports -1).
#pragma once
#include "imaging/context.h"
#include "platform/types.h"

namespace libreg {
constexpr const char* ServicesRoot = "\\Registry\\MACHINE\\SYSTEM\\CurrentControlSet\\Services";
constexpr const char* ServiceKey = "\\Registry\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam";
constexpr const char* ServiceKeyRelative = "\\Tarnocam";
constexpr const char* VendorKey = "\\Registry\\MACHINE\\SOFTWARE\\KorviCam";
constexpr const char* HalvernKey = "\\Registry\\MACHINE\\SOFTWARE\\Halvern";
}  // namespace libreg

// REG_DWORD from the driver's service key; the preset value stays when missing.
void KV_ReadParam(const char* name, ULONG* value);
// REG_DWORD from the vendor key; on failure prints "*pdwValue=%d\n" with the preset value.
void KV_ReadVendor(const char* name, ULONG* value);
// The service key when RegVer is non-zero, else the vendor key. No context: nothing is read.
void KV_ReadSetting(LibHandle handle, LibBlock* block, const char* name, ULONG* value);
// Writes a status value: service key when RegVer is non-zero, else the vendor key.
void KV_WriteStatus(LibHandle handle, LibBlock* block, ULONG value, const wchar_t* name);
// REG_DWORD from the Halvern key; 0xFFFFFFFF when missing.
void KV_ReadHalvern(const char* name, ULONG* value);
// REG_DWORD under a path relative to the services root ("\Tarnocam\Shading\..."); the preset
// value stays when missing.
void KV_ReadProfile(const char* name, ULONG* value, const char* relativePath);
