// OV9650: the frame borders are repaired before anything else (the sensor's first and last lines
// and outer columns carry no picture); measured on frames 3, 7, 11 ...; flipped in the library.
#include <cstring>

#include "sensors/frame_routine.h"
#include "sensors/frame_routines.h"
#include "sensors/orientation.h"

namespace {

constexpr UCHAR kBus = 0x60;

void CopyLine(UCHAR* raw, size_t stride, size_t to, size_t from) {
    std::memcpy(raw + to * stride, raw + from * stride, stride);
}

// The borders by the frame's own geometry, SensorWidth + 8 by SensorHeight + 4: the two outer
// lines at each end mirrored from inside, and the four outer samples at each end of every line.
size_t Prefix(LibConfig* c, UCHAR* raw, size_t capacity, ULONG* length) {
    *length = *length >= 2 ? *length - 2 : 0;
    UCHAR* f = raw + 2;
    const size_t stride = size_t{c->SensorWidth} + 8, lines = size_t{c->SensorHeight} + 4;
    if (capacity < 2 || (capacity - 2) < stride * lines || lines < 10 || stride < 16) return 2;
    if (c->SensorWidth < 1280) {
        CopyLine(f, stride, 1, 3);
        CopyLine(f, stride, 0, 4);
        CopyLine(f, stride, lines - 2, lines - 4);
        CopyLine(f, stride, lines - 1, lines - 5);
        for (size_t y = 0; y < lines; ++y) {
            UCHAR* line = f + y * stride;
            for (size_t k = 0; k < 4; ++k) {
                line[3 - k] = line[5 + k];
                line[stride - 4 + k] = line[stride - 6 - k];
            }
        }
    } else if (c->SensorHeight == 1024) {
        CopyLine(f, stride, 1027, 1025);
    }
    return 2;
}

FilterChoice Levels(const LibConfig*, const SensorOps* ops, LONG sharpness) {
    return ops->ClockDivider > 2 ? KV_Levels(true, sharpness, 38) : KV_Levels(false, sharpness, 40);
}

constexpr SensorFrameTraits kTraits{
    .code = 112, .busAddress = kBus, .runsAtFullSpeed = false, .prefix = Prefix,
    .firstFrame = FirstFrame::PinOrient, .resetFirst = false, .resetOnLowLight = true,
    .resetOnCustom14 = true, .boardType10PinSet = false, .pinModulus = 4, .pinResidueMask = 0b101,
    .pinNeedsFlipIdle = false, .measureModulus = 4, .measureResidue = 3, .mpTest3ForcesOk = true,
    .debugWriteAfterExposure = false, .wbGate = WbGate::One, .presetClearsFirstAwb = true,
    .order = StepOrder::Standard, .levels = Levels, .hasDarkScene = true, .darkFactorLowLight = 15,
    .darkFactorOther = 12, .darkMatrixMultiplier = 4, .restGreenThreshold = 32, .usesToneBase = true,
    .brightnessConstant = 0, .colourIfChanged = true, .rawTablesAtVga = false, .remapOrientation = true,
    .orient = KV_OrientOV9650, .pipelineLevel = nullptr, .filterPasses = nullptr,
    .pipeline = KV_PipelineOV9650,
    .dumpOnlyAtMpTest1 = true};

}  // namespace

void KV_OrientOV9650(LibHandle handle, LibBlock* block, LONG code) {
    KV_OrientOmniMirror(handle, block, code, kBus, 0x00, 0x20, 1);
}

KV_DEFINE_PROCESS_FRAME(KV_ProcessFrameOV9650, kTraits)
