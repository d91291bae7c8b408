// The per-sensor tone parameters: set by each sensor's initialisation and read by the exposure
// target, the frame routine's brightness offset and the tone-table builder. One set per sensor
// family, shared by all devices (one camera model at a time); they hold until the next
// initialisation of a sensor of that family.
#pragma once
#include "platform/types.h"

struct ToneParameters {
    LONG ToneBase;    // black-level base of the tone tables
    LONG GammaIndex;  // first tone curve of the 71-curve bank; the gamma control is added to it
    LONG ROffset;     // channel offsets added to the tone-table index of each colour
    LONG GOffset;
    LONG BOffset;
};

// The set of the family that `sensorType` belongs to (112 and 113 share one). Codes without a
// family share a set that stays zero.
ToneParameters& SensorToneParameters(ULONG sensorType);

// Entry 0 of stored tone curve `curve`, the curve number limited to the bank: the black level
// that the OV9650 and Samsung ToneBase subtract. A registry GamaOffset beyond the bank must not
// read past it.
LONG ToneCurveBlack(ULONG curve);
