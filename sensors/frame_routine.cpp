/*
 * Runs one raw frame through the sensor-independent frame routine, with a SensorFrameTraits record
 * choosing each sensor's variations. KV_RunFrameRoutine checks the buffers, skips the sensor's
 * prefix, raises the shared frame count and bundles everything into a Frame. Every step reads and
 * writes the same context config, ops and gain record through that Frame. The steps run in this
 * order: reset and first-frame handling, diagnostic dumps, orientation, then the exposure gate; a
 * frame the gate rejects stops there. Passed frames get filter choice, dark-scene or brightness
 * refresh, colour, raw tables and white balance in one of two orders, then the defect filter and
 * the sensor's pipeline.
 */
#include "sensors/frame_routine.h"

#include <algorithm>

#include "imaging/colour_matrix.h"
#include "imaging/filters/defect_filter.h"
#include "imaging/kernels/kernel_constants.h"
#include "imaging/library.h"
#include "imaging/registry_access.h"
#include "imaging/scale/frame_layout.h"
#include "imaging/snapshot/snapshot_files.h"
#include "platform/sync.h"
#include "sensors/bridge_registers.h"
#include "sensors/sensor_ops.h"
#include "sensors/tone_parameters.h"

namespace {

// Sharpen threshold DarkScene writes at rest, and the base that its dark offset j is added to.
constexpr LONG kRestSharpenThreshold = 64;

// Built afresh for each call; the pointers are the context's own objects and Frame owns none of
// them.
struct Frame {
    const SensorFrameTraits& traits;
    FrameArgs a;
    LibContext* ctx;
    LibConfig* c;
    SensorOps* ops;
    GainRecord* gains;
};

// Read after KV_RunFrameRoutine has raised the count, so every gate below sees this frame's
// number.
LONG FrameCountNow(const Frame& f) { return f.c->FrameCount; }

// Mod that stays in 0..n-1 for the non-negative counts the routine sees.
LONG Mod(LONG v, LONG n) { return n > 0 ? ((v % n) + n) % n : 0; }

// Masks the code to 0..3 and does nothing for a sensor without an orient hook.
void Orient(Frame& f, LONG code) {
    if (f.traits.orient) f.traits.orient(f.a.handle, f.a.block, code & 3);
}

// The pin tells an upside-down mounting: the code then turns by two... as 3 - m.
LONG PinAdjusted(const Frame& f, LONG m) { return f.c->PinBit == f.c->PinRef ? 3 - m : m; }

// With the board-type-10 trait the pin is not read: PinBit is set to 0x40, the same value
// KV_SamplePin stores while the button is released.
void SamplePinFor(Frame& f) {
    if (f.traits.boardType10PinSet && f.c->BoardType == 10) {
        f.c->PinBit = 0x40;
        return;
    }
    KV_SamplePin(f.a.handle, f.a.block);
}

// Fires on a change of mains frequency and, per trait, of low-light mode or Custom14. The new
// values are stored before resetExposure, so the next frame does not fire again. Returns whether a
// reset happened.
bool ResetCheck(Frame& f) {
    bool fire = static_cast<ULONG>(f.a.frequency) != f.ops->LightFrequency;
    if (f.traits.resetOnLowLight && static_cast<ULONG>(f.a.lowLight) != f.c->LowLightMode) fire = true;
    if (f.traits.resetOnCustom14 && f.c->Custom14 != f.c->Custom14Seen) fire = true;
    if (!fire) return false;
    f.ops->LightFrequency = static_cast<ULONG>(f.a.frequency);
    if (f.traits.resetOnLowLight) f.c->LowLightMode = static_cast<ULONG>(f.a.lowLight);
    if (f.traits.resetOnCustom14) f.c->Custom14Seen = f.c->Custom14;
    f.ops->resetExposure(f.a.handle, f.a.block, f.ops, f.c, f.gains);
    if (f.traits.resetFirst) f.c->FlipCode = -1;  // the orientation is written again
    return true;
}

// Runs only when the frame count reads 0 after the increment; the white-balance preset is applied
// before any sensor-specific first-frame work.
void FirstFrameStep(Frame& f) {
    KV_SetRawFrameSize(f.a.handle, f.a.block, 0);
    f.gains->setWhiteBalancePreset(f.a.handle, f.a.block, f.ops, f.gains, static_cast<ULONG>(f.a.preset));
    switch (f.traits.firstFrame) {
        case FirstFrame::WritesPinOrient: {
            // The OV7670's own first-frame registers.
            constexpr struct {
                UCHAR reg, value;
            } kWrites[] = {{0x17, 0x11}, {0x18, 0x61}, {0x32, 0xBF}, {0x19, 0x03}, {0x1A, 0x7B}, {0x03, 0x00}};
            // Written in table order over the sensor's bus address before the pin is sampled.
            for (const auto& w : kWrites) WriteSensorRegister8(f.a.handle, f.traits.busAddress, w.reg, w.value);
            SamplePinFor(f);
            Orient(f, PinAdjusted(f, f.a.orientation));
            break;
        }
        case FirstFrame::Orient:
            Orient(f, f.a.orientation);
            break;
        case FirstFrame::PinOrient:
            SamplePinFor(f);
            Orient(f, PinAdjusted(f, f.a.orientation));
            break;
        case FirstFrame::PinOnly:
            SamplePinFor(f);
            break;
    }
}

// Step 6: the pin at its gate, then the orientation routine on every frame; m follows FlipCode.
LONG OrientationStep(Frame& f) {
    const LONG fc = FrameCountNow(f);
    // Bit (count mod pinModulus) of pinResidueMask gates the sample; for example modulus 4 with
    // mask 0b0101 samples on counts 0, 2, 4, and so on.
    const bool residue = (f.traits.pinResidueMask >> Mod(fc, f.traits.pinModulus)) & 1u;
    if (residue && (!f.traits.pinNeedsFlipIdle || SettleLoad(f.c->FlipSettle) == -1)) SamplePinFor(f);
    LONG m = f.a.orientation;
    if (f.traits.orient) {
        Orient(f, PinAdjusted(f, m));
    }
    // Returns FlipCode's low byte, so a FlipCode of -1 comes back as 255.
    return static_cast<LONG>(static_cast<UCHAR>(f.c->FlipCode));
}

// Steps 7 and 8. Returns the gate result ok.
bool ExposureStep(Frame& f) {
    // Only a frame this reports as a statistics frame (ok == 1) is measured or passed on.
    LONG ok = f.ops->isStatisticsFrame(f.a.handle, f.a.block, f.c, f.a.length, 0, 0);
    if (f.traits.mpTest3ForcesOk && f.c->MPTest == 3) ok = 1;
    // Measurement happens on at most one residue of measureModulus; all other frames only apply
    // pending exposure.
    if (Mod(FrameCountNow(f), f.traits.measureModulus) == f.traits.measureResidue && ok == 1) {
        f.ops->measureExposure(f.a.handle, f.a.block, f.gains, f.a.raw);
        // The weights 306 + 601 + 117 sum to 1024; the shift removes those 10 bits and 8 more.
        // Means of 100 with all three gains at 256 give 100 * 256 * 1024 >> 18 = 100.
        const LONG y = (f.gains->AeMeanG * static_cast<LONG>(f.gains->WbGainG) * 601 +
                        f.gains->AeMeanR * static_cast<LONG>(f.gains->WbGainR) * 306 +
                        f.gains->AeMeanB * static_cast<LONG>(f.gains->WbGainB) * 117) >>
                       18;
        // Positive when the scene is brighter than the target.
        f.c->LumaError = y - f.ops->getExposureTarget(f.a.handle, f.a.block, f.a.brightness);
        if (f.ops->AutoExposure == 1)
            f.ops->stepExposure(f.a.handle, f.a.block, f.ops, f.gains, f.c->LumaError);
        else
            f.ops->holdExposure(f.a.handle, f.a.block, f.ops);
        if (f.traits.debugWriteAfterExposure) f.ops->debugRegisterWrite(f.a.handle, f.a.block);
        return true;
    }
    f.ops->applyPendingExposure(f.a.handle, f.a.block, f.ops);
    return ok == 1;
}

// With tone base, brightness 50 and extra j give ToneBase + j.
LONG BrightnessTarget(const Frame& f, LONG extra) {
    if (!f.traits.usesToneBase) return f.a.brightness + f.traits.brightnessConstant;
    return KV_ToneParameters(f.c->SensorType).ToneBase + extra + f.a.brightness - 50;
}

// The brightness and gamma refresh of the bright branch (and of the sensors without dark scene).
void BrightnessRefresh(Frame& f) {
    // Tables are rebuilt only when target or gamma changed, not on every frame.
    const LONG target = BrightnessTarget(f, 0);
    if (f.c->BrightOffset != target || f.c->Gamma != static_cast<ULONG>(f.a.gamma)) {
        f.c->Gamma = static_cast<ULONG>(f.a.gamma);
        f.c->BrightOffset = target;
        f.ops->updateColorTables(f.a.handle, f.a.block, f.c, f.gains);
    }
}

// Step 10: the dark-scene adaptation; returns the sharpness level after it.
LONG DarkScene(Frame& f, LONG level) {
    const LONG rest = f.traits.restGreenThreshold;
    const LONG low = f.ops->LowLightIndex, index = f.ops->ExposureIndex, count = f.ops->ExposureCount;
    // Rest state below the low-light index; count <= low also keeps the division below from
    // dividing by zero or a negative span.
    if (index < low || count <= low) {
        KV_SetSharpenThresholds(f.a.handle, f.a.block, kRestSharpenThreshold, kRestSharpenThreshold);
        KV_SetDemosaicThresholds(f.a.handle, f.a.block, rest, rest);
        BrightnessRefresh(f);
        f.ops->setSceneColorMatrix(f.a.handle, f.a.block, 0);
        return level;
    }
    const LONG factor = f.c->LowLightMode == 1 ? f.traits.darkFactorLowLight : f.traits.darkFactorOther;
    // For example low 10, count 30, index 20 and factor 8 give j = 10 * 8 / 20 = 4, which lowers
    // the sharpness level by 4 and raises both thresholds by 4.
    const LONG j = (index - low) * factor / (count - low);
    level = std::max<LONG>(level - j, 0);
    KV_SetSharpenThresholds(f.a.handle, f.a.block, kRestSharpenThreshold, kRestSharpenThreshold + j);
    KV_SetDemosaicThresholds(f.a.handle, f.a.block, rest, rest + j);
    // Unlike BrightnessRefresh, the tables are rebuilt on every dark frame.
    f.c->BrightOffset = BrightnessTarget(f, j);
    f.ops->updateColorTables(f.a.handle, f.a.block, f.c, f.gains);
    f.ops->setSceneColorMatrix(f.a.handle, f.a.block, f.traits.darkMatrixMultiplier * j);
    return level;
}

// A preset change reapplies the preset, rebuilds the colour tables and returns, so no auto white
// balance runs on that frame.
void WhiteBalance(Frame& f) {
    if (static_cast<ULONG>(f.a.preset) != f.gains->WbPreset) {
        if (f.traits.presetClearsFirstAwb) KV_WriteStatus(f.a.handle, f.a.block, 0, L"FirstAWB");
        f.gains->setWhiteBalancePreset(f.a.handle, f.a.block, f.ops, f.gains, static_cast<ULONG>(f.a.preset));
        f.c->Gamma = static_cast<ULONG>(f.a.gamma);
        f.c->BrightOffset = BrightnessTarget(f, 0);
        f.ops->updateColorTables(f.a.handle, f.a.block, f.c, f.gains);
        return;
    }
    // A period of 0 makes Mod return 0, so neither modular gate ever fires; only a nonzero clock
    // divider can still run the step.
    const LONG period = static_cast<LONG>(f.gains->AwbPeriod);
    const LONG fc = FrameCountNow(f);
    bool run = false;
    switch (f.traits.wbGate) {
        case WbGate::One: run = Mod(fc, period) == 1; break;
        case WbGate::PeriodLessOne: run = Mod(fc, period) == period - 1; break;
        case WbGate::PeriodLessOneOrClocked:
            run = f.ops->ClockDivider != 0 || Mod(fc, period) == period - 1;
            break;
    }
    // Measurement and step run only while WbAuto is 1.
    if (run && f.c->WbAuto == 1) {
        f.ops->measureWhiteBalance(f.a.handle, f.a.block, f.gains, f.a.raw);
        f.ops->stepWhiteBalance(f.a.handle, f.a.block, f.c, f.ops, f.gains);
    }
}

void SelectColour(Frame& f, LONG sat, LONG level) {
    if (f.traits.colourIfChanged)
        KV_SelectColourIfChanged(f.a.handle, f.a.block, sat, level);
    else
        KV_SelectColour(f.a.handle, f.a.block, sat, level);
}

// The filter chosen here is what DefectFilter and later RawDumps use. A negative greenThreshold
// leaves the demosaic thresholds alone. In the standard order DarkScene runs afterwards and
// overwrites them.
FilterChoice ChooseFilter(Frame& f) {
    const FilterChoice choice = f.traits.levels(f.c, f.ops, f.a.sharpness);
    f.ops->filterFrame = choice.strong ? KV_StrongDefectFilter() : KV_MildDefectFilter();
    if (choice.greenThreshold >= 0) KV_SetDemosaicThresholds(f.a.handle, f.a.block, choice.greenThreshold, choice.greenThreshold);
    return choice;
}

// With rawTablesAtVga the tables cover a fixed 640x480 whatever the sensor size.
void RawTables(Frame& f) {
    const bool vga = f.traits.rawTablesAtVga;
    const ULONG w = vga ? 640 : f.c->SensorWidth, h = vga ? 480 : f.c->SensorHeight;
    // The tables run over the whole frame with its margins: never past the buffer.
    if (kvframe::RawBytes(w, h) > f.a.rawCapacity) return;
    f.ops->applyColorTables(f.a.handle, f.a.block, f.a.raw, w, h);
}

// One pass unless the traits supply a pass count.
void DefectFilter(Frame& f) {
    if (kvframe::RawBytes(f.c->SensorWidth, f.c->SensorHeight) > f.a.rawCapacity) return;
    const int passes = f.traits.filterPasses ? f.traits.filterPasses(f.c) : 1;
    for (int i = 0; i < passes; ++i) f.ops->filterFrame(f.a.handle, f.a.block, f.a.raw, f.c->SensorWidth, f.c->SensorHeight);
}

// The diagnostic dumps: the raw frame, then the same frame through the defect filter in force.
void RawDumps(Frame& f) {
    // Runs before this frame's ChooseFilter, so filterFrame is whatever an earlier frame left. The
    // dumped frame is filtered in place and the routine carries on with that filtered data.
    if (FrameCountNow(f) != f.traits.dumpFrame) return;
    if (f.traits.dumpOnlyAtMpTest1 ? f.c->MPTest != 1 : f.c->MPTest < 1) return;
    const size_t size = kvframe::RawBytes(f.c->SensorWidth, f.c->SensorHeight);
    if (size > f.a.rawCapacity) return;
    (void)KV_DumpRaw(f.a.raw, static_cast<ULONG>(size));
    f.ops->filterFrame(f.a.handle, f.a.block, f.a.raw, f.c->SensorWidth, f.c->SensorHeight);
    (void)KV_DumpRawCorrected(f.a.raw, static_cast<ULONG>(size));
}

}  // namespace

OpRawInPlace KV_MildDefectFilter() { return KV_FilterMild; }
OpRawInPlace KV_StrongDefectFilter() { return KV_FilterStrong; }

// Skips a two-byte prefix and shortens the length to match, clamping at 0: a length of 1 becomes
// 0.
size_t KV_PrefixPlain(LibConfig*, UCHAR*, size_t, ULONG* length) {
    *length = *length >= 2 ? *length - 2 : 0;
    return 2;
}

// Four bytes less than the raw buffer for the image size; a missing context or config gives 0,
// which rejects every frame.
size_t KV_RawBufferCapacity(LibContext* context) {
    if (!context || !context->Config) return 0;
    const bool large = libsize::LargeSet(context->Config->ImageSize);
    return (large ? libsize::RawFrameBufferLarge : libsize::RawFrameBufferSmall) - 4;
}

// On a failed register read PinBit keeps its previous value.
void KV_SamplePin(LibHandle handle, LibBlock* block) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    UCHAR v = 0;
    constexpr UCHAR kButtonPin = 0x40;  // pin 6: 1 while the snapshot button is released
    if (NT_SUCCESS(ReadBridgeRegister(handle, bridge_reg::PinLevel, &v))) c->PinBit = v & kButtonPin;
}

// Scales by 103/1024 and caps at 10: saturation 50 gives 5150 / 1024 = 5, and anything above 109
// gives 10. Negative input gives 0.
LONG KV_SaturationLevel(LONG saturation) {
    const int64_t product = int64_t{saturation} * 103;
    if (product > 11263) return 10;
    return std::max<LONG>(static_cast<LONG>(product / 1024), 0);
}

ULONGLONG KV_RunFrameRoutine(const SensorFrameTraits& traits, LibHandle handle, LibBlock* block, LONG brightness,
                             LONG saturation, LONG sharpness, LONG two, LONG gamma, LONG frequency, LONG preset,
                             ULONG rawSize, UCHAR* raw, UCHAR* out, LONG orientation, LONG lowLight) {
    LibContext* ctx = KV_GetContext(handle, block);
    // A return of 0 means no output frame; 1 means the pipeline produced one.
    if (!ctx || !raw || !out) return 0;
    LibConfig* c = ctx->Config;
    if (c->BusMode == 1 && !traits.runsAtFullSpeed) return 0;  // a full-speed bus delivers no frame of this sensor

    size_t capacity = KV_RawBufferCapacity(ctx);
    if (rawSize > capacity) return 0;
    ULONG length = rawSize;
    // The prefix handler may shorten length; an advance beyond the capacity rejects the frame
    // before raw is moved.
    const size_t advance = traits.prefix(c, raw, capacity, &length);
    if (advance > capacity) return 0;
    raw += advance;
    capacity -= advance;

    Frame f{traits,
            FrameArgs{handle, block, brightness, saturation, sharpness, two, gamma, frequency, preset, length, raw,
                      capacity, out, orientation & 3, lowLight},
            ctx, c, ctx->Ops, ctx->Gains};

    // Release store because other threads read the count; every later step uses the new value.
    WriteLongRelease(&c->FrameCount, c->FrameCount + 1);  // read by other threads
    // resetFirst decides whether the reset check comes before or after the first-frame step and
    // the dumps.
    if (traits.resetFirst) ResetCheck(f);
    if (c->FrameCount == 0) FirstFrameStep(f);
    RawDumps(f);
    if (!traits.resetFirst) ResetCheck(f);

    LONG m = OrientationStep(f);
    const bool ok = ExposureStep(f);
    if (!ok) return 0;

    const LONG sat = KV_SaturationLevel(saturation);
    LONG level = 0;
    if (traits.order == StepOrder::Standard) {
        level = ChooseFilter(f).sharpnessLevel;
        if (traits.hasDarkScene) {
            level = DarkScene(f, level);
        } else {
            BrightnessRefresh(f);
        }
        SelectColour(f, sat, level);
        RawTables(f);
        WhiteBalance(f);
    } else {
        BrightnessRefresh(f);
        RawTables(f);
        WhiteBalance(f);
        level = ChooseFilter(f).sharpnessLevel;
        SelectColour(f, sat, level);
    }
    DefectFilter(f);
    // Sensors with the remap trait turn the orientation by two when the AGC gain type is 4.
    if (traits.remapOrientation && ctx->Ops->AgcGainType == 4) m = (m + 2) & 3;
    if (traits.pipelineLevel) level = traits.pipelineLevel(c, level);
    // The pipeline gets the raw data as far as the remaining capacity, and an output span sized
    // from the configured output format and dimensions.
    const int produced = traits.pipeline(handle, block, sat, level, std::span<UCHAR>(raw, capacity),
                                       std::span<UCHAR>(out, KV_OutputFrameBytes(c->OutFormat, c->OutWidth, c->OutHeight)),
                                       m);
    return produced == 1 ? 1 : 0;
}
