// OV7660: no dark-scene adaptation and the late order (raw tables and white balance before the
// filter choice); over-long 506-line frames are cut to 484 lines; the picture is flipped in the
// library, mirrored by the sensor.
#include "sensors/frame_routine.h"
#include "sensors/frame_routines.h"
#include "sensors/orientation.h"

namespace {

constexpr UCHAR kBus = 0x42;
// 648 x 506 = 327888 bytes, the only payload length Prefix treats as over-long.
constexpr ULONG kLongFrame = 327888;     // 648 x 506
constexpr ULONG kFrame = 313632;         // 648 x 484
// 2 + 7 x 648 = 4538, so the kept 484 lines start at line eight and the last 15 of the 506 fall
// past the reported length.
constexpr size_t kLongFrameSkip = 4538;  // the prefix and seven lines

// Takes the 2 leading bytes off *length, stopping at 0, and returns how many bytes to skip. A
// length of 327890 becomes 327888, matches kLongFrame, and is reported as 313632 with 4538
// skipped; any other length just loses 2 and skips 2.
size_t Prefix(LibConfig*, UCHAR*, size_t, ULONG* length) {
    *length = *length >= 2 ? *length - 2 : 0;
    if (*length == kLongFrame) {
        *length = kFrame;
        return kLongFrameSkip;
    }
    return 2;
}

// Scales sharpness by 50/128 for lens types 5 and 40, else by 45/128, then cuts it by 6/8 at clock
// divider 2 or more, or by 7/8 for lens 40 alone; either cut sets strong. Sharpness 128, lens 5,
// divider 2 and width 320 give 50, then 37, then 27.
FilterChoice Levels(const LibConfig* c, const SensorOps* ops, LONG sharpness) {
    LONG level = (sharpness * ((c->LensType == 5 || c->LensType == 40) ? 50 : 45)) >> 7;
    bool strong = false;
    if (ops->ClockDivider >= 2) {
        level = level * 6 / 8;
        strong = true;
    } else if (c->LensType == 40) {
        level = level * 7 / 8;
        strong = true;
    }
    if (c->OutWidth <= 352) level = level * 3 / 4;
    return {strong, level, -1};
}

// 20 becomes 80 at 648 wide and 40 at 320.
LONG PipelineLevel(const LibConfig* c, LONG level) { return c->OutWidth >= 640 ? level * 4 : level * 2; }
int FilterPasses(const LibConfig* c) { return c->LensType == 40 ? 2 : 1; }

// Code 67 is also the tone slot and SensorInit code in registers.cpp; the dark factors stay 0
// because hasDarkScene is false.
constexpr SensorFrameTraits kTraits{
    .code = 67, .busAddress = kBus, .runsAtFullSpeed = false, .prefix = Prefix,
    .firstFrame = FirstFrame::Orient, .resetFirst = false, .resetOnLowLight = true,
    .resetOnCustom14 = false, .boardType10PinSet = false, .pinModulus = 4, .pinResidueMask = 0b1,
    .pinNeedsFlipIdle = false, .measureModulus = 4, .measureResidue = 1, .mpTest3ForcesOk = true,
    .debugWriteAfterExposure = false, .wbGate = WbGate::PeriodLessOne, .presetClearsFirstAwb = false,
    .order = StepOrder::Late, .levels = Levels, .hasDarkScene = false, .darkFactorLowLight = 0,
    .darkFactorOther = 0, .darkMatrixMultiplier = 0, .restGreenThreshold = 0, .usesToneBase = true,
    .brightnessConstant = 0, .colourIfChanged = true, .rawTablesAtVga = true, .remapOrientation = true,
    .orient = KV_OrientOV7660, .pipelineLevel = PipelineLevel, .filterPasses = FilterPasses,
    .pipeline = KV_PipelineOV7660,
    .dumpOnlyAtMpTest1 = true};

}  // namespace

void KV_OrientOV7660(LibHandle handle, LibBlock* block, LONG code) {
    KV_OrientOmniMirror(handle, block, code, kBus, 0x01, 0x21, 1);
}

KV_DEFINE_PROCESS_FRAME(KV_ProcessFrameOV7660, kTraits)
