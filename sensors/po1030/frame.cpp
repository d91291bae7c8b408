// PO1030: two frame routines. At high speed the 640 x 480 routine with the late order and
// thresholds by clock divider; at full speed (BusMode 1) its own routine and pipeline from a
// 320 x 240 sensor frame. Frames two lines too long are taken as the frame the window asks for.
#include "sensors/frame_routine.h"
#include "sensors/frame_routines.h"

namespace {

// Bus address of the sensor; it is the same value as sensor_bus::PixelPlus and is also the traits'
// busAddress.
constexpr UCHAR kBus = 0xDC;
constexpr UCHAR kRegMirror = 0x1E;

// Two lines more than the 640 x 480 frame (with its prefix): the sensor sometimes runs on past the
// window's end row. The extra lines trail the frame; the frame is the one RawFrameSize names.
size_t Prefix(LibConfig* c, UCHAR*, size_t, ULONG* length) {
    // Example: with SensorWidth 640 the run-on adds 2 * 648 = 1296 bytes, so a length of
    // RawFrameSize + 2 + 1296 becomes RawFrameSize + 2. A zero RawFrameSize never matches, so no
    // trimming happens before a frame size is known.
    if (c->RawFrameSize != 0 && *length == c->RawFrameSize + 2 + 2 * (c->SensorWidth + 8)) *length = c->RawFrameSize + 2;
    *length = *length >= 2 ? *length - 2 : 0;
    return 2;
}

// The clock divider picks the tier. Below 2 the filter stays off with level sharpness * 20 / 64
// and 32; from 2 it turns on with 40; from 4 it is on with sharpness * 17 / 64 and 48. Example:
// sharpness 64 at divider 4 gives 17, halved to 8 at an output width of 352 or less.
FilterChoice Levels(const LibConfig* c, const SensorOps* ops, LONG sharpness) {
    FilterChoice f{false, (sharpness * 20) >> 6, 32};
    if (ops->ClockDivider >= 4) {
        f = {true, (sharpness * 17) >> 6, 48};
    } else if (ops->ClockDivider >= 2) {
        f = {true, (sharpness * 20) >> 6, 40};
    }
    if (c->OutWidth <= 352) f.sharpnessLevel /= 2;
    return f;
}

FilterChoice LevelsAlt(const LibConfig* c, const SensorOps* ops, LONG sharpness) {
    // Here the shutter value chooses the tier, not the divider: below 213 the filter is off with
    // 32, otherwise on with 40. The level is sharpness * 12 / 64 in both cases, so sharpness 64
    // gives 12, or 6 at output widths up to 176.
    FilterChoice f = ops->Shutter < 213 ? FilterChoice{false, 0, 32} : FilterChoice{true, 0, 40};
    f.sharpnessLevel = (sharpness * 12) >> 6;
    if (c->OutWidth <= 176) f.sharpnessLevel /= 2;
    return f;
}

// High-speed traits. Besides their levels and pipeline, they differ from kTraitsAlt in using
// modulus 4 for pins and measuring, the VGA raw tables, no debug write after exposure and no dump
// frame.
constexpr SensorFrameTraits kTraits{
    .code = 71, .busAddress = kBus, .runsAtFullSpeed = false, .prefix = Prefix,
    .firstFrame = FirstFrame::PinOrient, .resetFirst = false, .resetOnLowLight = false,
    .resetOnCustom14 = false, .boardType10PinSet = false, .pinModulus = 4, .pinResidueMask = 0b1,
    .pinNeedsFlipIdle = false, .measureModulus = 4, .measureResidue = 1, .mpTest3ForcesOk = false,
    .debugWriteAfterExposure = false, .wbGate = WbGate::PeriodLessOne, .presetClearsFirstAwb = false,
    .order = StepOrder::Late, .levels = Levels, .hasDarkScene = false, .darkFactorLowLight = 0,
    .darkFactorOther = 0, .darkMatrixMultiplier = 0, .restGreenThreshold = 0, .usesToneBase = false,
    .brightnessConstant = -58, .colourIfChanged = true, .rawTablesAtVga = true, .remapOrientation = false,
    .orient = KV_OrientPO1030, .pipelineLevel = nullptr, .filterPasses = nullptr, .pipeline = KV_PipelineVga,
    .dumpOnlyAtMpTest1 = true};

constexpr SensorFrameTraits kTraitsAlt{
    .code = 71, .busAddress = kBus, .runsAtFullSpeed = true, .prefix = Prefix,
    .firstFrame = FirstFrame::PinOrient, .resetFirst = false, .resetOnLowLight = false,
    .resetOnCustom14 = false, .boardType10PinSet = false, .pinModulus = 3, .pinResidueMask = 0b1,
    .pinNeedsFlipIdle = false, .measureModulus = 3, .measureResidue = 1, .mpTest3ForcesOk = false,
    .debugWriteAfterExposure = true, .wbGate = WbGate::PeriodLessOne, .presetClearsFirstAwb = false,
    .order = StepOrder::Late, .levels = LevelsAlt, .hasDarkScene = false, .darkFactorLowLight = 0,
    .darkFactorOther = 0, .darkMatrixMultiplier = 0, .restGreenThreshold = 0, .usesToneBase = false,
    .brightnessConstant = -58, .colourIfChanged = true, .rawTablesAtVga = false, .remapOrientation = false,
    .orient = KV_OrientPO1030, .pipelineLevel = nullptr, .filterPasses = nullptr,
    .pipeline = KV_PipelinePO1030,
    .dumpOnlyAtMpTest1 = true, .dumpFrame = 20};

}  // namespace

void KV_OrientPO1030(LibHandle handle, LibBlock* block, LONG code) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    code &= 3;
    if (code == c->FlipCode) return;
    // Only bit 0 reaches the sensor, so codes 2 and 3 write the same value as 0 and 1. FlipCode
    // still records the full two-bit code, and a repeat of it returns before any bus write.
    WriteSensorRegister8(handle, kBus, kRegMirror, (code & 1) ? 0x83 : 0x03);
    c->FlipCode = code;
}

KV_DEFINE_PROCESS_FRAME(KV_ProcessFramePO1030Alt, kTraitsAlt)

ULONGLONG KV_ProcessFramePO1030(LibHandle h, LibBlock* b, LONG brightness, LONG saturation, LONG sharpness, LONG two,
                                LONG gamma, LONG frequency, LONG preset, ULONG rawSize, UCHAR* raw, UCHAR* out,
                                LONG orientation, LONG lowLight) {
    LibContext* ctx = KV_GetContext(h, b);
    if (!ctx) return 0;
    // Bus mode 1 goes through the ops table's processFrameAlt hook; any other mode runs the
    // high-speed routine, and a missing context returns 0.
    if (ctx->Config->BusMode == 1)
        return ctx->Ops->processFrameAlt(h, b, brightness, saturation, sharpness, two, gamma, frequency, preset,
                                         rawSize, raw, out, orientation, lowLight);
    return KV_RunFrameRoutine(kTraits, h, b, brightness, saturation, sharpness, two, gamma, frequency, preset, rawSize,
                              raw, out, orientation, lowLight);
}
