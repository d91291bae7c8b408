// OV7670: the reference frame routine. Its orientation lives in the sensor (mirror and flip bits
// of register 1E, with register 03 moving the window start for the flipped readout).
#include "sensors/frame_routine.h"
#include "sensors/frame_routines.h"
#include "sensors/orientation.h"

namespace {

constexpr UCHAR kBus = 0x42;
constexpr UCHAR kRegMirrorFlip = 0x1E;  // MVFP
constexpr UCHAR kRegVref = 0x03;

// A clock divider of 2 or more selects the strong variant at 44; otherwise the weak one at 50 is
// used.
FilterChoice Levels(const LibConfig*, const SensorOps* ops, LONG sharpness) {
    return ops->ClockDivider >= 2 ? KV_Levels(true, sharpness, 44) : KV_Levels(false, sharpness, 50);
}

void WriteOrientation(LibHandle handle, LONG code) {
    // Bit 0 of the code adds 0x20 and bit 1 adds 0x10 on top of 0x07. Code 0 gives 0x07, the
    // set-up list's value, and code 3 gives 0x37.
    const UCHAR mvfp = static_cast<UCHAR>(0x07 | ((code & 1) ? 0x20 : 0) | ((code & 2) ? 0x10 : 0));
    WriteSensorRegister8(handle, kBus, kRegMirrorFlip, mvfp);
    // Codes 2 and 3 move the window start to 5; codes 0 and 1 keep it at 0.
    WriteSensorRegister8(handle, kBus, kRegVref, code < 2 ? 0 : 5);
}

// Code 74 matches the tone slot and SensorInit in ov7670/registers.cpp; no pipeline-level or
// pass-count hooks are given, and kRegMirrorFlip carries the orientation.
constexpr SensorFrameTraits kTraits{
    .code = 74, .busAddress = kBus, .runsAtFullSpeed = false, .prefix = KV_PrefixPlain,
    .firstFrame = FirstFrame::WritesPinOrient, .resetFirst = false, .resetOnLowLight = true,
    .resetOnCustom14 = false, .boardType10PinSet = false, .pinModulus = 4, .pinResidueMask = 0b1,
    .pinNeedsFlipIdle = true, .measureModulus = 4, .measureResidue = 1, .mpTest3ForcesOk = true,
    .debugWriteAfterExposure = false, .wbGate = WbGate::One, .presetClearsFirstAwb = false,
    .order = StepOrder::Standard, .levels = Levels, .hasDarkScene = true, .darkFactorLowLight = 15,
    .darkFactorOther = 12, .darkMatrixMultiplier = 4, .restGreenThreshold = 32, .usesToneBase = true,
    .brightnessConstant = 0, .colourIfChanged = false, .rawTablesAtVga = true, .remapOrientation = false,
    .orient = KV_OrientOV7670, .pipelineLevel = nullptr, .filterPasses = nullptr, .pipeline = KV_PipelineVga};

}  // namespace

void KV_OrientOV7670(LibHandle handle, LibBlock* block, LONG code) {
    // The config's FlipSettle member is handed to KV_OrientBy along with the register writer.
    KV_OrientBy(handle, block, code, WriteOrientation, &LibConfig::FlipSettle);
}

KV_DEFINE_PROCESS_FRAME(KV_ProcessFrameOV7670, kTraits)
