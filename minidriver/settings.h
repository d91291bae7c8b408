// The camera's settings in the registry: control ranges, defaults and current values, the
// video-compression and frame-rate lists and the operating modes in the device's driver key,
// read at initialisation and at every capture start and written back at stop and removal; and
// the status values a companion application reads from the fixed status key.
//
// The registry is outside input: a value of the wrong type or size counts as missing, so the
// default stays and nothing is read past the value's data. Failing writes are ignored, and
// nothing is created except the volatile "SensorSetting" subkey.
#pragma once
#include "imaging/control_block.h"
#include "minidriver/device_context.h"
#include "platform/status.h"
#include "platform/types.h"

struct DEVICE_OBJECT;
struct CameraIdentity;

inline constexpr const char* kStatusKey = "\\REGISTRY\\MACHINE\\SOFTWARE\\ZovIvo\\Zento";


// ---- Registry access ----------------------------------------------------------------------
// `subkey` is relative to the device's driver key; null or "" is the driver key itself.

// The value's data when it has `type` and exactly `length` bytes; STATUS_OBJECT_NAME_NOT_FOUND
// otherwise (also for a missing key). `makeVolatileSubkey` makes a missing subkey, volatile.
NTSTATUS ReadDeviceValue(DEVICE_OBJECT* device, const char* subkey, const char* name, ULONG type, void* data,
                         ULONG length, bool makeVolatileSubkey = false);
// A REG_DWORD, or `defaultValue`.
ULONG ReadDeviceDword(DEVICE_OBJECT* device, const char* subkey, const char* name, ULONG defaultValue);
// A REG_BINARY of exactly `length` bytes into `buffer`; the buffer is left alone otherwise.
void ReadDeviceBytes(DEVICE_OBJECT* device, const char* subkey, const char* name, UCHAR* buffer, ULONG length);
// Set a value in an existing subkey of the driver key.
NTSTATUS WriteDeviceDword(DEVICE_OBJECT* device, const char* subkey, const char* name, ULONG value);
NTSTATUS WriteDeviceBytes(DEVICE_OBJECT* device, const char* subkey, const char* name, const UCHAR* data,
                          ULONG length);
// Set or read a value in an existing absolute key.
NTSTATUS WriteStatusDword(const char* key, const char* name, ULONG value);
NTSTATUS WriteStatusBytes(const char* key, const char* name, const UCHAR* data, ULONG length);
ULONG ReadStatusValue(const char* key, const char* name, ULONG defaultValue);

// ---- The minidriver's settings ----------------------------------------------------------

// Where the settings live in the device context.
struct SettingsBinding {
    DEVICE_OBJECT* registryDevice;
    ControlBlock* picture;            // PictureControlCount
    ControlBlock* camera;             // CameraControlCount
    ControlBlock* custom;             // CustomSettingCount
    VideoCompressionRecord* compression;    // [0] high speed, [1] full speed
    FrameRateEntry* highSpeedRates;   // kFrameRateEntries each
    FrameRateEntry* fullSpeedRates;
    ULONG* allotBandWidth;
    ULONG* selectiveSuspend;
    ULONG* customSetting19;           // copy of custom setting 19's current value
    volatile LONG* firstReadAfterOpen;  // set by stream open; cleared by the next custom read
    // Fills the format records between the frame-rate lists and selective suspend (may be null).
    void (*fillFormatRecords)(PVOID context);
    PVOID formatContext;
};

// The binding over a camera's device context and the process-wide frame-rate lists.
SettingsBinding BindSettings(CameraContext* ctx, FrameRateEntry* highSpeedRates, FrameRateEntry* fullSpeedRates,
                             void (*fillFormatRecords)(PVOID context) = nullptr);

void ReadPictureControls(const SettingsBinding& b);
void ReadVideoCompression(const SettingsBinding& b);
void ReadCameraControls(const SettingsBinding& b);
void ReadCustomSettings(const SettingsBinding& b);
void ReadFrameRateLists(const SettingsBinding& b);

// The whole read sequence: picture, compression, camera, custom, bandwidth mode, frame-rate
// lists, format records, selective suspend.
void LoadControlSettings(const SettingsBinding& b);
// The write-back: current flags and values of every control, compression, frame-rate lists.
void SaveControlSettings(const SettingsBinding& b);
// After the compression-quality property is set.
void SaveVideoCompression(const SettingsBinding& b);

// The camera identity that names the settings file (BusSpeed is left as it is).
void ReadCameraIdentity(DEVICE_OBJECT* device, CameraIdentity* identity);

// Status values for the companion application.
void WriteBusSpeed(DEVICE_OBJECT* device, ULONG busSpeed);  // device key: 2 high, 1 full
void ReportStreamInfoStatus(BOOLEAN highSpeed);            // UsbVersion, ConditionFlg
void WriteDeviceStatus(ULONG status);                      // 1 may go idle, 0 in use
