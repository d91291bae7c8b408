#include "sensors/tone_parameters.h"

#include <array>

#include "imaging/tables/tone_curves.h"

namespace {

enum Family : int { OV7660, OV7670, OV7725, OV9650, PO1030, S5K4AAFX, S5K83AFX, S5K4B1FX04, SOC360, NoFamily, FamilyCount };

std::array<ToneParameters, FamilyCount> g_tone{};

Family FamilyOf(ULONG sensorType) {
    switch (sensorType) {
    case 67: return OV7660;
    case 74: return OV7670;
    case 76: return OV7725;
    case 112:
    case 113: return OV9650;
    case 71: return PO1030;
    case 121: return S5K4AAFX;
    case 73: return S5K83AFX;
    case 231: return S5K4B1FX04;
    case 75: return SOC360;
    default: return NoFamily;
    }
}

}  // namespace

ToneParameters& SensorToneParameters(ULONG sensorType) {
    ToneParameters& t = g_tone[FamilyOf(sensorType)];
    if (FamilyOf(sensorType) == NoFamily) t = ToneParameters{};
    return t;
}

LONG ToneCurveBlack(ULONG curve) {
    const ULONG last = kvtables::kToneCurves - 1;
    return kvtables::StoredToneCurves()[curve > last ? last : curve][0];
}
