// What each sensor's exposure unit offers the installation: one routine per sensor family that
// fills its exposure, white-balance, flicker and colour-matrix slots, the frame-time colour
// matrix builder, and the routines one sensor shares with another.
#pragma once
#include "imaging/context.h"

using ExposureInstall = void (*)(SensorOps* ops, GainRecord* gains);
// Builds the sensor's colour matrix with the dark-scene amount b and hands it to the colour bank.
using ColourMatrixBuild = void (*)(LibHandle handle, LibBlock* block, LONG b);

void InstallOV7660Exposure(SensorOps* ops, GainRecord* gains);
void InstallOV7670Exposure(SensorOps* ops, GainRecord* gains);
void InstallOV7725Exposure(SensorOps* ops, GainRecord* gains);
void InstallOV9650Exposure(SensorOps* ops, GainRecord* gains);
void InstallPO1030Exposure(SensorOps* ops, GainRecord* gains);
void InstallS5K4AAFXExposure(SensorOps* ops, GainRecord* gains);
void InstallS5K83AFXExposure(SensorOps* ops, GainRecord* gains);
void InstallS5K4B1FX04Exposure(SensorOps* ops, GainRecord* gains);
void InstallSOC360Exposure(SensorOps* ops, GainRecord* gains);

void OV7660ColourMatrix(LibHandle handle, LibBlock* block, LONG b);
void OV7670ColourMatrix(LibHandle handle, LibBlock* block, LONG b);
void OV7725ColourMatrix(LibHandle handle, LibBlock* block, LONG b);  // the frame routine's
void OV9650ColourMatrix(LibHandle handle, LibBlock* block, LONG b);
void PO1030ColourMatrix(LibHandle handle, LibBlock* block, LONG b);
void S5K4AAFXColourMatrix(LibHandle handle, LibBlock* block, LONG b);
void S5K83AFXColourMatrix(LibHandle handle, LibBlock* block, LONG b);  // also S5K4B1FX04's
void SOC360ColourMatrix(LibHandle handle, LibBlock* block, LONG b);

// Routines of one sensor's unit that another sensor installs.
namespace exposure_shared {
void S5K4B1FX04SetWhiteBalancePreset(LibHandle handle, LibBlock* block, SensorOps* ops, GainRecord* gains, ULONG code);
// The exposure target of S5K83AFX and S5K4B1FX04.
LONG S5KExposureTarget(LibHandle handle, LibBlock* block, LONG brightness);
}  // namespace exposure_shared
