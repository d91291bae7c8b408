// S5K83AFX: exposure and flicker tables, the exposure loop's registers (the shutter with the
// frame blanking that makes room for it) and target, the table selection and the colour matrix
// that S5K4B1FX04 shares.
#include "imaging/colour_matrix.h"
#include "sensors/bridge_registers.h"
#include "sensors/exposure_debug.h"
#include "sensors/exposure_install.h"
#include "sensors/exposure_sensors.h"
#include "sensors/exposure_step.h"
#include "sensors/exposure_tables.h"
#include "sensors/register_writers.h"
#include "sensors/s5k83afx/registers.h"
#include "sensors/table_selection.h"
#include "sensors/white_balance_step.h"

namespace {

using namespace exposure_check;

constexpr exposure_model::Model kModel = exposure_model::S5K83AFX;

// Single-divider 50 Hz table; gain runs from 2048 (unity) to 4096, and the longest shutter is
// 3000.
constexpr ExposureTableShape kShapeA{.count = 206, .dividers = {0}, .dividerCount = 1, .mains = 50,
                                     .start = 125, .longest = 3000, .gainLo = 2048, .gainHi = 4096,
                                     .halfNum = 125, .halfDen = 1};
constexpr auto kTableA = BuildExposureTable<206>(kShapeA, kModel);
static_assert(AsStated(kTableA, kShapeA, kModel) && Count(kTableA.entries, 206),
              "table A: 206 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// 60 Hz table with a longest shutter of 4000.
constexpr ExposureTableShape kShapeB{.count = 214, .dividers = {0}, .dividerCount = 1, .mains = 60,
                                     .start = 125, .longest = 4000, .gainLo = 2048, .gainHi = 4096,
                                     .halfNum = 125, .halfDen = 1};
constexpr auto kTableB = BuildExposureTable<214>(kShapeB, kModel);
static_assert(AsStated(kTableB, kShapeB, kModel) && Count(kTableB.entries, 214),
              "table B: 214 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// ResetExposure takes 'A' at 50 Hz and 'B' at any other known frequency.
constexpr LetteredTable kTables[] = {
    {'A', &kShapeA, kTableA.entries.data()},
    {'B', &kShapeB, kTableB.entries.data()},
};


constexpr UCHAR kRegShutter = 0x0D;   // 16 bits
constexpr UCHAR kRegBlanking = 0x14;  // 16 bits
constexpr UCHAR kRegGain = 0x1B;      // 16 bits, 2048 = unity
// Selected in ResetExposure before the direct blanking, shutter and gain writes.
constexpr UCHAR kExposurePage = 0x05;

// Frame blanking long enough for the shutter in force.
USHORT BlankingFor(const SensorOps* ops, const LibConfig* c) {
    // Examples: shutter 1200 gives 1548; shutter 300 gives 548 in low-light mode or with an output
    // wider than 640, and 36 otherwise.
    if (ops->Shutter > 2000) return 3548;
    if (ops->Shutter > 1000) return 1548;
    if (ops->Shutter > 500 || c->LowLightMode == 1 || c->OutWidth > 640) return 548;
    return 36;
}

// Writes only when the blanking differs from SensorRegCache, then updates the cache and sets the
// clock settle count to 2; an unchanged value writes nothing and leaves the count.
void WriteBlanking(LibHandle handle, LibBlock* block, SensorOps* ops) {
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    const USHORT blanking = BlankingFor(ops, c);
    if (blanking == c->SensorRegCache) return;
    WriteSensorRegister16(handle, sensor_bus::Samsung5A, kRegBlanking, blanking);
    c->SensorRegCache = blanking;
    SettleStore(c->ClockSettle, 2);
}

// A longer shutter needs the longer frame first; a shorter one shortens the frame after it.
void WriteShutter(LibHandle handle, LibBlock* block, SensorOps* ops, ULONG previous) {
    // previous is the shutter before this change; an equal shutter counts as not growing, so the
    // blanking is written after it.
    const bool grows = ops->Shutter > previous;
    if (grows) WriteBlanking(handle, block, ops);
    WriteSensorRegister16(handle, sensor_bus::Samsung5A, kRegShutter, static_cast<USHORT>(ops->Shutter));
    if (!grows) WriteBlanking(handle, block, ops);
}
void WriteGain(LibHandle handle, LibBlock*, SensorOps* ops) {
    WriteSensorRegister16(handle, sensor_bus::Samsung5A, kRegGain, ops->ExposureGain);
}
// The loop's clock step writes nothing for this sensor.
void WriteNoClock(LibHandle, LibBlock*, SensorOps*) {}

constexpr ExposureSensor kExposure{
    4, 4, {{{72, 10}, {60, 8}, {48, 5}, {24, 2}}}, 4, WriteShutter, WriteGain, WriteNoClock,
    -1, false, ExposureWrite::Pending, ExposureWrite::None,
    -1, false, 2, ExposureWrite::Pending, ExposureWrite::None, true,
    {WriteSS5A, DebugPrint::S5K83AFXBefore, true, false}};


// Writes nothing when the ops or config are missing or the mains frequency is unknown.
void ResetExposure(LibHandle handle, LibBlock* block, SensorOps* ops, LibConfig* c, GainRecord*) {
    if (!ops || !c) return;
    const Mains mains = MainsFrom(ops->LightFrequency);
    if (mains == Mains::Unknown) return;
    const bool slow = c->LowLightMode == 1;
    const bool hz50 = mains == Mains::Hz50;
    const ExposureEntry* first = LetteredTableStart(kTables, hz50 ? 'A' : 'B', mains == Mains::None);
    const LONG count = slow ? CountToEnd(first) : CountS5K83Usable(first);
    EnterExposureTable(ops, first, count, 2, 5, LowLightIndexRule::Quarters, slow);

    // At any frequency other than 50 Hz, None included, the bridge clock first gets 0x02 and 0xF0;
    // every path then writes 0x00 and 0xB0.
    if (!hz50) {
        WriteBridgeRegister(handle, bridge_reg::ClockDivider, 0x02);
        WriteBridgeRegister(handle, bridge_reg::ClockControl, 0xF0);
    }
    WriteBridgeRegister(handle, bridge_reg::ClockDivider, 0x00);
    WriteBridgeRegister(handle, bridge_reg::ClockControl, 0xB0);
    WriteS5K83TimingList(handle, ops->LightFrequency);
    WriteSS5A(handle, SamsungPageSelect, kExposurePage);
    // The blanking goes before the shutter here, with no previous shutter to compare.
    WriteBlanking(handle, block, ops);
    WriteSensorRegister16(handle, sensor_bus::Samsung5A, kRegShutter, static_cast<USHORT>(ops->Shutter));
    WriteGain(handle, block, ops);
    ops->GainWritten = ops->ClockWritten = 1;
    SettleStore(c->ExposureSettle, 2);
}



}  // namespace

// Returns 0 without a config. Example: AeTarget 120 with a tone base of 60 and GammaType 1 gives
// 120 - 60 + 70 = 130.
LONG exposure_shared::S5KExposureTarget(LibHandle handle, LibBlock* block, LONG) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return 0;
    return static_cast<LONG>(c->AeTarget) - SensorToneOf(c->SensorType).toneBase + (c->GammaType == 1 ? 70 : 80);
}

// Example: b = 10 gives diagonal 2048 and off-diagonal 0; b = 250 gives diagonal 0 and
// off-diagonal (240 * 2048) / 480 = 1024. The division truncates.
void S5K83AFXColourMatrix(LibHandle handle, LibBlock* block, LONG b) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    const LONG d = ((250 - b) * 4096) / 480, o = ((b - 10) * 2048) / 480;
    const colour::SensorMatrix m{{{d, o, o}, {o, d, o}, {o, o, d}}};
    // The last bound passed is SaDivitor - 1.
    KV_BuildColourMatrices(handle, block, 0, static_cast<LONG>(c->SaBase), static_cast<LONG>(c->SaDivitor) - 1, m);
}

// Unlike S5K4B1FX04, no hold or pending-exposure routine is given here.
void InstallS5K83AFXExposure(SensorOps* ops, GainRecord* gains) {
    InstallExposureFor<kExposure>(ops, gains, {.resetExposure = ResetExposure,
                                               .getExposureTarget = exposure_shared::S5KExposureTarget,
                                               .setColorMatrix = ColourMatrixAtRest<S5K83AFXColourMatrix>,
                                               .setWhiteBalancePreset = exposure_shared::S5K4B1FX04SetWhiteBalancePreset});
}

// Returns the entries of the table with the given letter from kTables.
const ExposureEntry* S5K83AFXExposureTable(char letter) { return LetteredEntries(kTables, letter); }
