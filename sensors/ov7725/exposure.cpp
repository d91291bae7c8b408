// OV7725: exposure and flicker tables (one pair per frame-rate class), the exposure loop's
// registers and target, the table selection with its low-light index, white-balance presets and
// the colour matrix.
#include "imaging/colour_matrix.h"
#include "platform/debug.h"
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

// One model builds and checks every table below.
constexpr exposure_model::Model kModel = exposure_model::OmniVision;

// Half-periods in lines at each class's divider d: 153 (50 Hz) and 127.5 (60 Hz) over the
// bridge clock's (d + 2) / 2. Seven classes' stated start thresholds are exactly these. The
// classes 14-16 (divider 5), 17-19 and 24-27 (divider 2) state thresholds (73/61, 96/80,
// 106/128) and longest shutters (510/485, 478, 425/510) made for lines 2.1, 1.6 and 1.2 times
// the base line, which their dividers do not give; their tables follow the line the divider
// gives, and the stated thresholds select the first whole half-period at or above them.

constexpr ExposureTableShape kSpec1to4_60{.count = 155, .dividers = {13,0,0,0,0,0}, .dividerCount = 1, .mains = 60,
                                          .start = 17, .longest = 510, .gainLo = 0, .gainHi = 28,
                                          .halfNum = 17, .halfDen = 1};
// Divider 13 gives (13 + 2) / 2 = 7.5, so a 60 Hz half-period is 127.5 / 7.5 = 17 lines; the start
// is 17, and 510 is 30 half-periods.
constexpr auto kTable1to4_60 = BuildExposureTable<155>(kSpec1to4_60, kModel);
// Each assert fails the build when a table no longer matches its shape, so a shape edit is checked
// where it is made.
static_assert(AsStated(kTable1to4_60, kSpec1to4_60, kModel) && Count(kTable1to4_60.entries, 155),
              "table 1to4_60: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec1to4_50{.count = 155, .dividers = {13,0,0,0,0,0}, .dividerCount = 1, .mains = 50,
                                          .start = 20, .longest = 510, .gainLo = 0, .gainHi = 28,
                                          .halfNum = 102, .halfDen = 5};
// 153 / 7.5 = 20.4 = 102/5 lines per 50 Hz half-period; the start 20 is that value rounded, and
// 510 is 25 half-periods.
constexpr auto kTable1to4_50 = BuildExposureTable<155>(kSpec1to4_50, kModel);
static_assert(AsStated(kTable1to4_50, kSpec1to4_50, kModel) && Count(kTable1to4_50.entries, 155),
              "table 1to4_50: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec5to6_60{.count = 155, .dividers = {10,0,0,0,0,0}, .dividerCount = 1, .mains = 60,
                                          .start = 21, .longest = 510, .gainLo = 0, .gainHi = 28,
                                          .halfNum = 85, .halfDen = 4};
// Divider 10 gives (10 + 2) / 2 = 6, so 127.5 / 6 = 21.25 = 85/4; the start 21 is that value
// rounded.
constexpr auto kTable5to6_60 = BuildExposureTable<155>(kSpec5to6_60, kModel);
static_assert(AsStated(kTable5to6_60, kSpec5to6_60, kModel) && Count(kTable5to6_60.entries, 155),
              "table 5to6_60: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec5to6_50{.count = 155, .dividers = {10,0,0,0,0,0}, .dividerCount = 1, .mains = 50,
                                          .start = 26, .longest = 510, .gainLo = 0, .gainHi = 28,
                                          .halfNum = 51, .halfDen = 2};
// 153 / 6 = 25.5 = 51/2, with start 26, and 510 is 20 half-periods.
constexpr auto kTable5to6_50 = BuildExposureTable<155>(kSpec5to6_50, kModel);
static_assert(AsStated(kTable5to6_50, kSpec5to6_50, kModel) && Count(kTable5to6_50.entries, 155),
              "table 5to6_50: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec7to8_60{.count = 155, .dividers = {6,0,0,0,0,0}, .dividerCount = 1, .mains = 60,
                                          .start = 32, .longest = 510, .gainLo = 0, .gainHi = 28,
                                          .halfNum = 255, .halfDen = 8};
// Divider 6 gives 4, so 127.5 / 4 = 31.875 = 255/8; the start rounds it to 32, and 510 is 16
// half-periods.
constexpr auto kTable7to8_60 = BuildExposureTable<155>(kSpec7to8_60, kModel);
static_assert(AsStated(kTable7to8_60, kSpec7to8_60, kModel) && Count(kTable7to8_60.entries, 155),
              "table 7to8_60: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec7to8_50{.count = 155, .dividers = {6,0,0,0,0,0}, .dividerCount = 1, .mains = 50,
                                          .start = 38, .longest = 459, .gainLo = 0, .gainHi = 28,
                                          .halfNum = 153, .halfDen = 4};
// 153 / 4 = 38.25 with start 38; the longest shutter here is 459, which is 12 half-periods.
constexpr auto kTable7to8_50 = BuildExposureTable<155>(kSpec7to8_50, kModel);
static_assert(AsStated(kTable7to8_50, kSpec7to8_50, kModel) && Count(kTable7to8_50.entries, 155),
              "table 7to8_50: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec9to10_60{.count = 155, .dividers = {4,0,0,0,0,0}, .dividerCount = 1, .mains = 60,
                                           .start = 43, .longest = 510, .gainLo = 0, .gainHi = 28,
                                           .halfNum = 85, .halfDen = 2};
// Divider 4 gives 3, so 127.5 / 3 = 42.5 = 85/2; the start is 43, and 510 is 12 half-periods.
constexpr auto kTable9to10_60 = BuildExposureTable<155>(kSpec9to10_60, kModel);
static_assert(AsStated(kTable9to10_60, kSpec9to10_60, kModel) && Count(kTable9to10_60.entries, 155),
              "table 9to10_60: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec9to10_50{.count = 155, .dividers = {4,0,0,0,0,0}, .dividerCount = 1, .mains = 50,
                                           .start = 51, .longest = 510, .gainLo = 0, .gainHi = 28,
                                           .halfNum = 51, .halfDen = 1};
// 153 / 3 = 51 exactly, which is the start; 510 is 10 half-periods.
constexpr auto kTable9to10_50 = BuildExposureTable<155>(kSpec9to10_50, kModel);
static_assert(AsStated(kTable9to10_50, kSpec9to10_50, kModel) && Count(kTable9to10_50.entries, 155),
              "table 9to10_50: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec11to13_60{.count = 155, .dividers = {3,0,0,0,0,0}, .dividerCount = 1, .mains = 60,
                                            .start = 51, .longest = 510, .gainLo = 0, .gainHi = 28,
                                            .halfNum = 51, .halfDen = 1};
// Divider 3 gives 2.5, so 127.5 / 2.5 = 51, which is the start; 510 is 10 half-periods.
constexpr auto kTable11to13_60 = BuildExposureTable<155>(kSpec11to13_60, kModel);
static_assert(AsStated(kTable11to13_60, kSpec11to13_60, kModel) && Count(kTable11to13_60.entries, 155),
              "table 11to13_60: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec11to13_50{.count = 155, .dividers = {3,0,0,0,0,0}, .dividerCount = 1, .mains = 50,
                                            .start = 61, .longest = 490, .gainLo = 0, .gainHi = 28,
                                            .halfNum = 306, .halfDen = 5};
// 153 / 2.5 = 61.2 = 306/5 with start 61; the longest shutter 490 is 8 half-periods (489.6)
// rounded.
constexpr auto kTable11to13_50 = BuildExposureTable<155>(kSpec11to13_50, kModel);
static_assert(AsStated(kTable11to13_50, kSpec11to13_50, kModel) && Count(kTable11to13_50.entries, 155),
              "table 11to13_50: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec14to16_60{.count = 155, .dividers = {5,0,0,0,0,0}, .dividerCount = 1, .mains = 60,
                                            .start = 61, .longest = 485, .gainLo = 0, .gainHi = 28,
                                            .halfNum = 255, .halfDen = 7};
// Divider 5 gives 3.5, so the half-period is 255/7 ≈ 36.4 lines; the stated start 61 selects the
// second one, about 72.9 lines.
constexpr auto kTable14to16_60 = BuildExposureTable<155>(kSpec14to16_60, kModel);
static_assert(AsStated(kTable14to16_60, kSpec14to16_60, kModel) && Count(kTable14to16_60.entries, 155),
              "table 14to16_60: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec14to16_50{.count = 155, .dividers = {5,0,0,0,0,0}, .dividerCount = 1, .mains = 50,
                                            .start = 73, .longest = 510, .gainLo = 0, .gainHi = 28,
                                            .halfNum = 306, .halfDen = 7};
// 153 / 3.5 = 306/7 ≈ 43.7; the start 73 lands on the second half-period, about 87.4 lines.
constexpr auto kTable14to16_50 = BuildExposureTable<155>(kSpec14to16_50, kModel);
static_assert(AsStated(kTable14to16_50, kSpec14to16_50, kModel) && Count(kTable14to16_50.entries, 155),
              "table 14to16_50: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec17to19_60{.count = 155, .dividers = {2,0,0,0,0,0}, .dividerCount = 1, .mains = 60,
                                            .start = 80, .longest = 478, .gainLo = 0, .gainHi = 28,
                                            .halfNum = 255, .halfDen = 4};
// Divider 2 gives 2, so 127.5 / 2 = 63.75 = 255/4; the start 80 selects the second half-period,
// 127.5 lines.
constexpr auto kTable17to19_60 = BuildExposureTable<155>(kSpec17to19_60, kModel);
static_assert(AsStated(kTable17to19_60, kSpec17to19_60, kModel) && Count(kTable17to19_60.entries, 155),
              "table 17to19_60: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec17to19_50{.count = 155, .dividers = {2,0,0,0,0,0}, .dividerCount = 1, .mains = 50,
                                            .start = 96, .longest = 478, .gainLo = 0, .gainHi = 28,
                                            .halfNum = 153, .halfDen = 2};
// 153 / 2 = 76.5; the start 96 selects the second half-period, 153 lines, and the longest shutter
// 478 matches the 60 Hz table.
constexpr auto kTable17to19_50 = BuildExposureTable<155>(kSpec17to19_50, kModel);
static_assert(AsStated(kTable17to19_50, kSpec17to19_50, kModel) && Count(kTable17to19_50.entries, 155),
              "table 17to19_50: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec20to23_60{.count = 155, .dividers = {1,0,0,0,0,0}, .dividerCount = 1, .mains = 60,
                                            .start = 85, .longest = 510, .gainLo = 0, .gainHi = 28,
                                            .halfNum = 85, .halfDen = 1};
// Divider 1 gives 1.5, so 127.5 / 1.5 = 85, which is the start; 510 is 6 half-periods.
constexpr auto kTable20to23_60 = BuildExposureTable<155>(kSpec20to23_60, kModel);
static_assert(AsStated(kTable20to23_60, kSpec20to23_60, kModel) && Count(kTable20to23_60.entries, 155),
              "table 20to23_60: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec20to23_50{.count = 155, .dividers = {1,0,0,0,0,0}, .dividerCount = 1, .mains = 50,
                                            .start = 102, .longest = 510, .gainLo = 0, .gainHi = 28,
                                            .halfNum = 102, .halfDen = 1};
// 153 / 1.5 = 102, which is the start; 510 is 5 half-periods.
constexpr auto kTable20to23_50 = BuildExposureTable<155>(kSpec20to23_50, kModel);
static_assert(AsStated(kTable20to23_50, kSpec20to23_50, kModel) && Count(kTable20to23_50.entries, 155),
              "table 20to23_50: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec24to27_60{.count = 155, .dividers = {2,0,0,0,0,0}, .dividerCount = 1, .mains = 60,
                                            .start = 128, .longest = 510, .gainLo = 0, .gainHi = 28,
                                            .halfNum = 255, .halfDen = 4};
// Same divider and 63.75-line half-period as the 17-19 60 Hz table, but 127.5 is below the start
// 128, so the third half-period, 191.25 lines, is selected.
constexpr auto kTable24to27_60 = BuildExposureTable<155>(kSpec24to27_60, kModel);
static_assert(AsStated(kTable24to27_60, kSpec24to27_60, kModel) && Count(kTable24to27_60.entries, 155),
              "table 24to27_60: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec24to27_50{.count = 155, .dividers = {2,0,0,0,0,0}, .dividerCount = 1, .mains = 50,
                                            .start = 106, .longest = 425, .gainLo = 0, .gainHi = 28,
                                            .halfNum = 153, .halfDen = 2};
// The half-period is 76.5 lines; the start 106 selects the second, 153 lines, and the longest
// shutter is 425.
constexpr auto kTable24to27_50 = BuildExposureTable<155>(kSpec24to27_50, kModel);
static_assert(AsStated(kTable24to27_50, kSpec24to27_50, kModel) && Count(kTable24to27_50.entries, 155),
              "table 24to27_50: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec28to30_60{.count = 161, .dividers = {0,1,2,0,0,0}, .dividerCount = 3, .mains = 60,
                                            .start = 128, .longest = 510, .gainLo = 0, .gainHi = 28,
                                            .halfNum = 255, .halfDen = 2};
// Dividers 0, 1 and 2; divider 0 gives (0 + 2) / 2 = 1, so the half-period is 255/2 = 127.5 lines.
// This table holds 161 entries.
constexpr auto kTable28to30_60 = BuildExposureTable<161>(kSpec28to30_60, kModel);
static_assert(AsStated(kTable28to30_60, kSpec28to30_60, kModel) && Count(kTable28to30_60.entries, 161),
              "table 28to30_60: 161 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kSpec28to30_50{.count = 150, .dividers = {0,1,2,0,0,0}, .dividerCount = 3, .mains = 50,
                                            .start = 153, .longest = 459, .gainLo = 0, .gainHi = 28,
                                            .halfNum = 153, .halfDen = 1};
// The half-period is 153 lines at divider 0 and the start is 153; the longest shutter 459 is three
// half-periods, and there are only 150 entries.
constexpr auto kTable28to30_50 = BuildExposureTable<150>(kSpec28to30_50, kModel);
static_assert(AsStated(kTable28to30_50, kSpec28to30_50, kModel) && Count(kTable28to30_50.entries, 150),
              "table 28to30_50: 150 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeOther_60{.count = 155, .dividers = {2,0,0,0,0,0}, .dividerCount = 1, .mains = 60,
                                            .start = 64, .longest = 510, .gainLo = 0, .gainHi = 28,
                                            .halfNum = 255, .halfDen = 4};
// The fallback pair uses divider 2, giving a 63.75-line half-period that the start 64 rounds.
constexpr auto kTableOther_60 = BuildExposureTable<155>(kShapeOther_60, kModel);
static_assert(AsStated(kTableOther_60, kShapeOther_60, kModel) && Count(kTableOther_60.entries, 155),
              "table Other_60: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeOther_50{.count = 155, .dividers = {2,0,0,0,0,0}, .dividerCount = 1, .mains = 50,
                                            .start = 77, .longest = 459, .gainLo = 0, .gainHi = 28,
                                            .halfNum = 153, .halfDen = 2};
// The half-period is 76.5 lines with start 77; the longest shutter 459 is six half-periods.
constexpr auto kTableOther_50 = BuildExposureTable<155>(kShapeOther_50, kModel);
static_assert(AsStated(kTableOther_50, kShapeOther_50, kModel) && Count(kTableOther_50.entries, 155),
              "table Other_50: 155 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");



// Frame-rate classes: the rates they cover, their two tables with start thresholds, and the
// divider and shutter from which the low-light index counts the dark end of each table. The
// classes 17-19, 20-23 and 24-27 count with their own tables' divider and longest shutter, so
// that the dark-scene adaptation starts there as in every other class.
constexpr std::array<Ov7725TableClass, 11> kClasses = {{
    {1, 4, kTable1to4_60.entries.data(), kTable1to4_50.entries.data(), 17, 20, 13, 510, 510},
    {5, 6, kTable5to6_60.entries.data(), kTable5to6_50.entries.data(), 21, 26, 10, 510, 510},
    {7, 8, kTable7to8_60.entries.data(), kTable7to8_50.entries.data(), 32, 38, 6, 459, 459},
    {9, 10, kTable9to10_60.entries.data(), kTable9to10_50.entries.data(), 43, 51, 4, 510, 510},
    {11, 13, kTable11to13_60.entries.data(), kTable11to13_50.entries.data(), 51, 61, 3, 490, 490},
    {14, 16, kTable14to16_60.entries.data(), kTable14to16_50.entries.data(), 61, 73, 5, 485, 485},
    {17, 19, kTable17to19_60.entries.data(), kTable17to19_50.entries.data(), 80, 96, 2, 478, 478},
    {20, 23, kTable20to23_60.entries.data(), kTable20to23_50.entries.data(), 85, 102, 1, 510, 510},
    {24, 27, kTable24to27_60.entries.data(), kTable24to27_50.entries.data(), 128, 106, 2, 510, 425},
    {28, 30, kTable28to30_60.entries.data(), kTable28to30_50.entries.data(), 128, 153, 2, 459, 459},
    {0xFFFFFFFF, 0, kTableOther_60.entries.data(), kTableOther_50.entries.data(), 64, 77, 0xFF, 0, 0},
}};

// Same layout as the OV7670's kExposure, but shutter writes go through WriteShutterOV7725 and the
// gain steps differ.
constexpr ExposureSensor kExposure{
    6, 6, {{{72, 16}, {60, 12}, {48, 8}, {24, 4}, {16, 2}}}, 5,
    omnivision::WriteShutterOV7725, omnivision::WriteGainOV42, omnivision::WriteBridgeClock,
    2, false, ExposureWrite::Pending, ExposureWrite::Pending,
    3, false, -1, ExposureWrite::Pending, ExposureWrite::Pending, false,
    {WriteOV42, DebugPrint::AddressValueAfter, true, true}};


void HoldExposure(LibHandle handle, LibBlock* block, SensorOps* ops) {
    // The shared hold runs first, so the MPTest 4 trace prints the values it leaves in ops.
    HoldExposureWith(kExposure, handle, block, ops);
    const LibConfig* c = KV_GetConfig(handle, block);
    if (c && ops && c->MPTest == 4)
        DbgPrint("Y=%d,Clk=%d,Gain=%d,Sht=%d\n", static_cast<int>(ops->ExposureIndex), ops->ClockDivider,
                 ops->ExposureGain, static_cast<int>(ops->Shutter));
}

LONG GetExposureTarget(LibHandle handle, LibBlock* block, LONG) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return 0;
    // A fixed 68 with no gamma term: AeTarget 120 and tone base 20 give 168.
    return static_cast<LONG>(c->AeTarget) - SensorToneOf(c->SensorType).toneBase + 68;
}

// The dark end of the chosen table: entries from the start at the class's divider, at least its
// shutter and with a gain above 7.
LONG DarkEntries(const ExposureEntry* first, const Ov7725TableClass& k, bool hz50) {
    // The fallback class carries divider 0xFF, so it never has a dark end.
    if (k.darkDivider == 0xFF) return 0;
    const USHORT shutter = hz50 ? k.darkShutter50 : k.darkShutter60;
    LONG n = 0;
    // The scan runs from the chosen start to the end marker, so entries before a start threshold
    // are not counted. An entry at the class's divider and dark shutter counts at gain 8 but not
    // at gain 7.
    for (const ExposureEntry* e = first; e->ClockDivider != kExposureEnd; ++e)
        if (e->ClockDivider == k.darkDivider && e->Shutter >= shutter && e->Gain > 7) ++n;
    return n;
}

void ResetExposure(LibHandle handle, LibBlock* block, SensorOps* ops, LibConfig* c, GainRecord*) {
    if (!ops || !c) return;
    const Mains mains = MainsFrom(ops->LightFrequency);
    if (mains == Mains::Unknown) return;
    // Ov7725ClassFor never returns null, because unmatched rates get the fallback class.
    const Ov7725TableClass& k = *Ov7725ClassFor(c->FrameRate);
    const ExposureEntry* first;
    bool hz50 = mains == Mains::Hz50;
    // Without mains the start is 0 with the flag set, and only the 24-27 class switches to its 50
    // Hz table; hz50 carries that choice into DarkEntries, so the 425 shutter applies there.
    if (mains == Mains::None) {
        // The 24-27 class runs its 50 Hz table without flicker avoidance.
        hz50 = k.lowest == 24;
        first = TableStart(hz50 ? k.table50 : k.table60, 0, true);
    } else {
        // The start threshold follows the mains; for example, class 9-10 at 50 Hz starts at 51.
        first = TableStart(hz50 ? k.table50 : k.table60, hz50 ? k.start50 : k.start60, false);
    }
    EnterExposureTable(ops, first, CountToEnd(first), 1, 4, LowLightIndexRule::Keep, false);
    // Subtracts the dark count from the entry count, so 140 entries with 12 dark set the index to
    // 128; the fallback class keeps the full count.
    ops->LowLightIndex = ops->ExposureCount - DarkEntries(first, k, hz50);
    // Programs the entry with the OV7725 shutter writer, the same one kExposure names.
    omnivision::ProgramEntryOV42(handle, block, ops, omnivision::WriteShutterOV7725);
}

// The first and third presets are identical, and the middle value is 256 in all four.
constexpr WbPresetTable kPresets{{{{249, 256, 608}, {415, 256, 372}, {249, 256, 608}, {230, 256, 608}}}, false, false};

// The slot's matrix is the identity; the frame routine builds SOC360's with its dark amount.
void SetColorMatrix(LibHandle handle, LibBlock* block, LONG) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    // The third argument is ignored, and SaDivitor is passed plus one as in the OV7670.
    KV_BuildColourMatrices(handle, block, 0, static_cast<LONG>(c->SaBase), static_cast<LONG>(c->SaDivitor) + 1,
                           colour::Identity);
}


}  // namespace

// Forwards b unchanged to the SOC360 matrix.
void OV7725ColourMatrix(LibHandle handle, LibBlock* block, LONG b) { SOC360ColourMatrix(handle, block, b); }

void InstallOV7725Exposure(SensorOps* ops, GainRecord* gains) {
    // Unlike the OV7670, this also installs a holdExposure callback.
    InstallExposureFor<kExposure>(ops, gains, {.resetExposure = ResetExposure,
                                               .getExposureTarget = GetExposureTarget,
                                               .setColorMatrix = SetColorMatrix,
                                               .setWhiteBalancePreset = WhiteBalancePresetFrom<kPresets>,
                                               .holdExposure = HoldExposure});
}

const Ov7725TableClass* Ov7725ClassFor(ULONG frameRate) {
    // The ranges do not overlap, so the first match is the only one; for example, 25 picks the
    // 24-27 class. The fallback entry has lowest above highest and never matches in this loop.
    for (const Ov7725TableClass& k : kClasses)
        if (frameRate >= k.lowest && frameRate <= k.highest) return &k;
    return &kClasses.back();  // 0 and rates above 30
}
