/*
 * Stores the camera's controls, compression steps and frame-rate lists as values under the
 * device's driver key, and writes status values to a fixed absolute key. Every read goes through
 * QueryExact, which accepts a value only with exactly the type and byte count asked for, so a
 * malformed value counts as a missing one. A control block is loaded as eight REG_DWORDs from its
 * own subkey, but only its AutoFg and CurVal are saved. Compression steps and frame-rate settings
 * travel as 12-byte REG_BINARY records. BindSettings records where each group lives, and
 * LoadControlSettings and SaveControlSettings walk that binding in a fixed order.
 */
#include "minidriver/settings.h"

#include <cstdio>
#include <cstring>

#include "minidriver/script_file.h"
#include "platform/registry.h"
#include "platform/thread.h"

namespace {

// One subkey per picture control, in the index order of the picture blocks; ReadBlocks and
// WriteBlocks pair keys[i] with blocks[i].
constexpr const char* kPictureKeys[PictureControlCount] = {
    "Settings\\VideoProcAmp\\Brightness", "Settings\\VideoProcAmp\\Contrast",   "Settings\\VideoProcAmp\\Hue",
    "Settings\\VideoProcAmp\\Saturation", "Settings\\VideoProcAmp\\Sharpness",  "Settings\\VideoProcAmp\\Gamma",
    "Settings\\VideoProcAmp\\ColorEnable", "Settings\\VideoProcAmp\\WhiteBalance",
    "Settings\\VideoProcAmp\\BackLightComp",
};
constexpr const char* kCameraKeys[CameraControlCount] = {
    "Settings\\CameraContrl\\Pan",      "Settings\\CameraContrl\\Tilt", "Settings\\CameraContrl\\Roll",
    "Settings\\CameraContrl\\Zoom",     "Settings\\CameraContrl\\Exposure", "Settings\\CameraContrl\\Iris",
    "Settings\\CameraContrl\\Focus",
};
// Index 0 holds the high-speed record and index 1 the full-speed one, matching compression[0] and
// compression[1].
constexpr const char* kCompressionKeys[2] = {"Settings\\VideoCompres\\HighSpeed", "Settings\\VideoCompres\\FullSpeed"};
// Value names in the order ReadBlocks stores them, starting at the block's Enable field.
constexpr const char* kBlockValues[8] = {"Enable", "AutoFg", "AutoCb", "MinVal", "MaxVal", "SDelta", "Defaul", "CurVal"};
// Two leading bytes (a count and a current index) followed by one byte per step or rate.
constexpr ULONG kBlockBytes = 12;  // StepInfo and FrSetp

// Closes the key when it leaves scope, so every early return in the callers releases its handle.
struct KeyHolder {
    HANDLE h = nullptr;
    ~KeyHolder() {
        if (h) ZwClose(h);
    }
};

// Opens the subkey (or the driver key itself). Subkeys must exist unless asked to be made.
NTSTATUS OpenDeviceSubkey(DEVICE_OBJECT* device, const char* subkey, bool makeVolatile, KeyHolder& out) {
    // The root KeyHolder closes the driver key on every path; for the empty-subkey case its handle
    // is moved to out and nulled first, so it is closed only once.
    if (!device) return STATUS_INVALID_PARAMETER;
    KeyHolder root;
    NTSTATUS s = IoOpenDeviceRegistryKey(device, PLUGPLAY_REGKEY_DRIVER, KEY_ALL_ACCESS, &root.h);
    if (!NT_SUCCESS(s)) return s;
    if (!subkey || !*subkey) {
        out.h = root.h;
        root.h = nullptr;
        return STATUS_SUCCESS;
    }
    // The same flag is passed as the create argument and also selects REG_OPTION_VOLATILE, so a
    // subkey is only ever created as volatile.
    return ZwOpenSubKey(&out.h, root.h, subkey, makeVolatile, makeVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE);
}

NTSTATUS QueryExact(HANDLE key, const char* name, ULONG type, void* data, ULONG length) {
    // Read into a buffer of our own first: the caller's bytes change only for a value of the
    // right type and size, whatever the registry holds.
    UCHAR local[16];
    // Callers ask for at most a 4-byte DWORD or a 12-byte record, both within the 16-byte local
    // buffer.
    if (length > sizeof local) return STATUS_INVALID_PARAMETER;
    ULONG gotType = 0, got = 0;
    NTSTATUS s = ZwQueryValueKey(key, name, &gotType, local, sizeof local, &got);
    // A type mismatch or any other size collapses to the same status as a missing value. For
    // example, an 11-byte StepInfo fails the 12-byte check and leaves the caller's buffer
    // untouched.
    if (!NT_SUCCESS(s) || gotType != type || got != length) return STATUS_OBJECT_NAME_NOT_FOUND;
    std::memcpy(data, local, length);
    return STATUS_SUCCESS;
}

void ReadBlocks(DEVICE_OBJECT* device, const char* const* keys, ControlBlock* blocks, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        KeyHolder k;
        const bool open = NT_SUCCESS(OpenDeviceSubkey(device, keys[i], false, k));
        // Treats the block as eight consecutive LONG fields beginning at Enable, in the order of
        // kBlockValues.
        LONG* fields = &blocks[i].Enable;
        for (ULONG f = 0; f < 8; ++f) {
            ULONG v = 0;
            // A missing subkey or bad value sets the field to 0 rather than keeping what the block
            // held before.
            if (!open || !NT_SUCCESS(QueryExact(k.h, kBlockValues[f], REG_DWORD, &v, sizeof v))) v = 0;
            fields[f] = static_cast<LONG>(v);
        }
    }
}

void WriteBlocks(DEVICE_OBJECT* device, const char* const* keys, const ControlBlock* blocks, ULONG count) {
    for (ULONG i = 0; i < count; ++i) {
        KeyHolder k;
        // Subkeys are never created here, so a control whose key is absent is skipped without
        // error.
        if (!NT_SUCCESS(OpenDeviceSubkey(device, keys[i], false, k))) continue;
        // Only the auto flag and the current value are saved; Enable, the range, step and default
        // fields are read-only from the registry.
        const ULONG flags = static_cast<ULONG>(blocks[i].AutoFg), value = static_cast<ULONG>(blocks[i].CurVal);
        // Saving is best effort: a value that cannot be written keeps the one saved before,
        // which the next load takes as the default.
        (void)ZwSetValueKey(k.h, "AutoFg", REG_DWORD, &flags, sizeof flags);
        (void)ZwSetValueKey(k.h, "CurVal", REG_DWORD, &value, sizeof value);
    }
}

// For example, i = 3 gives "Settings\CustomDefine\Setting3". The fixed part is 29 characters, and
// at most 10 digits leave room in 48 bytes.
void CustomKey(ULONG i, char (&key)[48]) { std::snprintf(key, sizeof key, "Settings\\CustomDefine\\Setting%lu", static_cast<unsigned long>(i)); }

void RateKey(bool high, ULONG i, char (&key)[64]) {
    // For example, high = true and i = 0 give "Settings\MulFrameRate\HighSpeed\Setting0", which
    // stays within the 64-byte buffer for any ULONG index.
    std::snprintf(key, sizeof key, "Settings\\MulFrameRate\\%s\\Setting%lu", high ? "HighSpeed" : "FullSpeed",
                  static_cast<unsigned long>(i));
}

}  // namespace

NTSTATUS ReadDeviceValue(DEVICE_OBJECT* device, const char* subkey, const char* name, ULONG type, void* data,
                         ULONG length, bool makeVolatileSubkey) {
    KeyHolder k;
    NTSTATUS s = OpenDeviceSubkey(device, subkey, makeVolatileSubkey, k);
    if (!NT_SUCCESS(s)) return s;
    // Reaches QueryExact only after the subkey opened, so an open failure returns its own status.
    return QueryExact(k.h, name, type, data, length);
}

ULONG ReadDeviceDword(DEVICE_OBJECT* device, const char* subkey, const char* name, ULONG defaultValue) {
    ULONG v = 0;
    // A missing key, missing value or wrong type or size all yield defaultValue.
    return NT_SUCCESS(ReadDeviceValue(device, subkey, name, REG_DWORD, &v, sizeof v)) ? v : defaultValue;
}

void ReadDeviceBytes(DEVICE_OBJECT* device, const char* subkey, const char* name, UCHAR* buffer, ULONG length) {
    // The status is dropped. Callers zero their buffer first, so a missing value reads as all
    // zeros.
    ReadDeviceValue(device, subkey, name, REG_BINARY, buffer, length);
}

NTSTATUS WriteDeviceDword(DEVICE_OBJECT* device, const char* subkey, const char* name, ULONG value) {
    KeyHolder k;
    NTSTATUS s = OpenDeviceSubkey(device, subkey, false, k);
    // The subkey must already exist; the open status is returned when it does not.
    return NT_SUCCESS(s) ? ZwSetValueKey(k.h, name, REG_DWORD, &value, sizeof value) : s;
}

NTSTATUS WriteDeviceBytes(DEVICE_OBJECT* device, const char* subkey, const char* name, const UCHAR* data, ULONG length) {
    KeyHolder k;
    NTSTATUS s = OpenDeviceSubkey(device, subkey, false, k);
    return NT_SUCCESS(s) ? ZwSetValueKey(k.h, name, REG_BINARY, data, length) : s;
}

NTSTATUS WriteStatusBytes(const char* key, const char* name, const UCHAR* data, ULONG length) {
    KeyHolder k;
    NTSTATUS s = ZwOpenKey(&k.h, key);  // the companion's key must exist: nothing is created
    return NT_SUCCESS(s) ? ZwSetValueKey(k.h, name, REG_BINARY, data, length) : s;
}

NTSTATUS WriteStatusDword(const char* key, const char* name, ULONG value) {
    KeyHolder k;
    NTSTATUS s = ZwOpenKey(&k.h, key);
    return NT_SUCCESS(s) ? ZwSetValueKey(k.h, name, REG_DWORD, &value, sizeof value) : s;
}

ULONG ReadStatusValue(const char* key, const char* name, ULONG defaultValue) {
    KeyHolder k;
    ULONG v = 0;
    // Covers both a missing status key and a value that is not a 4-byte REG_DWORD.
    if (!NT_SUCCESS(ZwOpenKey(&k.h, key)) || !NT_SUCCESS(QueryExact(k.h, name, REG_DWORD, &v, sizeof v)))
        return defaultValue;
    return v;
}

void ReadPictureControls(const SettingsBinding& b) { ReadBlocks(b.registryDevice, kPictureKeys, b.picture, PictureControlCount); }

void ReadCameraControls(const SettingsBinding& b) { ReadBlocks(b.registryDevice, kCameraKeys, b.camera, CameraControlCount); }

void ReadCustomSettings(const SettingsBinding& b) {
    for (ULONG i = 0; i < CustomSettingCount; ++i) {
        char key[48];
        CustomKey(i, key);
        const char* keys[1] = {key};
        // Each custom setting has its own generated key, so blocks are read one at a time through
        // a one-element key list.
        ReadBlocks(b.registryDevice, keys, &b.custom[i], 1);
    }
    // A new stream starts with frame grab and the staging path off, whatever was saved.
    if (b.firstReadAfterOpen && *b.firstReadAfterOpen) {
        // The override applies after the registry read, so it replaces what was just loaded for
        // these two blocks; the flag is cleared so later reads keep saved values.
        for (ULONG i : {17u, 18u}) {
            b.custom[i].AutoFg = 2;
            b.custom[i].CurVal = 0;
        }
        *b.firstReadAfterOpen = 0;
    }
    // Taken after the override step, so it reflects the freshly read block 19. This needs at least
    // 20 custom blocks.
    if (b.customSetting19) *b.customSetting19 = static_cast<ULONG>(b.custom[19].CurVal);
}

void ReadVideoCompression(const SettingsBinding& b) {
    for (ULONG speed = 0; speed < 2; ++speed) {
        UCHAR raw[kBlockBytes] = {};
        ReadDeviceBytes(b.registryDevice, kCompressionKeys[speed], "StepInfo", raw, sizeof raw);
        // A count of zero or more than kCompressionSteps is replaced by one step at index 0 with
        // byte value 100, which becomes StepValues[0] = 10000. The remaining step bytes keep what
        // was read, which is zero when nothing was read.
        if (raw[0] == 0 || raw[0] > kCompressionSteps) {
            raw[0] = 1;
            raw[1] = 0;
            raw[2] = 100;
        }
        VideoCompressionRecord& c = b.compression[speed];
        c.StepCount = raw[0];
        c.CurrentStep = raw[1];
        // Step values are kept scaled by 100 in memory; a stored byte of 75 becomes 7500.
        for (ULONG i = 0; i < kCompressionSteps; ++i) c.StepValues[i] = raw[2 + i] * 100u;
    }
}

void SaveVideoCompression(const SettingsBinding& b) {
    for (ULONG speed = 0; speed < 2; ++speed) {
        const VideoCompressionRecord& c = b.compression[speed];
        UCHAR raw[kBlockBytes];
        raw[0] = static_cast<UCHAR>(c.StepCount);
        raw[1] = static_cast<UCHAR>(c.CurrentStep);
        // The division truncates, so 7550 is stored as 75 and reads back as 7500; values above
        // 25500 do not fit the byte.
        for (ULONG i = 0; i < kCompressionSteps; ++i) raw[2 + i] = static_cast<UCHAR>(c.StepValues[i] / 100);
        WriteDeviceBytes(b.registryDevice, kCompressionKeys[speed], "StepInfo", raw, sizeof raw);
    }
}

void ReadFrameRateLists(const SettingsBinding& b) {
    for (int speed = 0; speed < 2; ++speed) {
        FrameRateEntry* list = speed == 0 ? b.highSpeedRates : b.fullSpeedRates;
        // A null list skips that speed, for reading here and for saving below.
        if (!list) continue;
        for (ULONG i = 0; i < kFrameRateEntries; ++i) {
            char key[64];
            RateKey(speed == 0, i, key);
            FrameRateEntry& e = list[i];
            // Dimensions come from separate DWORD values and default to 0; they are never written
            // back.
            e.Width = ReadDeviceDword(b.registryDevice, key, "DimenX", 0);
            e.Height = ReadDeviceDword(b.registryDevice, key, "DimenY", 0);
            UCHAR raw[kBlockBytes] = {};
            ReadDeviceBytes(b.registryDevice, key, "FrSetp", raw, sizeof raw);
            // The list has room for ten rates; a larger count would send readers past it.
            e.RateCount = raw[0] > kRatesPerEntry ? kRatesPerEntry : raw[0];
            // Taken as stored; only the count is clamped.
            e.CurrentIndex = raw[1];
            for (ULONG r = 0; r < kRatesPerEntry; ++r) e.Rates[r] = raw[2 + r];
        }
    }
}

namespace {
void SaveFrameRateLists(const SettingsBinding& b) {
    for (int speed = 0; speed < 2; ++speed) {
        const FrameRateEntry* list = speed == 0 ? b.highSpeedRates : b.fullSpeedRates;
        if (!list) continue;
        for (ULONG i = 0; i < kFrameRateEntries; ++i) {
            char key[64];
            RateKey(speed == 0, i, key);
            const FrameRateEntry& e = list[i];
            UCHAR raw[kBlockBytes];
            raw[0] = static_cast<UCHAR>(e.RateCount);
            raw[1] = static_cast<UCHAR>(e.CurrentIndex);
            for (ULONG r = 0; r < kRatesPerEntry; ++r) raw[2 + r] = static_cast<UCHAR>(e.Rates[r]);
            // Only FrSetp is written, and only into an existing subkey.
            WriteDeviceBytes(b.registryDevice, key, "FrSetp", raw, sizeof raw);
        }
    }
}
}  // namespace

void LoadControlSettings(const SettingsBinding& b) {
    ReadPictureControls(b);
    ReadVideoCompression(b);
    ReadCameraControls(b);
    ReadCustomSettings(b);
    if (b.allotBandWidth) *b.allotBandWidth = ReadDeviceDword(b.registryDevice, nullptr, "AllotBandWidth", 0);
    ReadFrameRateLists(b);
    // Runs after the frame-rate lists are refreshed, and receives formatContext, which
    // BindSettings sets to the camera context.
    if (b.fillFormatRecords) b.fillFormatRecords(b.formatContext);
    // AllotBandWidth and NBSelectiveSuspend are read from the driver key itself, and
    // SaveControlSettings never writes them back.
    if (b.selectiveSuspend) *b.selectiveSuspend = ReadDeviceDword(b.registryDevice, nullptr, "NBSelectiveSuspend", 0);
}

void SaveControlSettings(const SettingsBinding& b) {
    WriteBlocks(b.registryDevice, kPictureKeys, b.picture, PictureControlCount);
    SaveVideoCompression(b);
    WriteBlocks(b.registryDevice, kCameraKeys, b.camera, CameraControlCount);
    for (ULONG i = 0; i < CustomSettingCount; ++i) {
        char key[48];
        CustomKey(i, key);
        const char* keys[1] = {key};
        WriteBlocks(b.registryDevice, keys, &b.custom[i], 1);
    }
    SaveFrameRateLists(b);
}

SettingsBinding BindSettings(CameraContext* ctx, FrameRateEntry* highSpeedRates, FrameRateEntry* fullSpeedRates,
                             void (*fillFormatRecords)(PVOID context)) {
    // Every pointer aims into ctx, so the binding is only usable while that context lives;
    // formatContext is ctx itself.
    return SettingsBinding{ctx->registryDevice,
                           ctx->pictureControls,
                           ctx->cameraControls,
                           ctx->customSettings,
                           ctx->videoCompression,
                           highSpeedRates,
                           fullSpeedRates,
                           &ctx->AllotBandWidth,
                           &ctx->selectiveSuspend,
                           &ctx->customSetting19,
                           &ctx->firstReadAfterOpen,
                           fillFormatRecords,
                           ctx};
}

void ReadCameraIdentity(DEVICE_OBJECT* device, CameraIdentity* identity) {
    identity->CamSensorVendor = ReadDeviceDword(device, nullptr, "CamSensorVendor", 0);
    identity->CamMajorType = ReadDeviceDword(device, nullptr, "CamMajorType", 0);
    identity->CamSubType = ReadDeviceDword(device, nullptr, "CamSubType", 0);
    identity->CamAudioSupport = ReadDeviceDword(device, nullptr, "CamAudioSupport", 0);
    // SnapshotPos defaults to 1 while the other identity values default to 0; BusSpeed is not
    // touched.
    identity->SnapshotPos = ReadDeviceDword(device, nullptr, "SnapshotPos", 1);
}

void WriteBusSpeed(DEVICE_OBJECT* device, ULONG busSpeed) { WriteDeviceDword(device, nullptr, "BusSpeed", busSpeed); }

void ReportStreamInfoStatus(BOOLEAN highSpeed) {
    WriteStatusDword(kStatusKey, "ConditionFlg", 0);
    // UsbVersion is 2 for a high-speed connection and 1 otherwise. Like the other status writes,
    // failures are ignored.
    WriteStatusDword(kStatusKey, "UsbVersion", highSpeed ? 2 : 1);
}

void WriteDeviceStatus(ULONG status) { WriteStatusDword(kStatusKey, "DeviceStatus", status); }
