// S5K4B1FX04: exposure and flicker tables (the divider column holds the sensor's clock mode),
// the exposure loop's registers, the table selection and the white-balance presets that
// S5K83AFX shares.
#include "imaging/registry_access.h"
#include "platform/debug.h"
#include "sensors/bridge_registers.h"
#include "sensors/exposure_debug.h"
#include "sensors/exposure_install.h"
#include "sensors/exposure_sensors.h"
#include "sensors/exposure_step.h"
#include "sensors/exposure_tables.h"
#include "sensors/register_writers.h"
#include "sensors/s5k4b1fx04/registers.h"
#include "sensors/table_selection.h"
#include "sensors/white_balance_step.h"

namespace {

using namespace exposure_check;

// Passed to every table build and every AsStated check below, so all six tables follow the same
// model.
constexpr exposure_model::Model kModel = exposure_model::S5K4B1FX04;

// 50 Hz table with gain 0..95 and a longest shutter of 540; table C shares its timing with a wider
// gain range.
constexpr ExposureTableShape kShapeA{.count = 126, .dividers = {24,16,8}, .dividerCount = 3, .mains = 50,
                                     .start = 135, .longest = 540, .gainLo = 0, .gainHi = 95,
                                     .halfNum = 135, .halfDen = 1};
// Built at compile time; the static_assert below stops the build if the built table differs from
// its shape.
constexpr auto kTableA = BuildExposureTable<126>(kShapeA, kModel);
static_assert(AsStated(kTableA, kShapeA, kModel) && Count(kTableA.entries, 126),
              "table A: 126 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// 60 Hz counterpart of A; its half-period is 225/2 = 112.5 against a start of 113.
constexpr ExposureTableShape kShapeB{.count = 138, .dividers = {24,16,8}, .dividerCount = 3, .mains = 60,
                                     .start = 113, .longest = 603, .gainLo = 0, .gainHi = 95,
                                     .halfNum = 225, .halfDen = 2};
constexpr auto kTableB = BuildExposureTable<138>(kShapeB, kModel);
static_assert(AsStated(kTableB, kShapeB, kModel) && Count(kTableB.entries, 138),
              "table B: 138 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// Same timing as A with gain up to 100, which lengthens the table to 149 entries.
constexpr ExposureTableShape kShapeC{.count = 149, .dividers = {24,16,8}, .dividerCount = 3, .mains = 50,
                                     .start = 135, .longest = 540, .gainLo = 0, .gainHi = 100,
                                     .halfNum = 135, .halfDen = 1};
constexpr auto kTableC = BuildExposureTable<149>(kShapeC, kModel);
static_assert(AsStated(kTableC, kShapeC, kModel) && Count(kTableC.entries, 149),
              "table C: 149 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// 60 Hz counterpart of C, with gain up to 100 and 152 entries.
constexpr ExposureTableShape kShapeD{.count = 152, .dividers = {24,16,8}, .dividerCount = 3, .mains = 60,
                                     .start = 113, .longest = 603, .gainLo = 0, .gainHi = 100,
                                     .halfNum = 225, .halfDen = 2};
constexpr auto kTableD = BuildExposureTable<152>(kShapeD, kModel);
static_assert(AsStated(kTableD, kShapeD, kModel) && Count(kTableD.entries, 152),
              "table D: 152 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// 50 Hz table whose longest shutter, 1080, is twice A's.
constexpr ExposureTableShape kShapeE{.count = 135, .dividers = {24,16,8}, .dividerCount = 3, .mains = 50,
                                     .start = 135, .longest = 1080, .gainLo = 0, .gainHi = 95,
                                     .halfNum = 135, .halfDen = 1};
constexpr auto kTableE = BuildExposureTable<135>(kShapeE, kModel);
static_assert(AsStated(kTableE, kShapeE, kModel) && Count(kTableE.entries, 135),
              "table E: 135 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// 60 Hz table with a whole-number half-period of 113 and a longest shutter of 1130.
constexpr ExposureTableShape kShapeF{.count = 139, .dividers = {24,16,8}, .dividerCount = 3, .mains = 60,
                                     .start = 113, .longest = 1130, .gainLo = 0, .gainHi = 95,
                                     .halfNum = 113, .halfDen = 1};
constexpr auto kTableF = BuildExposureTable<139>(kShapeF, kModel);
static_assert(AsStated(kTableF, kShapeF, kModel) && Count(kTableF.entries, 139),
              "table F: 139 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// Letter lookup used by ResetExposure and S5K4B1FX04ExposureTable; an 800-wide frame uses A or B,
// a 1600-wide one E or F, any other C or D.
constexpr LetteredTable kTables[] = {
    {'A', &kShapeA, kTableA.entries.data()},
    {'B', &kShapeB, kTableB.entries.data()},
    {'C', &kShapeC, kTableC.entries.data()},
    {'D', &kShapeD, kTableD.entries.data()},
    {'E', &kShapeE, kTableE.entries.data()},
    {'F', &kShapeF, kTableF.entries.data()},
};


constexpr UCHAR kRegGain = 0x11;
constexpr UCHAR kRegShutterHigh = 0x1E;
constexpr UCHAR kRegShutterLow = 0x1F;
// Clock set-up registers and their values per mode code (16, 24, any other).
constexpr std::array<UCHAR, 5> kRegClockSetup = {0x54, 0x56, 0x57, 0x58, 0x59};
// Entry i is written to kRegClockSetup[i]; e.g. mode 24 writes 4 to 0x54 and 0x2A to 0x58 and
// 0x59.
constexpr std::array<UCHAR, 5> kClockMode16 = {3, 0, 0x50, 0x4A, 0x4A};
constexpr std::array<UCHAR, 5> kClockMode24 = {4, 0, 0x50, 0x2A, 0x2A};
constexpr std::array<UCHAR, 5> kClockModeOther = {3, 0, 0x50, 0x8A, 0x8A};

// Writes the high byte and then the low byte: a shutter of 540 = 0x21C puts 0x02 in 0x1E and 0x1C
// in 0x1F. The previous shutter is not used.
void WriteShutter(LibHandle handle, LibBlock*, SensorOps* ops, ULONG) {
    WriteSS22(handle, kRegShutterHigh, static_cast<USHORT>((ops->Shutter >> 8) & 0xFF));
    WriteSS22(handle, kRegShutterLow, static_cast<USHORT>(ops->Shutter & 0xFF));
}
// Only the low 8 bits of the gain are written; the table gains of 0..100 fit.
void WriteGain(LibHandle handle, LibBlock*, SensorOps* ops) {
    WriteSS22(handle, kRegGain, static_cast<USHORT>(ops->ExposureGain & 0xFF));
}
// A divider of 16 or 24 picks its own values and any other divider, e.g. 8, picks kClockModeOther;
// the clock settle count is set to 2 only when the config can be read.
void WriteClock(LibHandle handle, LibBlock* block, SensorOps* ops) {
    const auto& v = ops->ClockDivider == 16 ? kClockMode16 : ops->ClockDivider == 24 ? kClockMode24 : kClockModeOther;
    for (size_t i = 0; i < kRegClockSetup.size(); ++i) WriteSS22(handle, kRegClockSetup[i], v[i]);
    if (LibConfig* c = KV_GetConfig(handle, block)) SettleStore(c->ClockSettle, 2);
}

// Hands the shutter, gain and clock writers and the WriteSS22 register writer to the shared
// exposure loop.
constexpr ExposureSensor kExposure{
    4, 6, {{{80, 10}, {64, 8}, {48, 6}, {24, 4}, {16, 2}}}, 5, WriteShutter, WriteGain, WriteClock,
    -1, false, ExposureWrite::AtOnce, ExposureWrite::AtOnce,
    -1, true, -1, ExposureWrite::AtOnce, ExposureWrite::AtOnce, true,
    {WriteSS22, DebugPrint::S5K4B1FX04Before, false, false}};


// Runs the shared hold step, then prints index, clock, gain and shutter when MPTest is 4; the
// print is skipped if the config or ops are missing.
void HoldExposure(LibHandle handle, LibBlock* block, SensorOps* ops) {
    HoldExposureWith(kExposure, handle, block, ops);
    const LibConfig* c = KV_GetConfig(handle, block);
    if (c && ops && c->MPTest == 4)
        DbgPrint("Index=%d,Clk=%d,Gain=%d,Sht=%d\n", static_cast<int>(ops->ExposureIndex), ops->ClockDivider,
                 ops->ExposureGain, static_cast<int>(ops->Shutter));
}

// Writes nothing when the ops or config are missing or the mains frequency is unknown.
void ResetExposure(LibHandle handle, LibBlock* block, SensorOps* ops, LibConfig* c, GainRecord*) {
    if (!ops || !c) return;
    const Mains mains = MainsFrom(ops->LightFrequency);
    if (mains == Mains::Unknown) return;
    const bool slow = c->LowLightMode == 1;
    const bool hz50 = mains == Mains::Hz50;
    // Example: a 1600-wide frame at 60 Hz takes 'F'; a 1280-wide one at 50 Hz takes 'C'.
    const char letter = c->SensorWidth == 800 ? (hz50 ? 'A' : 'B') : c->SensorWidth == 1600 ? (hz50 ? 'E' : 'F')
                                                                                            : (hz50 ? 'C' : 'D');
    // The last argument is true only when the mains frequency is None.
    const ExposureEntry* first = LetteredTableStart(kTables, letter, mains == Mains::None);
    // Outside low-light mode only the two fast clock modes.
    const LONG count = slow ? CountToEnd(first) : CountWhileDividerAbove(first, 8);
    EnterExposureTable(ops, first, count, 1, 4, LowLightIndexRule::Quarters, slow);

    // After entering the table, the timing list, the bridge clock and the clock, shutter and gain
    // are written directly. Both written flags are then set and the exposure settle count becomes
    // 2.
    WriteS5K4B1TimingList(handle, c, ops->LightFrequency);
    WriteBridgeRegister(handle, bridge_reg::ClockDivider, 0x00);
    WriteBridgeRegister(handle, bridge_reg::ClockControl, 0xB0);
    WriteClock(handle, block, ops);
    WriteShutter(handle, block, ops, 0);
    WriteGain(handle, block, ops);
    ops->GainWritten = ops->ClockWritten = 1;
    SettleStore(c->ExposureSettle, 2);
}



// Four white-balance triples, the first two identical, each with 256 in the middle place.
constexpr WbPresetTable kPresets{{{{367, 256, 315}, {367, 256, 315}, {267, 256, 395}, {296, 256, 387}}}, true, true};

}  // namespace

namespace exposure_shared {
void S5K4B1FX04SetWhiteBalancePreset(LibHandle handle, LibBlock* block, SensorOps*, GainRecord* gains, ULONG code) {
    // A changed preset is the user's new choice: it is loaded even where saved gains exist (for
    // S5K83AFX, whose frame routine does not clear FirstAWB itself).
    if (gains && code != gains->WbPreset) KV_WriteStatus(handle, block, 0, L"FirstAWB");
    // Loads the entry for code from kPresets whether or not FirstAWB was cleared above; a null
    // gains pointer skips only the clear.
    LoadWhiteBalancePreset(handle, block, gains, kPresets, code);
}
}  // namespace exposure_shared

// Besides reset, target, colour matrix and preset, this sensor installs HoldExposure and a
// pending-exposure step that does nothing.
void InstallS5K4B1FX04Exposure(SensorOps* ops, GainRecord* gains) {
    InstallExposureFor<kExposure>(ops, gains, {.resetExposure = ResetExposure,
                                               .getExposureTarget = exposure_shared::S5KExposureTarget,
                                               .setColorMatrix = ColourMatrixAtRest<S5K83AFXColourMatrix>,
                                               .setWhiteBalancePreset = exposure_shared::S5K4B1FX04SetWhiteBalancePreset,
                                               .holdExposure = HoldExposure,
                                               .applyPendingExposure = NoPendingExposure});
}

// Returns the entries of the table with the given letter from kTables.
const ExposureEntry* S5K4B1FX04ExposureTable(char letter) { return LetteredEntries(kTables, letter); }
