// White balance shared by every sensor: the automatic step on the red and blue gains, the
// presets each sensor loads as starting gains, and the saved gains that a sensor with saving
// reads back instead of its preset once one has been loaded.
#pragma once
#include <array>

#include "imaging/context.h"

struct WbGains {
    ULONG r, g, b;
};

// A sensor's presets: gains for codes 0..3 and what any other code does.
struct WbPresetTable {
    std::array<WbGains, 4> codes;
    bool otherKeepsGains;  // other codes leave the gains as they are (else they load code 0)
    bool saved;            // the sensor reads FirstAWB and uses the saved gains once it is set
};

// setWhiteBalancePreset's common body: WbPreset = code, then the preset gains or, for a saving
// sensor with FirstAWB set, the saved gains (HueSave records which).
void LoadWhiteBalancePreset(LibHandle handle, LibBlock* block, GainRecord* gains, const WbPresetTable& presets,
                            ULONG code);

// Writes RHue, GHue, BHue from the gains when HueSave is non-zero.
void SaveWhiteBalance(LibHandle handle, LibBlock* block, SensorOps* ops, GainRecord* gains);
// Reads RHue, GHue, BHue (128 when missing), each limited to 8..1023, into the gains.
void LoadWhiteBalance(LibHandle handle, LibBlock* block, GainRecord* gains);

// One automatic step with the sensor's tone parameters (curve and channel offsets; the
// brightness offset is added by the table rebuild). Returns 1 when a gain moved.
int StepWhiteBalanceWith(LibHandle handle, LibBlock* block, LibConfig* config, GainRecord* gains, LONG gammaIndex,
                         LONG offsetR, LONG offsetG, LONG offsetB);

// stepWhiteBalance of every sensor: one step with the detected sensor's tone parameters.
void StepSensorWhiteBalance(LibHandle handle, LibBlock* block, LibConfig* config, SensorOps* ops, GainRecord* gains);

// updateColorTables of every sensor: the three raw tables rebuilt from the sensor's tone curve
// and channel offsets (its tone parameters), the brightness offset and the gains.
void UpdateSensorColorTables(LibHandle handle, LibBlock* block, LibConfig* config, GainRecord* gains);

// The sensor's tone parameters as the exposure target, the white-balance step and the tone
// tables use them (set by the sensor's initialisation).
struct SensorTone {
    LONG toneBase;
    LONG gammaIndex;
    LONG offsetR, offsetG, offsetB;
};
SensorTone SensorToneOf(ULONG sensorType);
