// S5K4AAFX: the reset check comes first and re-arms the orientation; the orientation registers
// depend on the frame size (window start and readout direction).
#include "sensors/frame_routine.h"
#include "sensors/frame_routines.h"

namespace {

constexpr UCHAR kBus = 0x5A;
constexpr UCHAR kRegReadout = 0x03;
constexpr UCHAR kRegColumnStart = 0x07;

FilterChoice Levels(const LibConfig*, const SensorOps* ops, LONG sharpness) {
    // A divider of 3 or more turns the filter on with 38. Unlike the PO1030's tiers, divider 2
    // stays at the off setting with 40.
    return ops->ClockDivider > 2 ? KV_Levels(true, sharpness, 38) : KV_Levels(false, sharpness, 40);
}

constexpr SensorFrameTraits kTraits{
    .code = 121, .busAddress = kBus, .runsAtFullSpeed = false, .prefix = KV_PrefixPlain,
    .firstFrame = FirstFrame::PinOrient, .resetFirst = true, .resetOnLowLight = true,
    .resetOnCustom14 = true, .boardType10PinSet = true, .pinModulus = 4, .pinResidueMask = 0b101,
    .pinNeedsFlipIdle = false, .measureModulus = 4, .measureResidue = 1, .mpTest3ForcesOk = true,
    .debugWriteAfterExposure = false, .wbGate = WbGate::One, .presetClearsFirstAwb = true,
    .order = StepOrder::Standard, .levels = Levels, .hasDarkScene = true, .darkFactorLowLight = 15,
    .darkFactorOther = 12, .darkMatrixMultiplier = 4, .restGreenThreshold = 32, .usesToneBase = true,
    .brightnessConstant = 0, .colourIfChanged = false, .rawTablesAtVga = false, .remapOrientation = true,
    .orient = KV_OrientS5K4AAFX, .pipelineLevel = nullptr, .filterPasses = nullptr,
    .pipeline = KV_PipelineS5K4AA};

}  // namespace

void KV_OrientS5K4AAFX(LibHandle handle, LibBlock* block, LONG code) {
    LibContext* ctx = KV_GetContext(handle, block);
    if (!ctx) return;
    LibConfig* c = ctx->Config;
    const ULONG agc = ctx->Ops->AgcGainType;
    code &= 3;
    // Codes are inverted (0 and 3 swap, as do 1 and 2) for AGC type 6, and for board 7 with type
    // 0. This happens before the repeat check, so FlipCode holds the inverted code.
    if (agc == 6 || (c->BoardType == 7 && agc == 0)) code = 3 - code;
    // Other AGC types leave both the registers and FlipCode as they are.
    if (agc != 0 && agc != 3 && agc != 4 && agc != 6) return;
    if (code == c->FlipCode) return;
    const UCHAR base = c->SensorWidth < 1024 ? 5 : 0;
    const UCHAR r = c->SensorWidth == 640 ? 7 : 11;
    bool mirror = (code & 1) != 0;
    if (agc == 3) mirror = !mirror;
    WriteSensorRegister8(handle, kBus, kRegColumnStart, mirror ? r : static_cast<UCHAR>(r - 1));
    // Example: a 640-wide sensor with code 1 and AGC type 0 on another board mirrors, writing
    // column start 7 and readout 5 + 0xA0 = 0xA5; without mirroring it writes 6 and 0xE5.
    WriteSensorRegister8(handle, kBus, kRegReadout, static_cast<UCHAR>(base + (mirror ? 0xA0 : 0xE0)));
    c->FlipCode = code;
    // FlipSettle is set to 2 only after a write.
    SettleStore(c->FlipSettle, 2);
}

KV_DEFINE_PROCESS_FRAME(KV_ProcessFrameS5K4AAFX, kTraits)
