/*
 * Maps a detected sensor code to its installation row: frame routine, raw-table variant,
 * frame-size rule and threshold functions. From that row it fills the ops table at library start.
 * InstallSensorOps first derives the sensor frame size, because the statistics handlers are chosen
 * by that size. It then sets the frame routines, raw tables and threshold loaders, adjusts OV9650
 * gamma and installs the exposure operations. The sensor's own installOps and register
 * initialisation run last. KV_AnnounceSensor, run at DSP start-up, takes only the standby routine
 * from the sensor's record and calls it. The threshold loaders look the row up again each time
 * they run.
 */
#include "sensors/sensor_install.h"

#include <array>

#include "imaging/kernels/kernel_constants.h"
#include "imaging/library.h"
#include "imaging/registry_access.h"
#include "imaging/shading/shading.h"
#include "imaging/statistics/statistics.h"
#include "imaging/statistics/statistics_gate.h"
#include "imaging/tables/raw_luts.h"
#include "platform/debug.h"
#include "sensors/exposure_install.h"
#include "sensors/frame_routines.h"
#include "sensors/sensor_ops.h"
#include "sensors/sensor_table.h"

#include "sensors/sensor_init.h"

namespace {

// Chosen per row; RawTablesFor turns it into the applyColorTables routine using BusMode or
// ShadeEnable.
enum class RawTables : UCHAR {
    PerColour,          // separate tables for red, green and blue samples
    PerColourAtHighSpeed,  // OV9650: per colour at high speed, one table for all at full speed
    ShadingWhenEnabled,    // the lens-shading variant when ShadeEnable is 1, else per colour
};

// Selects the case KV_SensorFrameSize uses. Vga always yields 640 x 480.
enum class FrameRule : UCHAR { Vga, PO1030, OV9650, S5K4AAFX, S5K4B1FX04 };

// The first value goes to the four-lane copy and the second to the eight-lane copy, in that order
// in the KV_Set calls.
struct ThresholdPair {
    LONG fourLane, eightLane;
};

// One row per sensor code. The two threshold functions are called with the current config, so
// their result can follow OutWidth, LensType or OutFormat.
struct SensorInstall {
    ULONG code;
    OpProcessFrame processFrame;
    OpProcessFrame processFrameAlt;  // null: keep the default
    RawTables rawTables;
    FrameRule frame;
    ThresholdPair (*greenThreshold)(const LibConfig*);
    ThresholdPair (*sharpenThreshold)(const LibConfig*);
};

ThresholdPair Both(LONG v) { return {v, v}; }
ThresholdPair Tg32(const LibConfig*) { return Both(32); }
ThresholdPair Tg48(const LibConfig*) { return Both(48); }
ThresholdPair Tg40(const LibConfig*) { return Both(40); }
// For example, OutWidth 1600 gives 48 and OutWidth 1280 gives 32.
ThresholdPair TgS5K4AAFX(const LibConfig* c) { return Both(c->OutWidth >= 1600 ? 48 : 32); }
ThresholdPair Ts64(const LibConfig*) { return Both(64); }
// LensType 40 gives 72 in both lanes; any other lens gives 64.
ThresholdPair TsOV7660(const LibConfig* c) { return Both(c->LensType == 40 ? 72 : 64); }
// OutFormat 0 gives 40 for four lanes and 32 for eight; any other format gives 64 in both.
ThresholdPair TsPO1030(const LibConfig* c) { return c->OutFormat != 0 ? Both(64) : ThresholdPair{40, 32}; }

// Codes 112 and 113 share the OV9650 routine and rules. Only the PO1030 row supplies
// processFrameAlt.
constexpr std::array<SensorInstall, 10> kInstalls{{
    {67, KV_ProcessFrameOV7660, nullptr, RawTables::PerColour, FrameRule::Vga, Tg40, TsOV7660},
    {71, KV_ProcessFramePO1030, KV_ProcessFramePO1030Alt, RawTables::PerColour, FrameRule::PO1030, Tg32, TsPO1030},
    {73, KV_ProcessFrameS5K83AFX, nullptr, RawTables::ShadingWhenEnabled, FrameRule::Vga, Tg32, Ts64},
    {74, KV_ProcessFrameOV7670, nullptr, RawTables::PerColour, FrameRule::Vga, Tg48, Ts64},
    {75, KV_ProcessFrameSOC360, nullptr, RawTables::ShadingWhenEnabled, FrameRule::Vga, Tg32, Ts64},
    {76, KV_ProcessFrameOV7725, nullptr, RawTables::ShadingWhenEnabled, FrameRule::Vga, Tg32, Ts64},
    {112, KV_ProcessFrameOV9650, nullptr, RawTables::PerColourAtHighSpeed, FrameRule::OV9650, Tg48, Ts64},
    {113, KV_ProcessFrameOV9650, nullptr, RawTables::PerColourAtHighSpeed, FrameRule::OV9650, Tg48, Ts64},
    {121, KV_ProcessFrameS5K4AAFX, nullptr, RawTables::ShadingWhenEnabled, FrameRule::S5K4AAFX, TgS5K4AAFX, Ts64},
    {231, KV_ProcessFrameS5K4B1FX04, nullptr, RawTables::PerColour, FrameRule::S5K4B1FX04, Tg32, Ts64},
}};

// Returns the first row whose code matches, or null when the sensor code has no row.
const SensorInstall* FindInstall(ULONG code) {
    for (const SensorInstall& row : kInstalls)
        if (row.code == code) return &row;
    return nullptr;
}

// The threshold loaders of slots 11 and 12: the value of the sensor now installed into every lane
// of both copies (PO1030 with RGB output loads two different copies of T_s).
void LoadDemosaicThreshold(LibHandle handle, LibBlock* block, SensorOps*) {
    const LibConfig* c = KV_GetConfig(handle, block);
    // Without a config or a row, nothing is written and the thresholds keep their earlier values.
    const SensorInstall* row = c ? FindInstall(c->SensorType) : nullptr;
    if (!row) return;
    const ThresholdPair t = row->greenThreshold(c);
    KV_SetDemosaicThresholds(handle, block, t.fourLane, t.eightLane);
}

void LoadSharpenThreshold(LibHandle handle, LibBlock* block, SensorOps*) {
    const LibConfig* c = KV_GetConfig(handle, block);
    const SensorInstall* row = c ? FindInstall(c->SensorType) : nullptr;
    if (!row) return;
    const ThresholdPair t = row->sharpenThreshold(c);
    KV_SetSharpenThresholds(handle, block, t.fourLane, t.eightLane);
}

// For example, OV9650 with BusMode 2 gets the per-colour tables and any other bus mode gets the
// single table. Rows with ShadingWhenEnabled get the shading variant only when ShadeEnable is
// exactly 1.
OpRawInPlace RawTablesFor(const SensorInstall& row, const LibConfig* c) {
    switch (row.rawTables) {
        case RawTables::PerColour: return KV_LutBayer;
        case RawTables::PerColourAtHighSpeed: return c->BusMode == 2 ? KV_LutBayer : KV_LutAll;
        case RawTables::ShadingWhenEnabled: return c->ShadeEnable == 1 ? KV_LutShade : KV_LutBayer;
    }
    // Reached only for an enum value outside the listed cases.
    return KV_LutBayer;
}

bool OneOf(ULONG v, std::initializer_list<ULONG> set) {
    for (ULONG x : set)
        if (v == x) return true;
    return false;
}

const SensorInit* InitFor(ULONG code) { return FindSensorInit(code); }

}  // namespace

// The config must be non-null, since it is read before any check. The width and height are written
// only on success. For example, S5K4AAFX with OutWidth 800 gives 1024 x 768, and OutWidth 320
// matches no branch and keeps 640 x 480.
bool KV_SensorFrameSize(const LibConfig* c, ULONG* width, ULONG* height) {
    const SensorInstall* row = FindInstall(c->SensorType);
    if (!row) return false;
    const ULONG out = c->OutWidth;
    ULONG w = 640, h = 480;
    switch (row->frame) {
        case FrameRule::Vga: break;
        case FrameRule::PO1030:
            // PO1030 keeps 640 x 480 only with BusMode 2.
            if (c->BusMode != 2) w = 320, h = 240;
            break;
        case FrameRule::OV9650:
            // 720, 800 and 1024 wide outputs take the 640 x 480 frame that the sensor's window
            // delivers at those sizes and are scaled in the pipeline.
            if (out == 1280) w = 1280, h = c->OutHeight;
            break;
        case FrameRule::S5K4AAFX:
            if (OneOf(out, {640, 1600})) {
                w = 1280, h = 960;
            } else if (OneOf(out, {720, 800, 1024})) {
                w = 1024, h = 768;
            } else if (out == 1280) {
                w = 1280, h = c->OutHeight;
            }
            break;
        case FrameRule::S5K4B1FX04:
            // The 1600 x 1200 frame needs the large buffer set; with the small set the 800 x 600
            // frame is scaled up instead.
            w = 800, h = 600;
            // For example, OutWidth 1280 with the large set gives 1600 x 1200, while OutWidth 640
            // stays at 800 x 600.
            if (OneOf(out, {1024, 1280, 1600}) && libsize::LargeSet(c->ImageSize)) w = 1600, h = 1200;
            break;
    }
    *width = w;
    *height = h;
    return true;
}

int KV_AnnounceSensor(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return 0;
    DbgPrint("%s", SensorName(ctx->Config->SensorType));
    if (const SensorInit* init = InitFor(ctx->Config->SensorType); init && init->installOps) {
        // Only the standby routine is wanted here; the rest is installed again at library start.
        SensorOps probe = *ctx->Ops;
        init->installOps(&probe);
        ctx->Ops->sleepSensor = probe.sleepSensor;
    }
    KV_WriteStatus(handle, block, 0, L"StartPreview");
    // Called in both cases, so a sensor without its own standby gets the do-nothing routine.
    ctx->Ops->sleepSensor(handle, block);
    return 1;
}

void InstallSensorOps(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return;
    LibConfig* c = ctx->Config;
    SensorOps* ops = ctx->Ops;
    const SensorInstall* row = FindInstall(c->SensorType);
    if (!row) return;

    // Must come before the statistics lookup below, which is chosen from SensorWidth and
    // SensorHeight.
    KV_SensorFrameSize(c, &c->SensorWidth, &c->SensorHeight);
    ops->processFrame = row->processFrame;
    // Only rows with an alternate routine replace it; the others keep the default already in the
    // slot.
    if (row->processFrameAlt) ops->processFrameAlt = row->processFrameAlt;
    ops->applyColorTables = RawTablesFor(*row, c);
    ops->initDemosaicThreshold = LoadDemosaicThreshold;
    ops->initSharpenThreshold = LoadSharpenThreshold;
    KV_StatisticsFor(c->SensorWidth, c->SensorHeight, &ops->measureExposure, &ops->measureWhiteBalance);
    ops->isStatisticsFrame = KV_StatisticsGateFor(c->SensorType);

    if (row->frame == FrameRule::OV9650) {
        // Below 1280 wide, the registry GammaType is read with the current value as its starting
        // value. At 1280 and above, gamma type is forced to 0.
        if (c->OutWidth < 1280) {
            ULONG gammaType = c->GammaType;
            KV_ReadParam("GammaType", &gammaType);
            c->GammaType = static_cast<UCHAR>(gammaType);
            DbgPrint("GammaType=0x%x\n", c->GammaType);
        } else {
            c->GammaType = 0;
        }
    }

    // The exposure, white-balance, flicker and colour-matrix slots, between the frame routine's
    // slots and the sensor's initialisation.
    InstallExposureOps(handle, block);
    // Runs after InstallExposureOps, so the sensor's installOps has the last word on sleepSensor.
    // Its register initialisation is the final step of the installation.
    if (const SensorInit* init = InitFor(c->SensorType)) {
        if (init->installOps) init->installOps(ops);
        if (init->initSensor) init->initSensor(handle, block);
    }
}
