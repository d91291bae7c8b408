// OV9650: exposure and flicker tables, the exposure loop's registers and target, its clock
// writer, the table selection, white-balance presets and the colour matrix.
#include "imaging/colour_matrix.h"
#include "sensors/bridge_registers.h"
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

// Model for every table but C and D, which use kFastModel.
constexpr exposure_model::Model kModel = exposure_model::OmniVision;
constexpr exposure_model::Model kFastModel = exposure_model::OV9650Fast;

// Half-periods in lines at each table's first divider: the SXGA timing (316 lines per 10 ms at
// divider 0) for A and B at divider 2, and with the fast clock writer (the 113 module at full
// width, C and D: the line stretches by (d + 4) / 4) at divider 0; the VGA timing (300 lines per
// 10 ms) for E to L, at divider 1 (200 lines per 10 ms) for E to H. The stated start thresholds
// of C and D are kept as thresholds; the entry they select is the first whole half-period at or
// above them.

constexpr ExposureTableShape kShapeA{.count = 159, .dividers = {2,4,14}, .dividerCount = 3, .mains = 50,
                                     .start = 158, .longest = 947, .gainLo = 4, .gainHi = 13,
                                     .halfNum = 158, .halfDen = 1};
// Built at compile time; the static_assert below checks it against kShapeA and the same model, so
// a shape edit the builder cannot meet stops the build.
constexpr auto kTableA = BuildExposureTable<159>(kShapeA, kModel);
static_assert(AsStated(kTableA, kShapeA, kModel) && Count(kTableA.entries, 159),
              "table A: 159 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// 60 Hz twin of A: the half-period is 395/3 = 131.67 lines (158 × 5/6), so the whole-line start is
// 132; one entry more than A.
constexpr ExposureTableShape kShapeB{.count = 160, .dividers = {2,4,14}, .dividerCount = 3, .mains = 60,
                                     .start = 132, .longest = 987, .gainLo = 4, .gainHi = 13,
                                     .halfNum = 395, .halfDen = 3};
constexpr auto kTableB = BuildExposureTable<160>(kShapeB, kModel);
static_assert(AsStated(kTableB, kShapeB, kModel) && Count(kTableB.entries, 160),
              "table B: 160 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// Fast-clock 50 Hz table at divider 0: 316 lines per half-period, with the start of 263 kept below
// it as a threshold.
constexpr ExposureTableShape kShapeC{.count = 143, .dividers = {0,2,6}, .dividerCount = 3, .mains = 50,
                                     .start = 263, .longest = 965, .gainLo = 4, .gainHi = 13,
                                     .halfNum = 316, .halfDen = 1};
// Uses kFastModel, and the assert below checks against the same model; mixing kModel into either
// line would break the check.
constexpr auto kTableC = BuildExposureTable<143>(kShapeC, kFastModel);
static_assert(AsStated(kTableC, kShapeC, kFastModel) && Count(kTableC.entries, 143),
              "table C: 143 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// 60 Hz fast-clock twin of C: 790/3 = 263.33 lines per half-period, which is 316 × 5/6.
constexpr ExposureTableShape kShapeD{.count = 143, .dividers = {0,2,6}, .dividerCount = 3, .mains = 60,
                                     .start = 219, .longest = 987, .gainLo = 4, .gainHi = 13,
                                     .halfNum = 790, .halfDen = 3};
constexpr auto kTableD = BuildExposureTable<143>(kShapeD, kFastModel);
static_assert(AsStated(kTableD, kShapeD, kFastModel) && Count(kTableD.entries, 143),
              "table D: 143 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// VGA 50 Hz at divider 1: 200 lines per half-period; gain starts at 0 here against 4 in A to D,
// and the longest shutter is 500.
constexpr ExposureTableShape kShapeE{.count = 119, .dividers = {1,3,6,10}, .dividerCount = 4, .mains = 50,
                                     .start = 200, .longest = 500, .gainLo = 0, .gainHi = 13,
                                     .halfNum = 200, .halfDen = 1};
constexpr auto kTableE = BuildExposureTable<119>(kShapeE, kModel);
static_assert(AsStated(kTableE, kShapeE, kModel) && Count(kTableE.entries, 119),
              "table E: 119 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// 60 Hz twin of E: 500/3 = 166.67 lines, so the start is 167; eight entries fewer than E.
constexpr ExposureTableShape kShapeF{.count = 111, .dividers = {1,3,6,10}, .dividerCount = 4, .mains = 60,
                                     .start = 167, .longest = 500, .gainLo = 0, .gainHi = 13,
                                     .halfNum = 500, .halfDen = 3};
constexpr auto kTableF = BuildExposureTable<111>(kShapeF, kModel);
static_assert(AsStated(kTableF, kShapeF, kModel) && Count(kTableF.entries, 111),
              "table F: 111 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// G adds divider 22 to E's four dividers, giving 13 more entries (132 against 119).
constexpr ExposureTableShape kShapeG{.count = 132, .dividers = {1,3,6,10,22}, .dividerCount = 5, .mains = 50,
                                     .start = 200, .longest = 500, .gainLo = 0, .gainHi = 13,
                                     .halfNum = 200, .halfDen = 1};
constexpr auto kTableG = BuildExposureTable<132>(kShapeG, kModel);
static_assert(AsStated(kTableG, kShapeG, kModel) && Count(kTableG.entries, 132),
              "table G: 132 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// 60 Hz twin of G with the same 500/3 half-period as F.
constexpr ExposureTableShape kShapeH{.count = 125, .dividers = {1,3,6,10,22}, .dividerCount = 5, .mains = 60,
                                     .start = 167, .longest = 500, .gainLo = 0, .gainHi = 13,
                                     .halfNum = 500, .halfDen = 3};
constexpr auto kTableH = BuildExposureTable<125>(kShapeH, kModel);
static_assert(AsStated(kTableH, kShapeH, kModel) && Count(kTableH.entries, 125),
              "table H: 125 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// VGA timing at divider 0: 300 lines per half-period; gain spans 2 to 17 and the longest shutter
// is 450.
constexpr ExposureTableShape kShapeI{.count = 138, .dividers = {0,1,2,3,5}, .dividerCount = 5, .mains = 50,
                                     .start = 300, .longest = 450, .gainLo = 2, .gainHi = 17,
                                     .halfNum = 300, .halfDen = 1};
constexpr auto kTableI = BuildExposureTable<138>(kShapeI, kModel);
static_assert(AsStated(kTableI, kShapeI, kModel) && Count(kTableI.entries, 138),
              "table I: 138 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// 60 Hz twin of I: 300 × 5/6 = 250 lines, a whole number, so halfDen stays 1; gain reaches 18 and
// the shutter 500.
constexpr ExposureTableShape kShapeJ{.count = 138, .dividers = {0,1,2,3,5}, .dividerCount = 5, .mains = 60,
                                     .start = 250, .longest = 500, .gainLo = 2, .gainHi = 18,
                                     .halfNum = 250, .halfDen = 1};
constexpr auto kTableJ = BuildExposureTable<138>(kShapeJ, kModel);
static_assert(AsStated(kTableJ, kShapeJ, kModel) && Count(kTableJ.entries, 138),
              "table J: 138 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeK{.count = 152, .dividers = {0,1,2,3,5,11}, .dividerCount = 6, .mains = 50,
                                     .start = 300, .longest = 450, .gainLo = 2, .gainHi = 17,
                                     .halfNum = 300, .halfDen = 1};
constexpr auto kTableK = BuildExposureTable<152>(kShapeK, kModel);
static_assert(AsStated(kTableK, kShapeK, kModel) && Count(kTableK.entries, 152),
              "table K: 152 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// 60 Hz twin of K, one entry longer.
constexpr ExposureTableShape kShapeL{.count = 153, .dividers = {0,1,2,3,5,11}, .dividerCount = 6, .mains = 60,
                                     .start = 250, .longest = 500, .gainLo = 2, .gainHi = 18,
                                     .halfNum = 250, .halfDen = 1};
constexpr auto kTableL = BuildExposureTable<153>(kShapeL, kModel);
static_assert(AsStated(kTableL, kShapeL, kModel) && Count(kTableL.entries, 153),
              "table L: 153 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// Maps each letter TableFor can return to its shape and entries; every letter A to L is listed
// once.
constexpr LetteredTable kTables[] = {
    {'A', &kShapeA, kTableA.entries.data()},
    {'B', &kShapeB, kTableB.entries.data()},
    {'C', &kShapeC, kTableC.entries.data()},
    {'D', &kShapeD, kTableD.entries.data()},
    {'E', &kShapeE, kTableE.entries.data()},
    {'F', &kShapeF, kTableF.entries.data()},
    {'G', &kShapeG, kTableG.entries.data()},
    {'H', &kShapeH, kTableH.entries.data()},
    {'I', &kShapeI, kTableI.entries.data()},
    {'J', &kShapeJ, kTableJ.entries.data()},
    {'K', &kShapeK, kTableK.entries.data()},
    {'L', &kShapeL, kTableL.entries.data()},
};


// WriteClock and TableFor both compare SensorType against this code, so changing it moves the
// clock writer and the table choice together.
constexpr ULONG kCodeA = 112;  // the module variant with the A tables at 1280 and the K/L/G/H ones
// Bridge interface timing written by ResetExposure: kTimingSlow in low-light mode, kTimingNormal
// otherwise, the same 0x0A the set-up list starts with.
constexpr UCHAR kTimingNormal = 0x0A;
constexpr UCHAR kTimingSlow = 0x1A;

// Splits the shutter into its upper bits (Shutter / 4, low byte) and its two lowest bits: 947
// writes 236 and 3. The last parameter is unused.
void WriteShutter(LibHandle handle, LibBlock*, SensorOps* ops, ULONG) {
    WriteOV60(handle, omnivision::RegShutterHigh, static_cast<USHORT>((ops->Shutter / 4) & 0xFF));
    WriteOV60(handle, omnivision::RegShutterLow2, static_cast<USHORT>(ops->Shutter & 3));
}

// Only the low byte of ExposureGain reaches the sensor; 260 would write 4.
void WriteGain(LibHandle handle, LibBlock*, SensorOps* ops) {
    WriteOV60(handle, omnivision::RegGain, static_cast<USHORT>(ops->ExposureGain & 0xFF));
}

// The clock writer: the slow timing of every case but the 113 module at full 1280 width, which
// runs the fast clock control two dividers further on.
void WriteClock(LibHandle handle, LibBlock* block, SensorOps* ops) {
    // Without a config nothing is written, ClockSettle included.
    LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    const ULONG d = ops->ClockDivider;
    // The same conditions as TableFor's slow-table test, so the slow clock runs exactly when A or
    // B is chosen at 1280 and at every other width.
    if (c->SensorWidth != 1280 || c->LowLightMode == 1 || c->Custom14 == 1 || c->BoardType == 17 ||
        c->SensorType == kCodeA) {
        // The divider is masked to six bits: 70 would write 6.
        WriteBridgeRegister(handle, bridge_reg::ClockDivider, static_cast<UCHAR>(d & 0x3F));
        WriteBridgeRegister(handle, bridge_reg::ClockControl, 0xB0);
    } else {
        // The fast path adds 2 before masking, so divider 0 writes 2 and 62 wraps to 0.
        WriteBridgeRegister(handle, bridge_reg::ClockDivider, static_cast<UCHAR>((d + 2) & 0x3F));
        WriteBridgeRegister(handle, bridge_reg::ClockControl, 0xF0);
    }
    SettleStore(c->ClockSettle, 2);
}

// Positional ExposureSensor fields; the 5 after the list matches its five pairs, as the 4 does
// after the four pairs in the PO1030 constants.
constexpr ExposureSensor kExposure{
    6, 6, {{{80, 14}, {64, 10}, {48, 8}, {24, 4}, {16, 2}}}, 5, WriteShutter, WriteGain, WriteClock,
    2, false, ExposureWrite::Pending, ExposureWrite::Pending,
    2, false, -1, ExposureWrite::Pending, ExposureWrite::AtOnce, true,
    {WriteOV60, DebugPrint::None, true, false}};


// AeTarget less the sensor's tone base, plus 68 for gamma type 1 or 78 otherwise: AeTarget 60,
// tone base 16 and gamma type 0 give 122. Returns 0 without a config.
LONG GetExposureTarget(LibHandle handle, LibBlock* block, LONG) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return 0;
    return static_cast<LONG>(c->AeTarget) - SensorToneOf(c->SensorType).toneBase + (c->GammaType == 1 ? 68 : 78);
}

// Chooses the table letter; hz50 picks the first letter of each pair, anything else the second.
char TableFor(const LibConfig* c, bool hz50) {
    const bool slow = c->LowLightMode == 1;
    const bool codeA = c->SensorType == kCodeA;
    // At 1280 width the fast C/D tables are used only when none of the slow conditions holds,
    // matching WriteClock.
    if (c->SensorWidth == 1280) {
        const bool slowTable = slow || c->Custom14 == 1 || c->BoardType == 17 || codeA;
        return slowTable ? (hz50 ? 'A' : 'B') : (hz50 ? 'C' : 'D');
    }
    // Below 1280, low-light mode always takes G/H, whatever the output width or module code.
    if (slow) return hz50 ? 'G' : 'H';
    // 640 output gives G/H for the code-112 module and E/F for others; any other width gives K/L
    // or I/J, so width 320 on code 113 at 50 Hz gives I.
    if (c->OutWidth == 640) return codeA ? (hz50 ? 'G' : 'H') : (hz50 ? 'E' : 'F');
    return codeA ? (hz50 ? 'K' : 'L') : (hz50 ? 'I' : 'J');
}

void ResetExposure(LibHandle handle, LibBlock* block, SensorOps* ops, LibConfig* c, GainRecord*) {
    if (!ops || !c) return;
    const Mains mains = MainsFrom(ops->LightFrequency);
    // An unknown light frequency leaves exposure state and registers untouched.
    if (mains == Mains::Unknown) return;
    const bool slow = c->LowLightMode == 1;
    // Mains::None reaches TableFor as not-50 Hz, so it gets the 60 Hz letter; it is then passed
    // separately to LetteredTableStart.
    const char letter = TableFor(c, mains == Mains::Hz50);
    const ExposureEntry* first = LetteredTableStart(kTables, letter, mains == Mains::None);
    LONG count = CountToEnd(first);
    // Custom14 outside low-light drops the last 21 entries, so starting at the first entry of A
    // its 159 would become 138.
    if (!slow && c->Custom14 == 1) count -= 21;
    EnterExposureTable(ops, first, count, 1, 4, LowLightIndexRule::Quarters, slow);

    // The bridge clock is reset to divider 0 with control 0xB0 before WriteClock writes
    // ops->ClockDivider on the path it selects.
    WriteBridgeRegister(handle, bridge_reg::ClockDivider, 0x00);
    WriteBridgeRegister(handle, bridge_reg::ClockControl, 0xB0);
    WriteBridgeRegister(handle, bridge_reg::InterfaceTiming, slow ? kTimingSlow : kTimingNormal);
    WriteClock(handle, block, ops);
    WriteShutter(handle, block, ops, 0);
    WriteGain(handle, block, ops);
    // Set after the direct writes, so both written flags match the registers just loaded.
    ops->GainWritten = ops->ClockWritten = 1;
    // Called through ops without a null check, so initDemosaicThreshold must be installed before
    // ResetExposure runs.
    ops->initDemosaicThreshold(handle, block, ops);
}

// Four RGB presets with green fixed at 255; the first two are identical.
constexpr WbPresetTable kPresets{{{{345, 255, 322}, {345, 255, 322}, {204, 255, 414}, {264, 255, 388}}}, true, true};



}  // namespace

void OV9650ColourMatrix(LibHandle handle, LibBlock* block, LONG b) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    // Diagonal (216 - b) × 4096 / 412 and off-diagonal (b - 10) × 2048 / 412, so each row sums to
    // 2048 up to truncation: b 10 gives 2048 and 0, b 113 gives 1024 and 512.
    const LONG d = ((216 - b) * 4096) / 412, o = ((b - 10) * 2048) / 412;
    const colour::SensorMatrix m{{{d, o, o}, {o, d, o}, {o, o, d}}};
    // The divisor is SaDivitor plus 2 for gamma type 0, plus 1 for any other gamma type.
    const LONG divisor = static_cast<LONG>(c->SaDivitor) + (c->GammaType == 0 ? 2 : 1);
    KV_BuildColourMatrices(handle, block, 0, static_cast<LONG>(c->SaBase), divisor, m);
}

void InstallOV9650Exposure(SensorOps* ops, GainRecord* gains) {
    // Joins the sensor constants with this file's four routines; the PO1030 installs the same set.
    InstallExposureFor<kExposure>(ops, gains, {.resetExposure = ResetExposure,
                                               .getExposureTarget = GetExposureTarget,
                                               .setColorMatrix = ColourMatrixAtRest<OV9650ColourMatrix>,
                                               .setWhiteBalancePreset = WhiteBalancePresetFrom<kPresets>});
}

// Looks a letter up in kTables, whose letters run A to L.
const ExposureEntry* OV9650ExposureTable(char letter) { return LetteredEntries(kTables, letter); }
