// SOC360: no orientation control at all (its pictures are never mirrored or flipped); measured
// on every odd frame.
#include "sensors/frame_routine.h"
#include "sensors/frame_routines.h"

namespace {

// level = sharpness*45>>7; for example, sharpness 128 gives 45. A divider above 2, or divider 2
// with the longest shutters and a gain above 254, takes the strong filter at 7/8 of the level: 39.
FilterChoice Levels(const LibConfig*, const SensorOps* ops, LONG sharpness) {
    const LONG level = (sharpness * 45) >> 7;
    const bool strong = ops->ClockDivider > 2 ||
                        (ops->ClockDivider == 2 && ops->Shutter >= 450 && ops->ExposureGain > 254);
    return strong ? FilterChoice{true, level * 7 / 8, -1} : FilterChoice{false, level, -1};
}

// Code 75 is sensor_code::SOC360. measureModulus 2 with residue 1 gives the odd frames. The
// orientation routine is null, matching remapOrientation false.
constexpr SensorFrameTraits kTraits{
    .code = 75, .busAddress = 0xB8, .runsAtFullSpeed = false, .prefix = KV_PrefixPlain,
    .firstFrame = FirstFrame::PinOnly, .resetFirst = false, .resetOnLowLight = true,
    .resetOnCustom14 = false, .boardType10PinSet = false, .pinModulus = 2, .pinResidueMask = 0b1,
    .pinNeedsFlipIdle = true, .measureModulus = 2, .measureResidue = 1, .mpTest3ForcesOk = true,
    .debugWriteAfterExposure = false, .wbGate = WbGate::PeriodLessOne, .presetClearsFirstAwb = false,
    .order = StepOrder::Standard, .levels = Levels, .hasDarkScene = true, .darkFactorLowLight = 15,
    .darkFactorOther = 12, .darkMatrixMultiplier = 1, .restGreenThreshold = 22, .usesToneBase = true,
    .brightnessConstant = 0, .colourIfChanged = false, .rawTablesAtVga = true, .remapOrientation = false,
    .orient = nullptr, .pipelineLevel = nullptr, .filterPasses = nullptr, .pipeline = KV_PipelineVga};

}  // namespace

// Defines KV_ProcessFrameSOC360 from the traits and Levels above.
KV_DEFINE_PROCESS_FRAME(KV_ProcessFrameSOC360, kTraits)
