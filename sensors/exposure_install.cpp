/*
 * Maps the detected sensor code to its exposure-install routine and colour-matrix builder through
 * one fixed table. The same table fills the context's ops and gain record at installation and
 * builds the matrix when asked. A code absent from the table leaves every slot as it was and
 * builds no matrix.
 */
#include "sensors/exposure_install.h"

#include <array>

#include "sensors/exposure_sensors.h"
#include "sensors/sensor_table.h"
#include "sensors/white_balance_step.h"

namespace {

struct ExposureFamily {
    ULONG code;
    ExposureInstall install;
    ColourMatrixBuild matrix;
};

// Searched in order and the first matching code wins. OV9650A and OV9650B share one family's
// routines, and S5K4B1FX04 uses S5K83AFX's colour matrix.
constexpr std::array<ExposureFamily, 10> kFamilies = {{
    {sensor_code::OV7660, InstallOV7660Exposure, OV7660ColourMatrix},
    {sensor_code::OV7670, InstallOV7670Exposure, OV7670ColourMatrix},
    {sensor_code::OV7725, InstallOV7725Exposure, OV7725ColourMatrix},
    {sensor_code::OV9650A, InstallOV9650Exposure, OV9650ColourMatrix},
    {sensor_code::OV9650B, InstallOV9650Exposure, OV9650ColourMatrix},
    {sensor_code::PO1030, InstallPO1030Exposure, PO1030ColourMatrix},
    {sensor_code::S5K4AAFX, InstallS5K4AAFXExposure, S5K4AAFXColourMatrix},
    {sensor_code::S5K83AFX, InstallS5K83AFXExposure, S5K83AFXColourMatrix},
    {sensor_code::S5K4B1FX04, InstallS5K4B1FX04Exposure, S5K83AFXColourMatrix},
    {sensor_code::SOC360, InstallSOC360Exposure, SOC360ColourMatrix},
}};

const ExposureFamily* Find(ULONG code) {
    for (const ExposureFamily& f : kFamilies)
        if (f.code == code) return &f;
    return nullptr;
}

}  // namespace

void NoPendingExposure(LibHandle, LibBlock*, SensorOps*) {}

void InstallExposureOps(LibHandle handle, LibBlock* block) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return;
    // The family's install runs first. The two slots set after it then take the same colour-table
    // routine for every sensor and the family's matrix builder, whatever the install left there.
    if (const ExposureFamily* f = Find(ctx->Config->SensorType)) {
        f->install(ctx->Ops, ctx->Gains);
        ctx->Ops->updateColorTables = UpdateSensorColorTables;
        ctx->Ops->setSceneColorMatrix = f->matrix;
    }
}

void BuildSensorColourMatrix(LibHandle handle, LibBlock* block, LONG b) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    if (const ExposureFamily* f = Find(c->SensorType)) f->matrix(handle, block, b);
}
