// Where the device's settings meet capture control and adapter handling: the registry read
// sequence and write-back, the once-per-device settings load (camera identity, settings file),
// the named sections of the settings file that run at fixed points of the device's life, the
// status values for companion software and the kernel message file.
//
// Capture control and the adapter handler call only these; each point is one routine, so that
// the registry settings and the register-script file plug in in one place each.
#pragma once
#include "minidriver/device_context.h"

// The named points at which a section of the settings file runs.
enum class ScriptPoint {
    DspInit,       // "DSP_INIT"
    LibDspInit,    // "LIB_DSP_INIT"
    ApOn,          // "AP_ON"
    ApOff,         // "AP_OFF"
    LibInit,       // "LIB_INIT"
    LibUninit,     // "LIB_UNINIT"
    SaveState,     // "SAVE_STATE"
    RestoreState,  // "RESTORE_STATE"
    Resolution,    // the section of the current resolution code
    Flicker,       // the section of the flicker-mode selector
    WhiteBalance,  // the section of the white-balance preset selector
    Contrast,      // the sections of the four level selectors
    Brightness,
    Saturation,
    Sharpness,
};
// The settings-file section name of a fixed point (null for the selector-driven points).
const char* ScriptPointName(ScriptPoint point);

// Runs a point's section when a settings file is loaded. Returns STATUS_DEVICE_NOT_CONNECTED
// when the device went away while it ran, else success (script errors do not stop capture).
NTSTATUS RunScriptPoint(CameraContext* ctx, ScriptPoint point);

// The registry read sequence of Initialize, the settings load and every capture start: picture
// controls, video compression, camera controls, custom settings, bandwidth mode, frame-rate
// lists, format records, selective suspend.
void ReadDeviceSettings(CameraContext* ctx);
// Write-back at capture stop and Uninitialize.
void WriteBackDeviceSettings(CameraContext* ctx);
// `StepInfo` of both speeds, at once after the compression quality is set.
void WriteCompressionSetting(CameraContext* ctx);
// The once-per-device load: camera identity, settings file, then the read sequence.
void LoadDeviceSettings(CameraContext* ctx);
// Releases the settings file at Uninitialize.
void ReleaseDeviceSettings(CameraContext* ctx);

// A REG_DWORD in the status key for companion software (the key must exist; failures ignored).
void WriteStatusValue(const char* name, ULONG value);
// `BusSpeed` in the device's driver key.
void WriteBusSpeed(CameraContext* ctx, ULONG speed);
// Versions reported at initialisation complete.
void ReportVersions(CameraContext* ctx);
// Appends one line to the kernel message file.
void AppendKernelMessage(const char* line);

// The camera identity's snapshot-button wiring (`SnapshotPos`; 1 when the registry has none).
ULONG SnapshotPosition();
