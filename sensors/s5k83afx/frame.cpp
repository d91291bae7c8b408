// S5K83AFX: mirror and flip in register 01 with the window start in 03 and 05; the orientation
// settles on the clock countdown. White balance runs every frame while the clock is divided.
#include "sensors/frame_routine.h"
#include "sensors/frame_routines.h"
#include "sensors/orientation.h"

namespace {

constexpr UCHAR kBus = 0x5A;
constexpr UCHAR kRegReadout = 0x01;
constexpr UCHAR kRegRowStart = 0x03;
constexpr UCHAR kRegColumnStart = 0x05;

FilterChoice Levels(const LibConfig*, const SensorOps* ops, LONG sharpness) {
    // A shutter above 1500 takes the first filter choice at 40; any other takes the second at 44.
    return ops->Shutter > 1500 ? KV_Levels(true, sharpness, 40) : KV_Levels(false, sharpness, 44);
}

// code indexes four-entry tables, so it must be 0..3. Bit 1 moves the row start from 11 to 10 and
// bit 0 the column start from 10 to 11; the readout value is 0x10 + 0x40 * code, e.g. code 2
// writes 0x90.
void WriteOrientation(LibHandle handle, LONG code) {
    constexpr UCHAR kReadout[4] = {0x10, 0x50, 0x90, 0xD0};
    constexpr UCHAR kRow[4] = {11, 11, 10, 10};
    constexpr UCHAR kColumn[4] = {10, 11, 10, 11};
    WriteSensorRegister8(handle, kBus, kRegReadout, kReadout[code]);
    WriteSensorRegister8(handle, kBus, kRegRowStart, kRow[code]);
    WriteSensorRegister8(handle, kBus, kRegColumnStart, kColumn[code]);
}

// The prefix is KV_PrefixPlain, so no rows are repaired, and the debug dump is limited to MPTest
// 1.
constexpr SensorFrameTraits kTraits{
    .code = 73, .busAddress = kBus, .runsAtFullSpeed = false, .prefix = KV_PrefixPlain,
    .firstFrame = FirstFrame::PinOrient, .resetFirst = true, .resetOnLowLight = true,
    .resetOnCustom14 = true, .boardType10PinSet = false, .pinModulus = 4, .pinResidueMask = 0b101,
    .pinNeedsFlipIdle = false, .measureModulus = 4, .measureResidue = 1, .mpTest3ForcesOk = true,
    .debugWriteAfterExposure = false, .wbGate = WbGate::PeriodLessOneOrClocked, .presetClearsFirstAwb = false,
    .order = StepOrder::Standard, .levels = Levels, .hasDarkScene = true, .darkFactorLowLight = 15,
    .darkFactorOther = 12, .darkMatrixMultiplier = 3, .restGreenThreshold = 32, .usesToneBase = true,
    .brightnessConstant = 0, .colourIfChanged = false, .rawTablesAtVga = false, .remapOrientation = false,
    .orient = KV_OrientS5K83AFX, .pipelineLevel = nullptr, .filterPasses = nullptr, .pipeline = KV_PipelineVga,
    .dumpOnlyAtMpTest1 = true};

}  // namespace

// Waits on ClockSettle, not FlipSettle.
void KV_OrientS5K83AFX(LibHandle handle, LibBlock* block, LONG code) {
    KV_OrientBy(handle, block, code, WriteOrientation, &LibConfig::ClockSettle);
}

KV_DEFINE_PROCESS_FRAME(KV_ProcessFrameS5K83AFX, kTraits)
