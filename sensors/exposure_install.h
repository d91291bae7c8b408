// What the sensor installation takes from the exposure code: the exposure, white-balance,
// flicker and colour-matrix slots of the detected sensor, and the colour matrix that the frame
// routines rebuild with their dark-scene amount. Also the one routine by which every sensor's
// exposure unit fills those slots from its ExposureSensor record and its own routines.
#pragma once
#include "imaging/context.h"
#include "sensors/exposure_debug.h"
#include "sensors/exposure_sensors.h"
#include "sensors/exposure_step.h"
#include "sensors/white_balance_step.h"

// Fills stepExposure, stepWhiteBalance, updateColorTables, resetExposure, applyDebugExposure,
// debugRegisterWrite, getExposureTarget, setColorMatrix (and the frame routines'
// setSceneColorMatrix), holdExposure, applyPendingExposure and the gain record's
// setWhiteBalancePreset for the config's SensorType; a code without exposure routines keeps
// the defaults.
void InstallExposureOps(LibHandle handle, LibBlock* block);

// Builds the detected sensor's colour matrix with the dark-scene amount b (0 at rest) and hands
// it to the colour bank (for OV7725 the frame routine's matrix, not the slot's identity).
void BuildSensorColourMatrix(LibHandle handle, LibBlock* block, LONG b);

// The routines a sensor's exposure unit writes for itself. Manual exposure and the pending
// writes of the next frame are the shared loop's over the sensor's record unless the unit names
// its own (null: the shared one).
struct OwnExposureRoutines {
    OpResetExposure resetExposure;
    OpGetExposureTarget getExposureTarget;
    OpSetColorMatrix setColorMatrix;
    OpSetWhiteBalancePreset setWhiteBalancePreset;
    OpWithOps holdExposure = nullptr;
    OpWithOps applyPendingExposure = nullptr;
};

// setWhiteBalancePreset of a sensor whose presets are only its table P.
template <const WbPresetTable& P>
void WhiteBalancePresetFrom(LibHandle handle, LibBlock* block, SensorOps*, GainRecord* gains, ULONG code) {
    LoadWhiteBalancePreset(handle, block, gains, P, code);
}

// setColorMatrix of a sensor whose slot builds its colour matrix at rest (dark-scene amount 0).
template <ColourMatrixBuild M>
void ColourMatrixAtRest(LibHandle handle, LibBlock* block, LONG) {
    M(handle, block, 0);
}

// applyPendingExposure of a sensor whose step writes every change itself.
void NoPendingExposure(LibHandle handle, LibBlock* block, SensorOps* ops);

// The slots every sensor fills the same way: the shared exposure step, white-balance step and
// debug hooks bound to the sensor's record S, then the sensor's own routines.
template <const ExposureSensor& S>
void InstallExposureFor(SensorOps* ops, GainRecord* gains, const OwnExposureRoutines& own) {
    ops->stepExposure = StepExposureFor<S>;
    ops->stepWhiteBalance = StepSensorWhiteBalance;
    ops->resetExposure = own.resetExposure;
    ops->applyDebugExposure = ApplyDebugExposureFor<S>;
    ops->debugRegisterWrite = DebugRegisterWriteFor<S>;
    ops->getExposureTarget = own.getExposureTarget;
    ops->setColorMatrix = own.setColorMatrix;
    ops->holdExposure = own.holdExposure ? own.holdExposure : HoldExposureFor<S>;
    ops->applyPendingExposure = own.applyPendingExposure ? own.applyPendingExposure : ApplyPendingExposureFor<S>;
    gains->setWhiteBalancePreset = own.setWhiteBalancePreset;
}
