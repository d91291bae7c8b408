/*
 * Keeps one process-wide ToneParameters record for each sensor family, picked by FamilyIndex from
 * the sensor code. ToneCurveBlack reads entry 0 of a stored tone curve with the curve number
 * clamped to the bank. SetSamsungTone fills a record from the configuration: the curve index, the
 * black-level base and the channel offsets.
 */
#include "sensors/tone_parameters.h"

#include <array>

#include "imaging/tables/tone_curves.h"
#include "sensors/sensor_table.h"

namespace {

// One record per family: OV7660, PO1030, S5K83AFX, OV7670, SOC360, OV7725, OV9650, S5K4AAFX,
// S5K4B1FX04, and one for every other code.
std::array<ToneParameters, 10> g_tone{};

// Both OV9650 codes map to one record, and every unlisted code shares index 9.
size_t FamilyIndex(ULONG sensorType) {
    using namespace sensor_code;
    switch (sensorType) {
        case OV7660: return 0;
        case PO1030: return 1;
        case S5K83AFX: return 2;
        case OV7670: return 3;
        case SOC360: return 4;
        case OV7725: return 5;
        case OV9650A:
        case OV9650B: return 6;
        case S5K4AAFX: return 7;
        case S5K4B1FX04: return 8;
        default: return 9;
    }
}

}  // namespace

ToneParameters& KV_ToneParameters(ULONG sensorType) { return g_tone[FamilyIndex(sensorType)]; }

LONG ToneCurveBlack(ULONG curve) {
    const ULONG last = kvtables::kToneCurves - 1;
    // A curve number past the bank reads the last curve instead.
    return kvtables::StoredToneCurves()[curve > last ? last : curve][0];
}

void SetSamsungTone(ToneParameters& t, const LibConfig* c, LONG lift, ToneOffsets offsets) {
    // GammaType 1 uses GamaOffset directly, and any other type adds 38 before clamping to 0..50.
    // For example, GamaOffset 20 with type 0 gives 58, which is clamped to 50.
    const LONG index = static_cast<LONG>(c->GamaOffset) + (c->GammaType == 1 ? 0 : 38);
    t.GammaIndex = index < 0 ? 0 : index > 50 ? 50 : index;
    // The black is taken from curve GamaOffset itself, not from the shifted index above.
    t.ToneBase = c->GammaType == 1 ? static_cast<LONG>(c->DcLevel) + lift
                                   : static_cast<LONG>(c->DcLevel) - ToneCurveBlack(c->GamaOffset);
    if (offsets == ToneOffsets::FromConfig) {
        t.OffsetR = c->ROffset;
        t.OffsetG = c->GOffset;
        t.OffsetB = c->BOffset;
    } else {
        t.OffsetR = t.OffsetG = t.OffsetB = 0;
    }
}
