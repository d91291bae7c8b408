/*
 * Writes the exposure entry held in SensorOps to the sensor: the shutter split over two registers
 * in one of two layouts, the gain byte and the bridge clock divider. ProgramEntryOV42 writes all
 * three in the order clock, shutter, gain, then marks them written and starts the settle
 * countdown.
 */
#include "sensors/omnivision_exposure.h"

#include "sensors/register_writers.h"

namespace omnivision {

void WriteShutterOV42(LibHandle handle, LibBlock*, SensorOps* ops, ULONG) {
    // Bits 2..9 go to register 10 and bits 0..1 to register 04, e.g. Shutter 0x2F5 gives 0xBD and
    // 1; bits above 9 are lost.
    WriteOV42(handle, RegShutterHigh, static_cast<USHORT>((ops->Shutter >> 2) & 0xFF));
    WriteOV42(handle, RegShutterLow2, static_cast<USHORT>(ops->Shutter & 3));
}

void WriteShutterOV7725(LibHandle handle, LibBlock*, SensorOps* ops, ULONG) {
    // Here the shutter is a plain 16-bit value, low byte to 10 and high byte to 08.
    WriteOV42(handle, RegShutterLowByte7725, static_cast<USHORT>(ops->Shutter & 0xFF));
    WriteOV42(handle, RegShutterHighByte7725, static_cast<USHORT>((ops->Shutter >> 8) & 0xFF));
}

void WriteGainOV42(LibHandle handle, LibBlock*, SensorOps* ops) {
    WriteOV42(handle, RegGain, static_cast<USHORT>(ops->ExposureGain & 0xFF));
}

void WriteBridgeClock(LibHandle handle, LibBlock* block, SensorOps* ops) { SetSensorClock(handle, block, ops->ClockDivider); }

void ProgramEntryOV42(LibHandle handle, LibBlock* block, SensorOps* ops,
                      void (*shutter)(LibHandle, LibBlock*, SensorOps*, ULONG)) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c || !ops) return;
    WriteBridgeClock(handle, block, ops);
    // The previous-shutter argument is passed as 0 because the whole entry is written afresh.
    shutter(handle, block, ops, 0);
    WriteGainOV42(handle, block, ops);
    // Both flags are set so no clock or gain write is left waiting for a later frame.
    ops->GainWritten = ops->ClockWritten = 1;
    SettleStore(c->ExposureSettle, 3);
}

}  // namespace omnivision
