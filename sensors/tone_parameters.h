// The tone parameters of each sensor family: the black-level base of the tone tables, the first
// tone curve, and the three channel offsets. The sensor's initialisation sets them at every
// library start; the exposure target, the frame routine's brightness offset and the tone-table
// builder read them. One record per family for the whole process (one camera model at a time).
#pragma once
#include "imaging/context.h"
#include "platform/types.h"

struct ToneParameters {
    LONG ToneBase;
    LONG GammaIndex;
    LONG OffsetR, OffsetG, OffsetB;
};

// The record of the family a sensor code belongs to (OV9650's two codes share one; codes of no
// family share a record that nobody sets, all zero).
ToneParameters& KV_ToneParameters(ULONG sensorType);

// Entry 0 of stored tone curve `curve`, the curve number limited to the bank: the black level
// that the OV9650 and Samsung ToneBase subtract. A registry GamaOffset beyond the bank must not
// read past it.
LONG ToneCurveBlack(ULONG curve);

// Whether a family's tone takes the channel offsets of the configuration or none.
enum class ToneOffsets : bool { None, FromConfig };

// The Samsung families' tone: curve GamaOffset (38 curves further on unless GammaType is 1)
// within the bank's 0..50; base DcLevel + lift with GammaType 1, else DcLevel less the black of
// curve GamaOffset.
void SetSamsungTone(ToneParameters& t, const LibConfig* c, LONG lift, ToneOffsets offsets);
