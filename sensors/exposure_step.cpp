/*
 * Implements the shared automatic-exposure loop. StepExposureWith moves ExposureIndex along the
 * table by an amount chosen from the luma error, loads that entry into ops, and writes shutter,
 * gain and clock as the sensor record says. HoldExposureWith does the same for the manual index. A
 * Pending write clears GainWritten or ClockWritten, and ApplyPendingExposureWith later writes it
 * and sets the flag back to 1. AeSettled widens the dead band once the loop has settled.
 */
#include "sensors/exposure_step.h"

#include "imaging/registry_access.h"

namespace {

// An empty table counts as absent, so the step and hold paths never clamp against a count below 1.
bool HasTable(const SensorOps* ops) { return ops && ops->ExposureTable && ops->ExposureCount >= 1; }

// Takes 64 bits so that before ± step and scaled manual values clamp without overflow. With count
// 10, -3 gives 0 and 12 gives 9.
LONG ClampIndex(LONGLONG index, LONG count) {
    if (index < 0) return 0;
    if (index > count - 1) return count - 1;
    return static_cast<LONG>(index);
}

}  // namespace

// Rules are tried in order, so larger thresholds must come first or they are shadowed. Past all of
// them, a magnitude of 8 or more still moves one entry. With rules {40→4, 20→2}, magnitude 25
// gives 2, 10 gives 1 and 5 gives 0.
LONG ExposureStepFor(const ExposureSensor& s, LONG magnitude) {
    for (int i = 0; i < s.stepCount; ++i)
        if (magnitude > s.steps[static_cast<size_t>(i)].above) return s.steps[static_cast<size_t>(i)].step;
    return magnitude >= 8 ? 1 : 0;
}

void LoadExposureEntry(SensorOps* ops, LONG index) {
    // The index is not checked here; both callers pass one already clamped to 0..ExposureCount-1.
    const ExposureEntry& e = ops->ExposureTable[index];
    ops->ClockDivider = e.ClockDivider;
    ops->Shutter = e.Shutter;
    ops->ExposureGain = e.Gain;
}

LONG ComputeLumaError(LibConfig* config, const GainRecord* gains, LONG target) {
    // Means are sample means (0..255) and the gains at most 1023 after clamping, so the sum stays
    // far inside 32 bits; it is formed in 64 bits anyway because the gains are outside input
    // when they come from the registry.
    const LONGLONG y = (static_cast<LONGLONG>(gains->AeMeanG) * gains->WbGainG * 601 +
                        static_cast<LONGLONG>(gains->AeMeanR) * gains->WbGainR * 306 +
                        static_cast<LONGLONG>(gains->AeMeanB) * gains->WbGainB * 117) >> 18;
    config->LumaError = static_cast<LONG>(y - target);
    return config->LumaError;
}

int StepExposureWith(const ExposureSensor& s, LibHandle handle, LibBlock* block, SensorOps* ops, LONG lumaError) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c || !HasTable(ops)) return 1;
    const LONGLONG wide = lumaError;
    const LONGLONG m64 = wide < 0 ? -wide : wide;
    // The magnitude is formed in 64 bits so that LONG's minimum negates without overflow, then
    // held at 0x7FFFFFFF.
    const LONG m = m64 > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<LONG>(m64);
    // With k 4 and c 6, the band is 10 while AeSettled is 1 and 6 while it is 0.
    if (m <= static_cast<LONG>(ops->AeSettled) * s.deadK + s.deadC) {
        ops->AeSettled = 1;
        return 1;
    }
    ops->AeSettled = 0;
    const LONG step = ExposureStepFor(s, m);
    // A stored index outside the table is clamped first, so the step always starts from a valid
    // entry.
    const LONG before = ClampIndex(ops->ExposureIndex, ops->ExposureCount);
    // A positive error moves the index down and a negative one moves it up. Before 5, step 2 and
    // error +30 give 3.
    const LONGLONG moved = lumaError > 0 ? static_cast<LONGLONG>(before) - step : static_cast<LONGLONG>(before) + step;
    ops->ExposureIndex = ClampIndex(moved, ops->ExposureCount);

    // The old values let each field be written only when the new entry changes it. writeShutter
    // also receives the old shutter.
    const UCHAR oldDivider = ops->ClockDivider;
    const ULONG oldShutter = ops->Shutter;
    const USHORT oldGain = ops->ExposureGain;
    LoadExposureEntry(ops, ops->ExposureIndex);

    if (s.shutterAlways || ops->Shutter != oldShutter) {
        s.writeShutter(handle, block, ops, oldShutter);
        // A settle count of -1 leaves ExposureSettle untouched.
        if (s.shutterSettle >= 0) SettleStore(c->ExposureSettle, s.shutterSettle);
    }
    if (s.gain == ExposureWrite::Always) {
        s.writeGain(handle, block, ops);
    } else if (ops->ExposureGain != oldGain) {
        if (s.gain == ExposureWrite::AtOnce) s.writeGain(handle, block, ops);
        else if (s.gain == ExposureWrite::Pending) ops->GainWritten = 0;
    }
    if (ops->ClockDivider != oldDivider) {
        switch (s.clock) {
        case ExposureWrite::AtOnce:
        case ExposureWrite::Always: s.writeClock(handle, block, ops); break;
        case ExposureWrite::Pending: ops->ClockWritten = 0; break;
        // SettleOnly writes no register; a changed divider only stores 2 into ClockSettle.
        case ExposureWrite::SettleOnly: SettleStore(c->ClockSettle, 2); break;
        case ExposureWrite::None: break;
        }
    }
    // When step is 0, or clamping holds the index at a table end, the loop counts as settled
    // although the error lies outside the band.
    if (ops->ExposureIndex == before) ops->AeSettled = 1;
    return 1;
}

void ApplyPendingExposureWith(const ExposureSensor& s, LibHandle handle, LibBlock* block, SensorOps* ops) {
    if (!ops) return;
    // Gain goes before clock. Each is written once and its flag set, so a repeat call writes
    // nothing.
    if (ops->GainWritten == 0) {
        s.writeGain(handle, block, ops);
        ops->GainWritten = 1;
    }
    if (ops->ClockWritten == 0) {
        s.writeClock(handle, block, ops);
        ops->ClockWritten = 1;
    }
}

LONG ManualExposureIndex(LONG value, LONG minimum, LONG maximum, LONG count) {
    // The control's range comes from the registry: an empty or inverted range selects the first
    // entry instead of dividing by zero, and a value outside the range is held at its ends.
    if (count < 1) return 0;
    const LONGLONG range = static_cast<LONGLONG>(maximum) - minimum + 1;
    if (range <= 0) return 0;
    // With a range of 0..99, count 10 and value 55, the index is 55×10/100 = 5. A value of 150
    // gives 15, clamped to 9.
    const LONGLONG index = (static_cast<LONGLONG>(value) - minimum) * count / range;
    return ClampIndex(index, count);
}

void HoldExposureWith(const ExposureSensor& s, LibHandle handle, LibBlock* block, SensorOps* ops) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c || !HasTable(ops)) return;
    ops->ExposureIndex = ManualExposureIndex(ops->ExposureValue, ops->ExposureMin, ops->ExposureMax, ops->ExposureCount);
    const UCHAR oldDivider = ops->ClockDivider;
    const ULONG oldShutter = ops->Shutter;
    const USHORT oldGain = ops->ExposureGain;
    LoadExposureEntry(ops, ops->ExposureIndex);

    if (s.holdShutterAlways || ops->Shutter != oldShutter) {
        s.writeShutter(handle, block, ops, oldShutter);
        if (s.holdShutterSettle >= 0) SettleStore(c->ExposureSettle, s.holdShutterSettle);
        if (s.holdShutterClockSettle >= 0) SettleStore(c->ClockSettle, s.holdShutterClockSettle);
    }
    if (s.holdGain == ExposureWrite::Always) {
        s.writeGain(handle, block, ops);
    } else if (ops->ExposureGain != oldGain) {
        if (s.holdGain == ExposureWrite::AtOnce) s.writeGain(handle, block, ops);
        else if (s.holdGain == ExposureWrite::Pending) ops->GainWritten = 0;
    }
    if (ops->ClockDivider != oldDivider) {
        switch (s.holdClock) {
        case ExposureWrite::AtOnce:
        case ExposureWrite::Always: s.writeClock(handle, block, ops); break;
        case ExposureWrite::Pending: ops->ClockWritten = 0; break;
        case ExposureWrite::SettleOnly: SettleStore(c->ClockSettle, 2); break;
        case ExposureWrite::None: break;
        }
    }
    // With AeSettled 0, the next automatic step uses the narrow band, deadC alone.
    if (s.holdClearsSettled) ops->AeSettled = 0;
}
