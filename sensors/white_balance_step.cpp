#include "sensors/white_balance_step.h"

#include "imaging/registry_access.h"
#include "imaging/tables/raw_luts.h"
#include "sensors/tone_parameters.h"

namespace {

constexpr ULONG kGainLow = 8;
constexpr ULONG kGainHigh = 1023;

// A saved gain is outside input (the registry is shared by every sensor and any tool): it is
// limited like a stepped gain, read as a signed value so that a negative one ends at the floor.
ULONG LimitGain(ULONG raw) {
    const LONG v = static_cast<LONG>(raw);
    if (v < static_cast<LONG>(kGainLow)) return kGainLow;
    if (v > static_cast<LONG>(kGainHigh)) return kGainHigh;
    return static_cast<ULONG>(v);
}

// Whether all three saved gains are in the registry. FirstAWB is written when a preset is first
// loaded, the gains only at the next stop: a camera unplugged before any stop leaves FirstAWB
// set and nothing saved, and reading the missing gains as 128 would halve red and blue.
bool SavedGainsPresent(LibHandle handle, LibBlock* block) {
    constexpr ULONG kMissing = 0xFFFFFFFF;
    for (const char* name : {"RHue", "GHue", "BHue"}) {
        ULONG v = kMissing;
        KV_ReadSetting(handle, block, name, &v);
        if (v == kMissing) return false;
    }
    return true;
}

void Load(GainRecord* gains, const WbGains& g) {
    gains->WbGainR = g.r;
    gains->WbGainG = g.g;
    gains->WbGainB = g.b;
}

}  // namespace

void SaveWhiteBalance(LibHandle handle, LibBlock* block, SensorOps* /*ops*/, GainRecord* gains) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c || !gains || c->HueSave == 0) return;
    KV_WriteStatus(handle, block, gains->WbGainR, L"RHue");
    KV_WriteStatus(handle, block, gains->WbGainG, L"GHue");
    KV_WriteStatus(handle, block, gains->WbGainB, L"BHue");
}

void LoadWhiteBalance(LibHandle handle, LibBlock* block, GainRecord* gains) {
    if (!KV_GetContext(handle, block) || !gains) return;
    ULONG r = 128, g = 128, b = 128;
    KV_ReadSetting(handle, block, "RHue", &r);
    KV_ReadSetting(handle, block, "GHue", &g);
    KV_ReadSetting(handle, block, "BHue", &b);
    gains->WbGainR = LimitGain(r);
    gains->WbGainG = LimitGain(g);
    gains->WbGainB = LimitGain(b);
}

void LoadWhiteBalancePreset(LibHandle handle, LibBlock* block, GainRecord* gains, const WbPresetTable& presets,
                            ULONG code) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c || !gains) return;
    gains->WbPreset = code;
    if (presets.saved) {
        ULONG first = 0;
        KV_ReadSetting(handle, block, "FirstAWB", &first);
        c->HueSave = first;
        if (first != 0 && SavedGainsPresent(handle, block)) {
            LoadWhiteBalance(handle, block, gains);
            return;
        }
    }
    if (code < presets.codes.size()) Load(gains, presets.codes[code]);
    else if (!presets.otherKeepsGains) Load(gains, presets.codes[0]);
    if (presets.saved) {
        c->HueSave = 1;
        KV_WriteStatus(handle, block, 1, L"FirstAWB");
    }
}

int StepWhiteBalanceWith(LibHandle handle, LibBlock* block, LibConfig* config, GainRecord* gains, LONG gammaIndex,
                         LONG offsetR, LONG offsetG, LONG offsetB) {
    return KV_AwbStepLuts(handle, block, config, gains, gammaIndex, offsetR, offsetG, offsetB);
}

void UpdateSensorColorTables(LibHandle handle, LibBlock* block, LibConfig* config, GainRecord* gains) {
    LibConfig* c = config ? config : KV_GetConfig(handle, block);
    if (!c) return;
    const SensorTone t = SensorToneOf(c->SensorType);
    KV_BuildRawLuts(handle, block, c, gains, t.offsetR, t.offsetG, t.offsetB, t.gammaIndex);
}

SensorTone SensorToneOf(ULONG sensorType) {
    const ToneParameters& t = KV_ToneParameters(sensorType);
    return {t.ToneBase, t.GammaIndex, t.OffsetR, t.OffsetG, t.OffsetB};
}

void StepSensorWhiteBalance(LibHandle handle, LibBlock* block, LibConfig* config, SensorOps*, GainRecord* gains) {
    if (!config) return;
    const SensorTone t = SensorToneOf(config->SensorType);
    StepWhiteBalanceWith(handle, block, config, gains, t.gammaIndex, t.offsetR, t.offsetG, t.offsetB);
}
