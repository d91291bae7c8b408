// The automatic-exposure loop shared by every sensor: the step along the exposure table with its
// dead band, the pending gain and clock writes of the following frame, manual exposure by table
// index, and the luma error. Each sensor describes its constants and registers in one
// ExposureSensor record (in its own unit) and installs thin routines that call these with it.
#pragma once
#include <array>

#include "imaging/context.h"
#include "sensors/exposure_table.h"

// How a value reaches the sensor after a step or a manual change.
enum class ExposureWrite : UCHAR {
    Pending,       // marked unwritten; applyPendingExposure writes it on the next frame
    AtOnce,        // written in the step when it changed
    Always,        // written in the step every time, changed or not
    SettleOnly,    // not written; a change only starts the clock countdown
    None,          // never written
};

// What a sensor's debug register write prints, and when.
enum class DebugPrint : UCHAR {
    None,
    AddressValueAfter,  // "address=%d,value=%d\n" after the write (the OmniVision VGA sensors)
    S5K4AAFXAfter,      // "S5K4AAEA_RW=%d,%d\n" after it
    S5K83AFXBefore,     // "S5K83AEA_RW\n" before it
    S5K4B1FX04Before,   // "S5K4B1FX04_RW\n" before it
    HexPairAfter,       // "0x%x,0x%x\n" after it (SOC360)
};

// The debug hooks of a sensor: the writer of debugRegisterWrite and what applyDebugExposure adds.
struct ExposureDebug {
    int (*write)(LibHandle handle, UCHAR reg, USHORT value);
    DebugPrint print;
    bool printsExposure;  // "Y=%d,Clk=%d,Gain=%d,Sht=%d\n" with the luma and the entry
    bool bridgeWrite;     // then bridge register ae_x_start = ae_x_end (OV7725)
    // Writes nothing unless the two values are a register number and a byte: PO1030's full-speed
    // frame routine calls the write after every exposure step, where missing debug values (all
    // ones) must leave the sensor alone rather than write a cut-down register.
    bool needsValues = false;
};

struct ExposureStepRule {
    LONG above;  // error magnitude strictly above this ...
    LONG step;   // ... moves the index by this many entries
};

struct ExposureSensor {
    LONG deadK, deadC;  // dead band: |error| <= AeSettled x k + c
    std::array<ExposureStepRule, 5> steps;
    int stepCount;
    // Register routines; each writes the value of the entry in force (ops->Shutter, ...).
    void (*writeShutter)(LibHandle, LibBlock*, SensorOps*, ULONG previousShutter);
    void (*writeGain)(LibHandle, LibBlock*, SensorOps*);
    void (*writeClock)(LibHandle, LibBlock*, SensorOps*);
    LONG shutterSettle;  // ExposureSettle after a shutter write in the step (-1: not set)
    bool shutterAlways;  // written on every step past the dead band
    ExposureWrite gain;
    ExposureWrite clock;
    // Manual exposure (holdExposure).
    LONG holdShutterSettle;  // ExposureSettle after a manual shutter write (-1: not set)
    bool holdShutterAlways;
    LONG holdShutterClockSettle;  // ClockSettle after a manual shutter write (-1: not set)
    ExposureWrite holdGain;
    ExposureWrite holdClock;
    bool holdClearsSettled;  // AeSettled = 0 after a manual change
    ExposureDebug debug;
};

// The index step for an error magnitude (0 inside the last threshold unless it is at least 8).
LONG ExposureStepFor(const ExposureSensor& s, LONG magnitude);

// Copies entry `index` of the table in force into ClockDivider, Shutter and ExposureGain.
void LoadExposureEntry(SensorOps* ops, LONG index);

// Luma of the last measurement (weighted means through the white-balance gains) and its error
// against the target; stores the error in LumaError and returns it.
LONG ComputeLumaError(LibConfig* config, const GainRecord* gains, LONG target);

// One automatic step (stepExposure). Returns 1.
int StepExposureWith(const ExposureSensor& s, LibHandle handle, LibBlock* block, SensorOps* ops, LONG lumaError);

// The writes a step left pending (applyPendingExposure).
void ApplyPendingExposureWith(const ExposureSensor& s, LibHandle handle, LibBlock* block, SensorOps* ops);

// The table index the manual exposure control selects: the control's position in its range
// scaled to the table, within 0..count-1 (0 for an empty range or table).
LONG ManualExposureIndex(LONG value, LONG minimum, LONG maximum, LONG count);

// Manual exposure (holdExposure).
void HoldExposureWith(const ExposureSensor& s, LibHandle handle, LibBlock* block, SensorOps* ops);

// The ops slots of a sensor, bound to its record.
template <const ExposureSensor& S>
int StepExposureFor(LibHandle handle, LibBlock* block, SensorOps* ops, GainRecord*, LONG lumaError) {
    return StepExposureWith(S, handle, block, ops, lumaError);
}
template <const ExposureSensor& S>
void HoldExposureFor(LibHandle handle, LibBlock* block, SensorOps* ops) {
    HoldExposureWith(S, handle, block, ops);
}
template <const ExposureSensor& S>
void ApplyPendingExposureFor(LibHandle handle, LibBlock* block, SensorOps* ops) {
    ApplyPendingExposureWith(S, handle, block, ops);
}
