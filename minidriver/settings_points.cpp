// The joins between capture control and the device's settings. The registry settings of the
// device key, the register-script file, the versions and the kernel message file are added here
// as they come; until then the read sequence fills the format records from their built-in lists
// and the script points have no file to run.
#include "minidriver/settings_points.h"

#include "minidriver/formats.h"
#include "platform/registry.h"
#include "platform/thread.h"

namespace {

constexpr const char* kStatusKey = "\\REGISTRY\\MACHINE\\SOFTWARE\\ZovIvo\\Zento";

}  // namespace

const char* ScriptPointName(ScriptPoint point) {
    switch (point) {
        case ScriptPoint::DspInit: return "DSP_INIT";
        case ScriptPoint::LibDspInit: return "LIB_DSP_INIT";
        case ScriptPoint::ApOn: return "AP_ON";
        case ScriptPoint::ApOff: return "AP_OFF";
        case ScriptPoint::LibInit: return "LIB_INIT";
        case ScriptPoint::LibUninit: return "LIB_UNINIT";
        case ScriptPoint::SaveState: return "SAVE_STATE";
        case ScriptPoint::RestoreState: return "RESTORE_STATE";
        default: return nullptr;
    }
}

NTSTATUS RunScriptPoint(CameraContext* ctx, ScriptPoint) {
    // No settings file is loaded yet; only a vanished device is worth reporting.
    if (InterlockedCompareExchange(&ctx->bridge.deviceGone, 0, 0) != 0) return STATUS_DEVICE_NOT_CONNECTED;
    return STATUS_SUCCESS;
}

void ReadDeviceSettings(CameraContext* ctx) { FillFormatRecords(ctx); }

void WriteBackDeviceSettings(CameraContext*) {}

void LoadDeviceSettings(CameraContext* ctx) { ReadDeviceSettings(ctx); }

void ReleaseDeviceSettings(CameraContext*) {}

void WriteStatusValue(const char* name, ULONG value) {
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, kStatusKey))) return;  // nothing is created
    ZwSetValueKey(key, name, REG_DWORD, &value, sizeof value);
    ZwClose(key);
}

void WriteBusSpeed(CameraContext*, ULONG) {}

void ReportVersions(CameraContext*) {}

void AppendKernelMessage(const char*) {}

ULONG SnapshotPosition() { return 1; }
