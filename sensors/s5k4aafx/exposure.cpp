// S5K4AAFX: exposure and flicker tables, the exposure loop's registers and target, the table
// selection, white-balance presets and the colour matrix.
#include "imaging/colour_matrix.h"
#include "sensors/bridge_registers.h"
#include "sensors/exposure_debug.h"
#include "sensors/exposure_install.h"
#include "sensors/exposure_sensors.h"
#include "sensors/exposure_step.h"
#include "sensors/exposure_tables.h"
#include "sensors/register_writers.h"
#include "sensors/s5k4aafx/registers.h"
#include "sensors/table_selection.h"
#include "sensors/white_balance_step.h"

namespace {

using namespace exposure_check;

constexpr exposure_model::Model kModel = exposure_model::S5K4AAFX;

// Tables come in pairs by mains, 50 Hz then 60 Hz (A/B, C/D, E/F, G/H). In every shape halfNum
// equals start with halfDen 1, and longest is a whole multiple of start: 3 times for A, 4 for B.
constexpr ExposureTableShape kShapeA{.count = 158, .dividers = {0,1,2,3}, .dividerCount = 4, .mains = 50,
                                     .start = 166, .longest = 498, .gainLo = 9, .gainHi = 28,
                                     .halfNum = 166, .halfDen = 1};
constexpr auto kTableA = BuildExposureTable<158>(kShapeA, kModel);
// Built at compile time, so a shape edit that breaks the stated properties or the entry count
// stops the build.
static_assert(AsStated(kTableA, kShapeA, kModel) && Count(kTableA.entries, 158),
              "table A: 158 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeB{.count = 152, .dividers = {0,1,2,3}, .dividerCount = 4, .mains = 60,
                                     .start = 134, .longest = 536, .gainLo = 9, .gainHi = 28,
                                     .halfNum = 134, .halfDen = 1};
constexpr auto kTableB = BuildExposureTable<152>(kShapeB, kModel);
static_assert(AsStated(kTableB, kShapeB, kModel) && Count(kTableB.entries, 152),
              "table B: 152 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeC{.count = 148, .dividers = {0,1,2}, .dividerCount = 3, .mains = 50,
                                     .start = 176, .longest = 1056, .gainLo = 9, .gainHi = 28,
                                     .halfNum = 176, .halfDen = 1};
constexpr auto kTableC = BuildExposureTable<148>(kShapeC, kModel);
static_assert(AsStated(kTableC, kShapeC, kModel) && Count(kTableC.entries, 148),
              "table C: 148 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeD{.count = 145, .dividers = {0,1,2}, .dividerCount = 3, .mains = 60,
                                     .start = 147, .longest = 1029, .gainLo = 9, .gainHi = 28,
                                     .halfNum = 147, .halfDen = 1};
constexpr auto kTableD = BuildExposureTable<145>(kShapeD, kModel);
static_assert(AsStated(kTableD, kShapeD, kModel) && Count(kTableD.entries, 145),
              "table D: 145 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeE{.count = 120, .dividers = {0,1,2}, .dividerCount = 3, .mains = 50,
                                     .start = 120, .longest = 960, .gainLo = 9, .gainHi = 21,
                                     .halfNum = 120, .halfDen = 1};
constexpr auto kTableE = BuildExposureTable<120>(kShapeE, kModel);
static_assert(AsStated(kTableE, kShapeE, kModel) && Count(kTableE.entries, 120),
              "table E: 120 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeF{.count = 120, .dividers = {0,1,2}, .dividerCount = 3, .mains = 60,
                                     .start = 100, .longest = 1000, .gainLo = 9, .gainHi = 19,
                                     .halfNum = 100, .halfDen = 1};
constexpr auto kTableF = BuildExposureTable<120>(kShapeF, kModel);
static_assert(AsStated(kTableF, kShapeF, kModel) && Count(kTableF.entries, 120),
              "table F: 120 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeG{.count = 117, .dividers = {1,2}, .dividerCount = 2, .mains = 50,
                                     .start = 176, .longest = 1056, .gainLo = 9, .gainHi = 19,
                                     .halfNum = 176, .halfDen = 1};
constexpr auto kTableG = BuildExposureTable<117>(kShapeG, kModel);
static_assert(AsStated(kTableG, kShapeG, kModel) && Count(kTableG.entries, 117),
              "table G: 117 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeH{.count = 114, .dividers = {1,2}, .dividerCount = 2, .mains = 60,
                                     .start = 147, .longest = 1029, .gainLo = 9, .gainHi = 21,
                                     .halfNum = 147, .halfDen = 1};
constexpr auto kTableH = BuildExposureTable<114>(kShapeH, kModel);
static_assert(AsStated(kTableH, kShapeH, kModel) && Count(kTableH.entries, 114),
              "table H: 114 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// The letters here must match those that TableFor returns; LetteredTableStart and LetteredEntries
// find tables through this array.
constexpr LetteredTable kTables[] = {
    {'A', &kShapeA, kTableA.entries.data()},
    {'B', &kShapeB, kTableB.entries.data()},
    {'C', &kShapeC, kTableC.entries.data()},
    {'D', &kShapeD, kTableD.entries.data()},
    {'E', &kShapeE, kTableE.entries.data()},
    {'F', &kShapeF, kTableF.entries.data()},
    {'G', &kShapeG, kTableG.entries.data()},
    {'H', &kShapeH, kTableH.entries.data()},
};


constexpr UCHAR kRegClock = 0x02;
constexpr UCHAR kRegShutter = 0x0F;  // 16 bits
constexpr UCHAR kRegGainLow = 0x1F;
constexpr UCHAR kRegGainHigh = 0x20;
// Register page that holds the shutter, gain and clock registers; ResetExposure selects it before
// writing them.
constexpr UCHAR kExposurePage = 0x02;

void WriteShutter(LibHandle handle, LibBlock*, SensorOps* ops, ULONG) {
    // A direct 16-bit write on the 0x5A bus; shutter values above 65535 keep only their low 16
    // bits.
    WriteSensorRegister16(handle, sensor_bus::Samsung5A, kRegShutter, static_cast<USHORT>(ops->Shutter));
}
void WriteGain(LibHandle handle, LibBlock*, SensorOps* ops) {
    // Writes only the gain's low byte; only ResetExposure writes the high byte.
    WriteSS5A(handle, kRegGainLow, static_cast<USHORT>(ops->ExposureGain & 0xFF));
}
void WriteClock(LibHandle handle, LibBlock* block, SensorOps* ops) {
    // Dividers 0 to 3 give 14, 22, 30 and 38.
    WriteSS5A(handle, kRegClock, static_cast<USHORT>(((ops->ClockDivider + 1) * 8 + 6) & 0xFF));
    if (LibConfig* c = KV_GetConfig(handle, block)) SettleStore(c->ClockSettle, 2);
}

// Wires the three writers above into the shared exposure step, with WriteSS5A as the debug writer.
constexpr ExposureSensor kExposure{
    4, 6, {{{80, 10}, {64, 8}, {48, 6}, {24, 3}, {16, 2}}}, 5, WriteShutter, WriteGain, WriteClock,
    -1, false, ExposureWrite::Pending, ExposureWrite::Pending,
    -1, false, -1, ExposureWrite::Pending, ExposureWrite::AtOnce, true,
    {WriteSS5A, DebugPrint::S5K4AAFXAfter, false, false}};


LONG GetExposureTarget(LibHandle handle, LibBlock* block, LONG) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return 0;
    // Example: AeTarget 100 with a tone base of 20 gives 152 at GammaType 1 and 162 otherwise; a
    // missing config gives 0.
    return static_cast<LONG>(c->AeTarget) - SensorToneOf(c->SensorType).toneBase + (c->GammaType == 1 ? 72 : 82);
}

// Size decides the pair and hz50 picks the member. 1024-wide sensors, and 1280-wide ones of height
// 800, 960 or 1024, get E/F; 1280 x 1200 gets G/H; other 1280-wide heights get C/D; every other
// width gets A/B.
char TableFor(const LibConfig* c, bool hz50) {
    if (c->SensorWidth == 1024) return hz50 ? 'E' : 'F';
    if (c->SensorWidth == 1280) {
        const ULONG h = c->SensorHeight;
        if (h == 800 || h == 960 || h == 1024) return hz50 ? 'E' : 'F';
        if (h == 1200) return hz50 ? 'G' : 'H';
        return hz50 ? 'C' : 'D';
    }
    return hz50 ? 'A' : 'B';
}

void ResetExposure(LibHandle handle, LibBlock* block, SensorOps* ops, LibConfig* c, GainRecord*) {
    if (!ops || !c) return;
    const Mains mains = MainsFrom(ops->LightFrequency);
    // Unknown mains leaves the exposure state and registers untouched. Mains::None still
    // continues, with hz50 false, so the 60 Hz member of the pair is chosen.
    if (mains == Mains::Unknown) return;
    const bool slow = c->LowLightMode == 1;
    const char letter = TableFor(c, mains == Mains::Hz50);
    const ExposureEntry* first = LetteredTableStart(kTables, letter, mains == Mains::None);
    // Outside low-light mode the frame rate is never lowered: only dividers 0 and 1 are used.
    const LONG count = slow ? CountToEnd(first) : CountWhileDividerBelow(first, 2);
    EnterExposureTable(ops, first, count, 1, 8, LowLightIndexRule::Quarters, slow);

    WriteBridgeRegister(handle, bridge_reg::ClockDivider, 0x00);
    // Bridge clock control is 0xA0 only when a 1280-wide sensor feeds a narrower output, and 0xF0
    // otherwise.
    WriteBridgeRegister(handle, bridge_reg::ClockControl, c->SensorWidth == 1280 && c->OutWidth != 1280 ? 0xA0 : 0xF0);
    WriteS5K4AAWindowList(handle, c, ops->LightFrequency);
    // Plain WriteSS5A writes land on the current page, so page 2 is selected here, after the
    // window list and before every exposure register write.
    WriteSS5A(handle, SamsungPageSelect, kExposurePage);
    // Also sets ClockSettle to 2.
    WriteClock(handle, block, ops);
    WriteShutter(handle, block, ops, 0);
    // Unlike WriteGain, the reset writes both gain bytes, low byte then high byte.
    WriteSS5A(handle, kRegGainLow, static_cast<USHORT>(ops->ExposureGain & 0xFF));
    WriteSS5A(handle, kRegGainHigh, static_cast<USHORT>(ops->ExposureGain >> 8));
    // Both flags are set because the clock and gain were just written directly.
    ops->GainWritten = ops->ClockWritten = 1;
    SettleStore(c->ExposureSettle, 2);
}

// Four presets of three values, with the middle value 256 in each; the first and third presets are
// equal.
constexpr WbPresetTable kPresets{{{{280, 256, 409}, {397, 256, 288}, {280, 256, 409}, {267, 256, 419}}}, true, true};



}  // namespace

void S5K4AAFXColourMatrix(LibHandle handle, LibBlock* block, LONG b) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    // Each row sums to about 2048, since d + 2o = 206 * 4096 / 412. Example: b = 10 gives d = 2048
    // and o = 0, so there is no mixing; b = 216 gives d = 0 and o = 1024. Integer division can
    // drop a little from the sum.
    const LONG d = ((216 - b) * 4096) / 412, o = ((b - 10) * 2048) / 412;
    const colour::SensorMatrix m{{{d, o, o}, {o, d, o}, {o, o, d}}};
    KV_BuildColourMatrices(handle, block, 0, static_cast<LONG>(c->SaBase), static_cast<LONG>(c->SaDivitor) - 1, m);
}

void InstallS5K4AAFXExposure(SensorOps* ops, GainRecord* gains) {
    // Installs the shared exposure step with this sensor's reset, target, colour matrix (applied
    // at rest) and white-balance presets.
    InstallExposureFor<kExposure>(ops, gains, {.resetExposure = ResetExposure,
                                               .getExposureTarget = GetExposureTarget,
                                               .setColorMatrix = ColourMatrixAtRest<S5K4AAFXColourMatrix>,
                                               .setWhiteBalancePreset = WhiteBalancePresetFrom<kPresets>});
}

const ExposureEntry* S5K4AAFXExposureTable(char letter) { return LetteredEntries(kTables, letter); }
