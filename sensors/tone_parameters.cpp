#include "sensors/tone_parameters.h"

#include <array>

#include "imaging/tables/tone_curves.h"

namespace {

// One record per family: OV7660, PO1030, S5K83AFX, OV7670, SOC360, OV7725, OV9650, S5K4AAFX,
// S5K4B1FX04, and one for every other code.
std::array<ToneParameters, 10> g_tone{};

size_t FamilyIndex(ULONG sensorType) {
    switch (sensorType) {
        case 67: return 0;
        case 71: return 1;
        case 73: return 2;
        case 74: return 3;
        case 75: return 4;
        case 76: return 5;
        case 112:
        case 113: return 6;
        case 121: return 7;
        case 231: return 8;
        default: return 9;
    }
}

}  // namespace

ToneParameters& KV_ToneParameters(ULONG sensorType) { return g_tone[FamilyIndex(sensorType)]; }

LONG ToneCurveBlack(ULONG curve) {
    const ULONG last = kvtables::kToneCurves - 1;
    return kvtables::StoredToneCurves()[curve > last ? last : curve][0];
}

void SetSamsungTone(ToneParameters& t, const LibConfig* c, LONG lift, ToneOffsets offsets) {
    const LONG index = static_cast<LONG>(c->GamaOffset) + (c->GammaType == 1 ? 0 : 38);
    t.GammaIndex = index < 0 ? 0 : index > 50 ? 50 : index;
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
