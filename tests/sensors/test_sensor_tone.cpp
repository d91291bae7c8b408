// Tone parameters that the sensor initialisation leaves for the exposure and colour code.
#include <gtest/gtest.h>

#include "imaging/library.h"
#include "imaging/tables/tone_curves.h"
#include "sensors/tone_parameters.h"
#include "support/lib_fake_device.h"

using testsupport::LibBench;

namespace {

struct ToneCase {
    const char* name;
    ULONG registryCode;
    ULONG sensorType;
    ULONG gamaOffset;
    ULONG gammaType;
    LONG gammaIndex;
    LONG toneBaseOverDc;  // ToneBase - DC_Level, or when curveBlack: plus entry 0 of the curve
    bool curveBlack;
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }

class SensorTone : public ::testing::TestWithParam<ToneCase> {};

TEST_P(SensorTone, InitialisationLeavesTheSensorsToneParameters) {
    const ToneCase k = GetParam();
    LibBench bench;
    LibBench::SetParam("SensorType", k.registryCode);
    LibBench::SetParam("Gama_Offset", k.gamaOffset);
    LibBench::SetParam("GammaType", k.gammaType);
    LibBench::SetParam("DC_Level", 20);
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    ASSERT_EQ(KV_DspInit(bench.handle(), &bench.block), 1);
    ASSERT_EQ(bench.config()->SensorType, k.sensorType);
    const ToneParameters& t = KV_ToneParameters(k.sensorType);
    EXPECT_EQ(t.GammaIndex, k.gammaIndex);
    LONG expected = 20 + k.toneBaseOverDc;
    if (k.curveBlack) {
        const ULONG curve = k.gamaOffset < kvtables::kToneCurves ? k.gamaOffset : kvtables::kToneCurves - 1;
        expected -= kvtables::StoredToneCurves()[curve][0];
    }
    EXPECT_EQ(t.ToneBase, expected);
}

// The DSP start-up runs with output format 0 (RGB).
const ToneCase kTones[] = {
    {"S5K4AAFXIndexLimited", 36, 121, 20, 0, 50, 0, true},
    {"S5K4AAFXGammaType1", 36, 121, 20, 1, 20, 4, false},
    {"OV9650CurveBlack", 9, 112, 12, 0, 50, 2, true},
    // A GamaOffset beyond the curve bank takes its black level from the last curve.
    {"OV9650OffsetPastTheBank", 9, 112, 300, 0, 338, 2, true},
    {"S5K4B1FX04PastTheBank", 51, 231, 90, 0, 50, 0, true},
    {"OV7670Rgb", 46, 74, 3, 0, 51, -12, false},
    {"OV7660Rgb", 12, 67, 3, 1, 3, -4, false},
    {"OV7725", 55, 76, 7, 0, 7, 8, false},
};

INSTANTIATE_TEST_SUITE_P(Sensors, SensorTone, ::testing::ValuesIn(kTones),
                         [](const ::testing::TestParamInfo<ToneCase>& info) { return std::string(info.param.name); });

}  // namespace
