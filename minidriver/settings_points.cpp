// The joins between capture control and the device's settings: the registry read sequence and
// write-back over the device context's blocks and lists, the process-wide camera identity and
// settings file, the named script points, status values and the kernel message file.
#include "minidriver/settings_points.h"

#include "minidriver/control_set.h"
#include "minidriver/formats.h"
#include "minidriver/script_file.h"
#include "minidriver/settings.h"
#include "minidriver/versions.h"

#include <string_view>

namespace {

// Process-wide, as every device of the driver shares them (one camera model at a time).
struct SettingsGlobals {
    CameraIdentity identity{0, 0, 0, 0, 1, 2};
    ScriptFile file{};
};
SettingsGlobals g_settings;

void FillFormats(PVOID context) { FillFormatRecords(static_cast<CameraContext*>(context)); }

SettingsBinding BindingOf(CameraContext* ctx) {
    return BindSettings(ctx, FrameRateList(true), FrameRateList(false), &FillFormats);
}

const char* PictureBase(ScriptPoint point) {
    switch (point) {
        case ScriptPoint::Contrast: return "CONTRAST";
        case ScriptPoint::Brightness: return "BRIGHTNESS";
        case ScriptPoint::Saturation: return "SATURATION";
        case ScriptPoint::Sharpness: return "SHARPNESS";
        default: return nullptr;
    }
}

ULONG PictureSelector(const CameraContext* ctx, ScriptPoint point) {
    switch (point) {
        case ScriptPoint::Contrast: return ctx->contrastSelector;
        case ScriptPoint::Brightness: return ctx->brightnessSelector;
        case ScriptPoint::Saturation: return ctx->saturationSelector;
        default: return ctx->sharpnessSelector;
    }
}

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

NTSTATUS RunScriptPoint(CameraContext* ctx, ScriptPoint point) {
    const char* section = ScriptPointName(point);
    char picture[ScriptNameMax + 1];
    switch (point) {
        case ScriptPoint::Resolution: section = ResolutionSectionName(ctx->formatCode, ctx->resolutionCode); break;
        case ScriptPoint::Flicker: section = FlickerSectionName(ctx->flickerMode, ctx->highSpeed); break;
        case ScriptPoint::WhiteBalance: section = WhiteBalanceSectionName(ctx->whiteBalancePreset); break;
        case ScriptPoint::Contrast:
        case ScriptPoint::Brightness:
        case ScriptPoint::Saturation:
        case ScriptPoint::Sharpness:
            PictureSectionName(PictureBase(point), PictureSelector(ctx, point), picture);
            section = picture;
            break;
        default: break;
    }
    if (!section) return STATUS_SUCCESS;
    BridgeScriptContext target{&ctx->bridge, ctx->registryDevice};
    return RunScriptSection(BridgeScriptTarget(&target), &g_settings.file, section);
}

// The registry is read into a copy of the controls (a key that is missing keeps the value the
// copy holds), which then replaces them whole: the frame thread of a restarting stream may be
// reading them meanwhile. The write-back saves a copy taken the same way.
namespace {
SettingsBinding BindingOverCopy(CameraContext* ctx, ControlSet* controls) {
    CopyControlsOut(ctx, controls);
    SettingsBinding b = BindingOf(ctx);
    b.picture = controls->picture;
    b.camera = controls->camera;
    b.custom = controls->custom;
    return b;
}
}  // namespace

void ReadDeviceSettings(CameraContext* ctx) {
    ControlSet controls;
    LoadControlSettings(BindingOverCopy(ctx, &controls));
    CopyControlsIn(ctx, controls);
}

void WriteBackDeviceSettings(CameraContext* ctx) {
    ControlSet controls;
    SaveControlSettings(BindingOverCopy(ctx, &controls));
}

void WriteCompressionSetting(CameraContext* ctx) { SaveVideoCompression(BindingOf(ctx)); }

void LoadDeviceSettings(CameraContext* ctx) {
    const ULONG busSpeed = g_settings.identity.BusSpeed;
    ReadCameraIdentity(ctx->registryDevice, &g_settings.identity);
    g_settings.identity.BusSpeed = busSpeed;
    LoadScriptFile(&g_settings.file, g_settings.identity);
    ReadDeviceSettings(ctx);
}

void ReleaseDeviceSettings(CameraContext*) { ReleaseScriptFile(&g_settings.file); }

void WriteStatusValue(const char* name, ULONG value) { WriteStatusDword(kStatusKey, name, value); }

void WriteBusSpeed(CameraContext* ctx, ULONG speed) {
    g_settings.identity.BusSpeed = speed;
    WriteBusSpeed(ctx->registryDevice, speed);
}

void ReportVersions(CameraContext*) { ReportVersions(); }

void AppendKernelMessage(const char* line) {
    for (const KernelMessage* m : {&kMsgStopVideoCapture, &kMsgRestoreState, &kMsgSetStreamState, &kMsgPause, &kMsgRun})
        if (std::string_view(m->text) == line) return AppendKernelMessage(*m);
}

ULONG SnapshotPosition() { return g_settings.identity.SnapshotPos; }
