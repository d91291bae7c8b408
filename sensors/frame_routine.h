// The per-sensor frame routine: one skeleton that every sensor's processFrame runs, in the fixed
// order of frame bookkeeping, first-frame set-up, reaction to changed settings, orientation,
// exposure, filter and levels, dark-scene adaptation, colour selection, raw tables, white
// balance, defect filter and pipeline. What differs between sensors is the data record below
// (gates, factors, the order variant) and a few routines (prefix, levels, orientation).
#pragma once
#include <atomic>
#include <span>

#include "imaging/context.h"
#include "imaging/pipelines/pipeline.h"

// The arguments of processFrame, in a record so that the steps can pass them on.
struct FrameArgs {
    LibHandle handle;
    LibBlock* block;
    LONG brightness, saturation, sharpness, two, gamma;
    LONG frequency;  // custom setting 1
    LONG preset;     // custom setting 0
    ULONG length;    // raw length in bytes, after the prefix is removed
    UCHAR* raw;      // raw samples, after the prefix
    size_t rawCapacity;  // bytes the raw buffer holds from `raw` on
    UCHAR* out;
    LONG orientation;  // m, 0..3
    LONG lowLight;     // custom setting 7
};

// What the filter-and-levels step decided.
struct FilterChoice {
    bool strong;
    LONG sharpnessLevel;
    LONG greenThreshold;  // T_g for both copies; < 0: leave T_g alone (the dark-scene step sets it)
};

enum class FirstFrame : UCHAR {
    WritesPinOrient,  // OV7670: its register writes, the pin, the orientation routine
    Orient,           // the orientation routine with m, no pin
    PinOrient,        // the pin, then the orientation routine
    PinOnly,          // the pin; no orientation routine (the sensor has none)
};

enum class StepOrder : UCHAR {
    Standard,  // filter and levels, dark scene, colour, raw tables, white balance, defect filter
    Late,      // brightness refresh, raw tables, white balance, then filter and levels, colour
};

enum class WbGate : UCHAR {
    One,               // FrameCount mod AwbPeriod = 1
    PeriodLessOne,     // FrameCount mod AwbPeriod = AwbPeriod - 1
    PeriodLessOneOrClocked,  // as PeriodLessOne while ClockDivider is 0, every frame otherwise
};

struct SensorFrameTraits {
    ULONG code;
    UCHAR busAddress;
    bool runsAtFullSpeed;    // the PO1030's full-speed routine; every other routine drops such frames
    // Frame bookkeeping: the prefix step (advance raw, correct the length, repair borders).
    // Returns the number of bytes raw was advanced by.
    size_t (*prefix)(LibConfig* config, UCHAR* raw, size_t capacity, ULONG* length);
    FirstFrame firstFrame;
    bool resetFirst;         // the reset check runs before the first-frame step, and re-arms FlipCode
    bool resetOnLowLight;
    bool resetOnCustom14;
    bool boardType10PinSet;  // BoardType 10: the pin is not read and counts as set
    // Pin sampled when FrameCount mod pinModulus is one of pinResidues (bit mask of residues).
    LONG pinModulus;
    ULONG pinResidueMask;
    bool pinNeedsFlipIdle;
    LONG measureModulus;
    LONG measureResidue;
    bool mpTest3ForcesOk;
    bool debugWriteAfterExposure;  // debugRegisterWrite after each exposure step or hold
    WbGate wbGate;
    bool presetClearsFirstAwb;
    StepOrder order;
    // Filter and levels (the sharpness and the config as the step finds them).
    FilterChoice (*levels)(const LibConfig* config, const SensorOps* ops, LONG sharpness);
    // Dark scene: factors for low-light mode 1 and others, the colour-matrix multiplier of J and
    // T_g at rest; hasDarkScene false: only the brightness refresh runs.
    bool hasDarkScene;
    LONG darkFactorLowLight, darkFactorOther, darkMatrixMultiplier, restGreenThreshold;
    // The brightness offset is ToneBase + brightness - 50, or brightness + brightnessConstant
    // when the sensor has no ToneBase (PO1030: -58).
    bool usesToneBase;
    LONG brightnessConstant;
    bool colourIfChanged;    // KV_SelectColourIfChanged instead of KV_SelectColour
    bool rawTablesAtVga;     // applyColorTables over 640 x 480 instead of the sensor frame
    bool remapOrientation;   // AgcGainType 4 turns m by two before the pipeline
    void (*orient)(LibHandle, LibBlock*, LONG code);  // null: no orientation routine
    // The late-order sensors' last words on the level handed to the pipeline, and how often the
    // defect filter runs.
    LONG (*pipelineLevel)(const LibConfig* config, LONG level);  // null: unchanged
    int (*filterPasses)(const LibConfig* config);                 // null: once
    PipelineRoutine pipeline;
    // Diagnostic raw dumps, before and after the defect filter, at frame dumpFrame: when MPTest
    // is at least 1, or only when it is exactly 1.
    bool dumpOnlyAtMpTest1 = false;
    LONG dumpFrame = 60;
};

// The frame routine over a sensor's record. The result's low half is 1 when a frame was
// produced, 0 when it was dropped.
ULONGLONG KV_RunFrameRoutine(const SensorFrameTraits& traits, LibHandle handle, LibBlock* block, LONG brightness,
                             LONG saturation, LONG sharpness, LONG two, LONG gamma, LONG frequency, LONG preset,
                             ULONG rawSize, UCHAR* raw, UCHAR* out, LONG orientation, LONG lowLight);

// Shared pieces the per-sensor units use.
// The plain prefix step: the 2-byte line-up prefix is skipped.
size_t KV_PrefixPlain(LibConfig* config, UCHAR* raw, size_t capacity, ULONG* length);
// Levels as sharpness x k / 128 (an arithmetic shift), strong filter when `strong`.
inline FilterChoice KV_Levels(bool strong, LONG sharpness, LONG k) { return {strong, (sharpness * k) >> 7, -1}; }
// A sensor's processFrame over its record.
#define KV_DEFINE_PROCESS_FRAME(name, traits)                                                              \
    ULONGLONG name(LibHandle h, LibBlock* b, LONG brightness, LONG saturation, LONG sharpness, LONG two, \
                   LONG gamma, LONG frequency, LONG preset, ULONG rawSize, UCHAR* raw, UCHAR* out,       \
                   LONG orientation, LONG lowLight) {                                                    \
        return KV_RunFrameRoutine(traits, h, b, brightness, saturation, sharpness, two, gamma, frequency,  \
                                  preset, rawSize, raw, out, orientation, lowLight);                     \
    }
// The raw buffer's capacity from `raw` on: the library's raw buffer less its 4-byte header.
size_t KV_RawBufferCapacity(LibContext* context);
// Samples bit 6 of bridge register 0x8176 into PinBit (a failed read keeps the last value).
void KV_SamplePin(LibHandle handle, LibBlock* block);
// The saturation level of a saturation control value: x 103 / 1024, limited to 0..10.
LONG KV_SaturationLevel(LONG saturation);
// The two defect filters the frame routines choose between.
OpRawInPlace KV_MildDefectFilter();
OpRawInPlace KV_StrongDefectFilter();

