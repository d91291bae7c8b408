// The debug hooks every sensor has (no path of the driver calls them; a developer does, with
// values put in the registry): a sensor register write named by the registry, and an exposure
// entry taken from the registry and programmed as the sensor's step would program it. A missing
// value reads as -1, all bits set.
#pragma once
#include "sensors/exposure_step.h"

// debugRegisterWrite: register awb_Roffset = value awb_Goffset with the sensor's writer, and its
// print.
void DebugRegisterWriteWith(const ExposureDebug& d, LibHandle handle);

// applyDebugExposure: the entry in force from ae_FRCurrentStep (clock divider), ae_gain and
// ae_ShutterStep (shutter), AeSettled = 1, clock, shutter and gain programmed with the sensor's
// writers (a sensor without clock writes leaves the clock), then the register write above and
// the sensor's further write and print.
void ApplyDebugExposureWith(const ExposureSensor& s, LibHandle handle, LibBlock* block, LONG luma);

template <const ExposureSensor& S>
void DebugRegisterWriteFor(LibHandle handle, LibBlock*) {
    DebugRegisterWriteWith(S.debug, handle);
}
template <const ExposureSensor& S>
void ApplyDebugExposureFor(LibHandle handle, LibBlock* block, LONG luma) {
    ApplyDebugExposureWith(S, handle, block, luma);
}
