// What the sensor installation takes from the exposure code: the exposure, white-balance,
// flicker and colour-matrix slots of the detected sensor, and the colour matrix that the frame
// routines rebuild with their dark-scene amount.
#pragma once
#include "imaging/context.h"

// Fills stepExposure, stepWhiteBalance, updateColorTables, resetExposure, applyDebugExposure,
// debugRegisterWrite, getExposureTarget, setColorMatrix (and the frame routines'
// setSceneColorMatrix), holdExposure, applyPendingExposure and the gain record's
// setWhiteBalancePreset for the config's SensorType; a code without exposure routines keeps
// the defaults.
void InstallExposureOps(LibHandle handle, LibBlock* block);

// Builds the detected sensor's colour matrix with the dark-scene amount b (0 at rest) and hands
// it to the colour bank (for OV7725 the frame routine's matrix, not the slot's identity).
void BuildSensorColourMatrix(LibHandle handle, LibBlock* block, LONG b);
