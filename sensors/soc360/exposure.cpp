// SOC360: exposure and flicker tables, the exposure loop's registers and target, the table
// selection, white-balance presets and the colour matrix (which OV7725's frame routine uses too).
#include "imaging/colour_matrix.h"
#include "sensors/exposure_debug.h"
#include "sensors/exposure_install.h"
#include "sensors/exposure_sensors.h"
#include "sensors/exposure_step.h"
#include "sensors/exposure_tables.h"
#include "sensors/omnivision_exposure.h"
#include "sensors/register_writers.h"
#include "sensors/table_selection.h"
#include "sensors/white_balance_step.h"

namespace {

using namespace exposure_check;

// Every table below is built and checked with this one model, so the entries and their static
// checks follow the same rules.
constexpr exposure_model::Model kModel = exposure_model::SOC360;

// The divider of these tables never reaches the sensor, so every table's half-period is that of
// its one line time: 100 lines at 50 Hz, 83.3 at 60 Hz. The slow tables' stated start threshold
// of 50 lines (half of it) is kept as a threshold; it selects the first whole half-period.

constexpr ExposureTableShape kShapeA{.count = 240, .dividers = {0,2}, .dividerCount = 2, .mains = 50,
                                     .start = 100, .longest = 450, .gainLo = 32, .gainHi = 484,
                                     .halfNum = 100, .halfDen = 1};
// Built at compile time; the template count 240 must equal kShapeA.count, or the Count check below
// stops the build.
constexpr auto kTableA = BuildExposureTable<240>(kShapeA, kModel);
// A table that differs from its stated shape, or that does not end after exactly 240 entries,
// stops the build here rather than reaching the exposure loop.
static_assert(AsStated(kTableA, kShapeA, kModel) && Count(kTableA.entries, 240),
              "table A: 240 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// The 60 Hz counterpart of A: halfNum/halfDen 250/3 gives 83.33 lines, a longest shutter of 500
// instead of 450, and two more entries.
constexpr ExposureTableShape kShapeB{.count = 242, .dividers = {0,2}, .dividerCount = 2, .mains = 60,
                                     .start = 100, .longest = 500, .gainLo = 32, .gainHi = 484,
                                     .halfNum = 250, .halfDen = 3};
constexpr auto kTableB = BuildExposureTable<242>(kShapeB, kModel);
static_assert(AsStated(kTableB, kShapeB, kModel) && Count(kTableB.entries, 242),
              "table B: 242 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// Chosen by ResetExposure at 50 Hz in low-light mode or at a wide output. It has dividers 2 and 4,
// the lower start threshold, and gain up to 511.
constexpr ExposureTableShape kShapeC{.count = 305, .dividers = {2,4}, .dividerCount = 2, .mains = 50,
                                     .start = 50, .longest = 500, .gainLo = 32, .gainHi = 511,
                                     .halfNum = 100, .halfDen = 1};
constexpr auto kTableC = BuildExposureTable<305>(kShapeC, kModel);
static_assert(AsStated(kTableC, kShapeC, kModel) && Count(kTableC.entries, 305),
              "table C: 305 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// The 60 Hz table for low-light mode or a wide output.
constexpr ExposureTableShape kShapeD{.count = 260, .dividers = {2,4}, .dividerCount = 2, .mains = 60,
                                     .start = 50, .longest = 500, .gainLo = 32, .gainHi = 511,
                                     .halfNum = 250, .halfDen = 3};
constexpr auto kTableD = BuildExposureTable<260>(kShapeD, kModel);
static_assert(AsStated(kTableD, kShapeD, kModel) && Count(kTableD.entries, 260),
              "table D: 260 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// ResetExposure and SOC360ExposureTable look tables up here by letter, and a letter not listed
// yields null.
constexpr LetteredTable kTables[] = {
    {'A', &kShapeA, kTableA.entries.data()},
    {'B', &kShapeB, kTableB.entries.data()},
    {'C', &kShapeC, kTableC.entries.data()},
    {'D', &kShapeD, kTableD.entries.data()},
};


// Register 01 takes 4 before the exposure registers are written.
constexpr UCHAR kRegExposureSetup = 0x01;
// Takes ops->Shutter cut to 16 bits; the largest shutter in these tables, 500, fits.
constexpr UCHAR kRegShutter = 0x09;
constexpr UCHAR kRegGain = 0x35;
constexpr USHORT kExposureSetup = 4;

// The fourth argument is ignored, and only the shutter register is written.
void WriteShutter(LibHandle handle, LibBlock*, SensorOps* ops, ULONG) {
    WriteSOC(handle, kRegShutter, static_cast<USHORT>(ops->Shutter));
}
void WriteGain(LibHandle handle, LibBlock*, SensorOps* ops) { WriteSOC(handle, kRegGain, ops->ExposureGain); }
// Installed as the clock writer, so a divider change in the loop sends nothing to the sensor.
void WriteNoClock(LibHandle, LibBlock*, SensorOps*) {}

// The exposure loop's description, given to InstallExposureFor as a template argument together
// with the three writers above and WriteSOC for debug writes.
constexpr ExposureSensor kExposure{
    6, 6, {{{72, 10}, {60, 6}, {48, 3}, {24, 2}}}, 4, WriteShutter, WriteGain, WriteNoClock,
    -1, true, ExposureWrite::Always, ExposureWrite::SettleOnly,
    -1, true, -1, ExposureWrite::Always, ExposureWrite::SettleOnly, true,
    {WriteSOC, DebugPrint::HexPairAfter, true, false}};


// AeTarget plus 68 when GammaType is 1, else plus 78. For example, AeTarget 50 gives 118 or 128.
// Without a configuration the target is 0.
LONG GetExposureTarget(LibHandle handle, LibBlock* block, LONG) {
    const LibConfig* c = KV_GetConfig(handle, block);
    return c ? static_cast<LONG>(c->AeTarget) + (c->GammaType == 1 ? 68 : 78) : 0;
}

// Chooses the table, enters it, then writes register 01, the shutter and the gain in that order
// before marking both writes done.
void ResetExposure(LibHandle handle, LibBlock* block, SensorOps* ops, LibConfig* c, GainRecord*) {
    if (!ops || !c) return;
    const Mains mains = MainsFrom(ops->LightFrequency);
    // An unrecognised LightFrequency returns before anything is changed, so the previous table and
    // registers stay.
    if (mains == Mains::Unknown) return;
    const bool slow = c->LowLightMode == 1;
    const bool slowOrWide = slow || omnivision::Wide(c->SensorWidth);
    // Mains::None is not Hz50, so it takes the 60 Hz tables. For example, 60 Hz or None, not
    // low-light and narrow gives B; 50 Hz in low-light mode gives C.
    const char letter = mains == Mains::Hz50 ? (slowOrWide ? 'C' : 'A') : (slowOrWide ? 'D' : 'B');
    // With no mains frequency the loop enters at the table's first entry instead of at its start
    // threshold.
    const ExposureEntry* first = LetteredTableStart(kTables, letter, mains == Mains::None);
    // Starts at count/8 and sets the low-light index by quarters. For all 240 entries of A, the
    // index is 30 and the low-light index is 210, or 180 in low-light mode.
    EnterExposureTable(ops, first, CountToEnd(first), 1, 8, LowLightIndexRule::Quarters, slow);
    SettleStore(c->ClockSettle, 2);
    WriteSOC(handle, kRegExposureSetup, kExposureSetup);
    WriteShutter(handle, block, ops, 0);
    WriteGain(handle, block, ops);
    // Both flags are set, though WriteNoClock wrote nothing for the clock.
    ops->GainWritten = ops->ClockWritten = 1;
    SettleStore(c->ExposureSettle, 2);
}

// Codes 0, 1 and 3 share one set of gains and code 2 has its own. saved is false, so FirstAWB is
// never read. otherKeepsGains leaves the gains alone for codes 4 and up.
constexpr WbPresetTable kPresets{{{{341, 256, 362}, {341, 256, 362}, {229, 256, 430}, {341, 256, 362}}}, true, false};



}  // namespace

// b is a percentage. The diagonal is (50-b)*4096/100 and the off-diagonal is b*2048/100, so each
// row sums to about 2048. For example, b=10 gives 1638 and 204, a row sum of 2046 after
// truncation; b=0 gives a diagonal of 2048 with zeros elsewhere.
void SOC360ColourMatrix(LibHandle handle, LibBlock* block, LONG b) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    const LONG d = ((50 - b) * 4096) / 100, o = (b * 2048) / 100;
    const colour::SensorMatrix m{{{d, o, o}, {o, d, o}, {o, o, d}}};
    KV_BuildColourMatrices(handle, block, 0, static_cast<LONG>(c->SaBase), static_cast<LONG>(c->SaDivitor), m);
}

// Puts the SOC360 routines and kExposure's writers into ops through the common installer.
void InstallSOC360Exposure(SensorOps* ops, GainRecord* gains) {
    InstallExposureFor<kExposure>(ops, gains, {.resetExposure = ResetExposure,
                                               .getExposureTarget = GetExposureTarget,
                                               .setColorMatrix = ColourMatrixAtRest<SOC360ColourMatrix>,
                                               .setWhiteBalancePreset = WhiteBalancePresetFrom<kPresets>,
                                               .applyPendingExposure = NoPendingExposure});
}

// Null for any letter other than A to D.
const ExposureEntry* SOC360ExposureTable(char letter) { return LetteredEntries(kTables, letter); }
