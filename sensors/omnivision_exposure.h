// Exposure registers of the OmniVision sensors and PO1030 that several sensor units share: the
// shutter and gain writers on the VGA sensors' bus, the bridge clock, and the reset's programming
// of a whole entry.
#pragma once
#include "imaging/context.h"

namespace omnivision {

// OmniVision shutter: register 10 takes the shutter's upper bits and register 04 only the two
// lowest (its other bits become 0).
constexpr UCHAR RegGain = 0x00;
constexpr UCHAR RegShutterLow2 = 0x04;
constexpr UCHAR RegShutterHigh = 0x10;
// OV7725: register 10 the low byte, register 08 the high byte.
constexpr UCHAR RegShutterLowByte7725 = 0x10;
constexpr UCHAR RegShutterHighByte7725 = 0x08;

void WriteShutterOV42(LibHandle handle, LibBlock* block, SensorOps* ops, ULONG previous);
void WriteShutterOV7725(LibHandle handle, LibBlock* block, SensorOps* ops, ULONG previous);
void WriteGainOV42(LibHandle handle, LibBlock* block, SensorOps* ops);
// SetSensorClock with the entry's divider.
void WriteBridgeClock(LibHandle handle, LibBlock* block, SensorOps* ops);

// The reset's writes of the entry in force: clock divider, shutter (with `shutter`) and gain at
// once, ExposureSettle = 3, nothing left pending.
void ProgramEntryOV42(LibHandle handle, LibBlock* block, SensorOps* ops,
                      void (*shutter)(LibHandle, LibBlock*, SensorOps*, ULONG) = WriteShutterOV42);

// A sensor frame wide enough for the slow tables: 792, 800, 1024 or 1280 samples.
constexpr bool Wide(ULONG sensorWidth) {
    return sensorWidth == 792 || sensorWidth == 800 || sensorWidth == 1024 || sensorWidth == 1280;
}

}  // namespace omnivision
