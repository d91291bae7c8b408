// S5K4B1FX04: its 800 x 600 frames carry two unusable first lines, repaired from inside; the
// whole sensor frame is converted and scaled to every output.
#include <cstring>

#include "sensors/frame_routine.h"
#include "sensors/frame_routines.h"
#include "sensors/orientation.h"

namespace {

constexpr UCHAR kBus = 0x22;
constexpr UCHAR kRegReadout = 0x02;
constexpr UCHAR kRegColumnStart = 0x29;

// Shortens the length by 2 (to 0 if shorter) and returns 2 as the data offset. Only for widths up
// to 800, and only if the buffer holds five rows past the offset, rows 4 and 3 are copied over
// rows 0 and 1. For 800 the stride is 808, so at least 4042 bytes are needed.
size_t Prefix(LibConfig* c, UCHAR* raw, size_t capacity, ULONG* length) {
    *length = *length >= 2 ? *length - 2 : 0;
    const size_t stride = size_t{c->SensorWidth} + 8;
    if (c->SensorWidth <= 800 && capacity >= 2 + 5 * stride) {
        UCHAR* f = raw + 2;
        std::memcpy(f, f + 4 * stride, stride);
        std::memcpy(f + stride, f + 3 * stride, stride);
    }
    return 2;
}

FilterChoice Levels(const LibConfig*, const SensorOps* ops, LONG sharpness) {
    // Divider modes below 16 (the 8 mode) take the first filter choice at 44; 16 and 24 take the
    // other at 48.
    return ops->ClockDivider < 16 ? KV_Levels(true, sharpness, 44) : KV_Levels(false, sharpness, 48);
}

// Only bit 0 of code is used: an odd code writes 0x9A and column start 0x49, an even code 0x9B and
// 0x4A.
void WriteOrientation(LibHandle handle, LONG code) {
    const bool mirror = (code & 1) != 0;
    WriteSensorRegister8(handle, kBus, kRegReadout, mirror ? 0x9A : 0x9B);
    WriteSensorRegister8(handle, kBus, kRegColumnStart, mirror ? 0x49 : 0x4A);
}

constexpr SensorFrameTraits kTraits{
    .code = 231, .busAddress = kBus, .runsAtFullSpeed = false, .prefix = Prefix,
    .firstFrame = FirstFrame::PinOrient, .resetFirst = true, .resetOnLowLight = true,
    .resetOnCustom14 = true, .boardType10PinSet = true, .pinModulus = 4, .pinResidueMask = 0b101,
    .pinNeedsFlipIdle = false, .measureModulus = 4, .measureResidue = 1, .mpTest3ForcesOk = true,
    .debugWriteAfterExposure = false, .wbGate = WbGate::One, .presetClearsFirstAwb = true,
    .order = StepOrder::Standard, .levels = Levels, .hasDarkScene = true, .darkFactorLowLight = 10,
    .darkFactorOther = 8, .darkMatrixMultiplier = 4, .restGreenThreshold = 22, .usesToneBase = true,
    .brightnessConstant = 0, .colourIfChanged = false, .rawTablesAtVga = false, .remapOrientation = false,
    .orient = KV_OrientS5K4B1FX04, .pipelineLevel = nullptr, .filterPasses = nullptr,
    .pipeline = KV_PipelineS5K4B1};

}  // namespace

// Waits on FlipSettle.
void KV_OrientS5K4B1FX04(LibHandle handle, LibBlock* block, LONG code) {
    KV_OrientBy(handle, block, code, WriteOrientation, &LibConfig::FlipSettle);
}

KV_DEFINE_PROCESS_FRAME(KV_ProcessFrameS5K4B1FX04, kTraits)
