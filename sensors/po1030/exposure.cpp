// PO1030: exposure and flicker tables, the exposure loop's registers and target, the table
// selection with the line timing that makes one shutter step a half-period at either mains
// frequency, white-balance presets and the colour matrix.
#include "imaging/colour_matrix.h"
#include "sensors/exposure_debug.h"
#include "sensors/exposure_install.h"
#include "sensors/exposure_sensors.h"
#include "sensors/exposure_step.h"
#include "sensors/exposure_tables.h"
#include "sensors/register_writers.h"
#include "sensors/table_selection.h"
#include "sensors/white_balance_step.h"

namespace {

using namespace exposure_check;

// One model serves all eight tables, with no fast-clock variant.
constexpr exposure_model::Model kModel = exposure_model::PO1030;

// 50 Hz at 133 lines per half-period; B uses the same 133 at 60 Hz because ResetExposure changes
// the line length for each frequency.
constexpr ExposureTableShape kShapeA{.count = 160, .dividers = {0,1,2,3,4,6}, .dividerCount = 6, .mains = 50,
                                     .start = 133, .longest = 532, .gainLo = 0, .gainHi = 18,
                                     .halfNum = 133, .halfDen = 1};
constexpr auto kTableA = BuildExposureTable<160>(kShapeA, kModel);
static_assert(AsStated(kTableA, kShapeA, kModel) && Count(kTableA.entries, 160),
              "table A: 160 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// B has no divider 6, and nine entries fewer than A.
constexpr ExposureTableShape kShapeB{.count = 151, .dividers = {0,1,2,3,4}, .dividerCount = 5, .mains = 60,
                                     .start = 133, .longest = 532, .gainLo = 0, .gainHi = 18,
                                     .halfNum = 133, .halfDen = 1};
constexpr auto kTableB = BuildExposureTable<151>(kShapeB, kModel);
static_assert(AsStated(kTableB, kShapeB, kModel) && Count(kTableB.entries, 151),
              "table B: 151 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// C and D: 133/2 = 66.5 lines per half-period, so the start is 66; gain tops out at 17.
constexpr ExposureTableShape kShapeC{.count = 131, .dividers = {2,3,4,6}, .dividerCount = 4, .mains = 50,
                                     .start = 66, .longest = 532, .gainLo = 0, .gainHi = 17,
                                     .halfNum = 133, .halfDen = 2};
constexpr auto kTableC = BuildExposureTable<131>(kShapeC, kModel);
static_assert(AsStated(kTableC, kShapeC, kModel) && Count(kTableC.entries, 131),
              "table C: 131 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// 60 Hz twin of C with six entries more.
constexpr ExposureTableShape kShapeD{.count = 137, .dividers = {2,3,4,6}, .dividerCount = 4, .mains = 60,
                                     .start = 66, .longest = 532, .gainLo = 0, .gainHi = 17,
                                     .halfNum = 133, .halfDen = 2};
constexpr auto kTableD = BuildExposureTable<137>(kShapeD, kModel);
static_assert(AsStated(kTableD, kShapeD, kModel) && Count(kTableD.entries, 137),
              "table D: 137 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// A single divider, 8: 133/5 = 26.6 lines, so the start is 26; the longest shutter is 505 rather
// than 532.
constexpr ExposureTableShape kShapeE{.count = 95, .dividers = {8}, .dividerCount = 1, .mains = 50,
                                     .start = 26, .longest = 505, .gainLo = 0, .gainHi = 18,
                                     .halfNum = 133, .halfDen = 5};
constexpr auto kTableE = BuildExposureTable<95>(kShapeE, kModel);
static_assert(AsStated(kTableE, kShapeE, kModel) && Count(kTableE.entries, 95),
              "table E: 95 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// Same shape as E at 60 Hz, but 54 entries more.
constexpr ExposureTableShape kShapeF{.count = 149, .dividers = {8}, .dividerCount = 1, .mains = 60,
                                     .start = 26, .longest = 505, .gainLo = 0, .gainHi = 18,
                                     .halfNum = 133, .halfDen = 5};
constexpr auto kTableF = BuildExposureTable<149>(kShapeF, kModel);
static_assert(AsStated(kTableF, kShapeF, kModel) && Count(kTableF.entries, 149),
              "table F: 149 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// 266/5 = 53.2 lines, so the start is 53; G and H hold 160 entries each.
constexpr ExposureTableShape kShapeG{.count = 160, .dividers = {3,4,6}, .dividerCount = 3, .mains = 50,
                                     .start = 53, .longest = 532, .gainLo = 0, .gainHi = 18,
                                     .halfNum = 266, .halfDen = 5};
constexpr auto kTableG = BuildExposureTable<160>(kShapeG, kModel);
static_assert(AsStated(kTableG, kShapeG, kModel) && Count(kTableG.entries, 160),
              "table G: 160 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeH{.count = 160, .dividers = {3,4,6}, .dividerCount = 3, .mains = 60,
                                     .start = 53, .longest = 532, .gainLo = 0, .gainHi = 18,
                                     .halfNum = 266, .halfDen = 5};
constexpr auto kTableH = BuildExposureTable<160>(kShapeH, kModel);
static_assert(AsStated(kTableH, kShapeH, kModel) && Count(kTableH.entries, 160),
              "table H: 160 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// Letters pair as 50 Hz then 60 Hz (A/B, C/D, E/F, G/H), which ResetExposure relies on when it
// subtracts one from Table60For's letter.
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


// Same addresses as po1030_reg's FrameWidthHigh/Low, GlobalGain and ShutterHigh/Low/Fine.
constexpr UCHAR kRegLineLengthHigh = 0x04;
constexpr UCHAR kRegLineLengthLow = 0x05;
constexpr UCHAR kRegGain = 0x15;
constexpr UCHAR kRegShutterHigh = 0x1A;
constexpr UCHAR kRegShutterLow = 0x1B;
constexpr UCHAR kRegShutterFine = 0x1C;

// Shutter split into high and low bytes: 532 writes 2 and 20. The fine register is not written
// here.
void WriteShutter(LibHandle handle, LibBlock*, SensorOps* ops, ULONG) {
    WritePO(handle, kRegShutterHigh, static_cast<USHORT>((ops->Shutter >> 8) & 0xFF));
    WritePO(handle, kRegShutterLow, static_cast<USHORT>(ops->Shutter & 0xFF));
}
// Only the low byte of ExposureGain is written.
void WriteGain(LibHandle handle, LibBlock*, SensorOps* ops) {
    WritePO(handle, kRegGain, static_cast<USHORT>(ops->ExposureGain & 0xFF));
}
// The clock goes through SetSensorClock with the divider alone.
void WriteClock(LibHandle handle, LibBlock* block, SensorOps* ops) { SetSensorClock(handle, block, ops->ClockDivider); }

// Four pairs followed by their count of 4; the debug block carries one field more than the
// OV9650's.
constexpr ExposureSensor kExposure{
    6, 6, {{{80, 8}, {56, 6}, {36, 4}, {16, 2}}}, 4, WriteShutter, WriteGain, WriteClock,
    3, false, ExposureWrite::Pending, ExposureWrite::Pending,
    3, false, -1, ExposureWrite::Pending, ExposureWrite::Pending, false,
    {WritePO, DebugPrint::None, true, false, true}};


// The target is AeTarget + 116 with no tone term, or 0 without a config.
LONG GetExposureTarget(LibHandle handle, LibBlock* block, LONG) {
    const LibConfig* c = KV_GetConfig(handle, block);
    return c ? static_cast<LONG>(c->AeTarget) + 116 : 0;
}

bool Wide(ULONG outWidth) { return outWidth == 720 || outWidth == 800 || outWidth == 1024 || outWidth == 1280; }
// Widths in neither set, such as 480, fall to the non-small branch of Table60For.
bool SmallOutput(ULONG w) { return w == 160 || w == 176 || w == 320 || w == 352 || w == 640; }

// The 60 Hz letter; the 50 Hz table of the same kind is the letter before it.
char Table60For(const LibConfig* c) {
    // Bus mode 2 uses B only at 30 fps with a non-wide output, anything else D: 640 at 30 fps
    // gives B, 1280 at 30 fps gives D.
    if (c->BusMode == 2) return c->FrameRate == 30 && !Wide(c->OutWidth) ? 'B' : 'D';
    // Otherwise a packet size of 980 or more picks H for small outputs and B for the rest; smaller
    // packets pick F or D.
    const bool bigPackets = c->PacketSize >= 980;
    if (SmallOutput(c->OutWidth)) return bigPackets ? 'H' : 'F';
    return bigPackets ? 'B' : 'D';
}

void ResetExposure(LibHandle handle, LibBlock* block, SensorOps* ops, LibConfig* c, GainRecord*) {
    if (!ops || !c) return;
    const Mains mains = MainsFrom(ops->LightFrequency);
    if (mains == Mains::Unknown) return;
    // Subtracting 1 for 50 Hz turns B, D, F or H into A, C, E or G; Mains::None keeps the 60 Hz
    // letter.
    const char letter = static_cast<char>(Table60For(c) - (mains == Mains::Hz50 ? 1 : 0));
    const bool none = mains == Mains::None;
    const ExposureEntry* first = LetteredTableStart(kTables, letter, none);
    // Mains::None passes 2 where both mains frequencies pass 4, and low-light mode is not passed
    // on, unlike the OV9650.
    EnterExposureTable(ops, first, CountToEnd(first), 1, none ? 2 : 4, LowLightIndexRule::Keep, false);

    // Clock, shutter, cleared fine shutter and gain are written in turn before the line length.
    SetSensorClock(handle, block, ops->ClockDivider);
    WriteShutter(handle, block, ops, 0);
    // The fine shutter is cleared only here; WriteShutter never touches it.
    WritePO(handle, kRegShutterFine, 0);
    WriteGain(handle, block, ops);
    // The line length that makes 133 lines one half-period of the mains.
    if (mains == Mains::Hz50) {
        WritePO(handle, kRegLineLengthHigh, 0x03);
        WritePO(handle, kRegLineLengthLow, 0x85);
    } else {
        WritePO(handle, kRegLineLengthHigh, 0x02);
        WritePO(handle, kRegLineLengthLow, 0xEF);
    }
    ops->GainWritten = ops->ClockWritten = 1;
    // Settles on ExposureSettle with 3, where the OV9650 sets ClockSettle to 2 from its clock
    // writer.
    SettleStore(c->ExposureSettle, 3);
}

// Green fixed at 256 and the first two presets match; the last flag differs from the OV9650's.
constexpr WbPresetTable kPresets{{{{444, 256, 326}, {444, 256, 326}, {290, 256, 454}, {307, 256, 388}}}, true, false};



}  // namespace

void PO1030ColourMatrix(LibHandle handle, LibBlock* block, LONG) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    // Fixed matrix with the brightness argument ignored; the rows sum to 2049, 2048 and 2048.
    constexpr colour::SensorMatrix m{{{2539, -245, -245}, {-266, 2580, -266}, {-225, -225, 2498}}};
    // The divisor is SaDivitor as it is, with no gamma adjustment.
    KV_BuildColourMatrices(handle, block, 0, static_cast<LONG>(c->SaBase), static_cast<LONG>(c->SaDivitor), m);
}

void InstallPO1030Exposure(SensorOps* ops, GainRecord* gains) {
    InstallExposureFor<kExposure>(ops, gains, {.resetExposure = ResetExposure,
                                               .getExposureTarget = GetExposureTarget,
                                               .setColorMatrix = ColourMatrixAtRest<PO1030ColourMatrix>,
                                               .setWhiteBalancePreset = WhiteBalancePresetFrom<kPresets>});
}

// Looks a letter up in kTables, whose letters run A to H.
const ExposureEntry* PO1030ExposureTable(char letter) { return LetteredEntries(kTables, letter); }
