// OV7725: mirror and flip in register 0C (inverted sense), the window start in register 32.
#include "sensors/frame_routine.h"
#include "sensors/frame_routines.h"
#include "sensors/orientation.h"

namespace {

// Bus address for both orientation writes; the traits below reuse it as busAddress.
constexpr UCHAR kBus = 0x42;
constexpr UCHAR kRegCom3 = 0x0C;
constexpr UCHAR kRegHref = 0x32;

// Picks the filter levels from the current clock divider and shutter, with the last KV_Levels
// argument fixed at 44.
FilterChoice Levels(const LibConfig* c, const SensorOps* ops, LONG sharpness) {
    // Strong filtering when the divider is above 2, or exactly 2 with a shutter of 230 or more;
    // divider 2 with shutter 229 stays weak.
    const bool strong = ops->ClockDivider > 2 || (ops->ClockDivider == 2 && ops->Shutter >= 230);
    // Outputs 352 wide or narrower raise the sharpness by half, rounded down by integer division:
    // 5 becomes 7.
    const LONG base = c->OutWidth <= 352 ? sharpness * 3 / 2 : sharpness;
    return KV_Levels(strong, base, 44);
}

void WriteOrientation(LibHandle handle, LONG code) {
    // Indexed directly by code, so code must be 0 to 3; the two top bits count down from 0xC0 at
    // code 0 to 0x00 at code 3.
    constexpr UCHAR kCom3[4] = {0xC0, 0x80, 0x40, 0x00};
    WriteSensorRegister8(handle, kBus, kRegCom3, kCom3[code]);
    // Codes 0 and 1 write 0x41 and codes 2 and 3 write 0x01, so only bit 6 of this register
    // changes with the code.
    WriteSensorRegister8(handle, kBus, kRegHref, code < 2 ? 0x41 : 0x01);
}

constexpr SensorFrameTraits kTraits{
    .code = 76, .busAddress = kBus, .runsAtFullSpeed = false, .prefix = KV_PrefixPlain,
    .firstFrame = FirstFrame::Orient, .resetFirst = false, .resetOnLowLight = true,
    .resetOnCustom14 = false, .boardType10PinSet = false, .pinModulus = 4, .pinResidueMask = 0b1,
    .pinNeedsFlipIdle = false, .measureModulus = 4, .measureResidue = 1, .mpTest3ForcesOk = true,
    .debugWriteAfterExposure = false, .wbGate = WbGate::PeriodLessOne, .presetClearsFirstAwb = false,
    .order = StepOrder::Standard, .levels = Levels, .hasDarkScene = true, .darkFactorLowLight = 15,
    .darkFactorOther = 15, .darkMatrixMultiplier = 1, .restGreenThreshold = 32, .usesToneBase = true,
    .brightnessConstant = 0, .colourIfChanged = false, .rawTablesAtVga = true, .remapOrientation = false,
    .orient = KV_OrientOV7725, .pipelineLevel = nullptr, .filterPasses = nullptr, .pipeline = KV_PipelineVga};

}  // namespace

// Passes this file's register writer and a pointer to LibConfig::FlipSettle to the shared
// KV_OrientBy routine.
void KV_OrientOV7725(LibHandle handle, LibBlock* block, LONG code) {
    KV_OrientBy(handle, block, code, WriteOrientation, &LibConfig::FlipSettle);
}

// Generates the frame routine KV_ProcessFrameOV7725 from kTraits.
KV_DEFINE_PROCESS_FRAME(KV_ProcessFrameOV7725, kTraits)
