// OV7670: exposure and flicker tables, the exposure loop's registers and target, the table
// selection, white-balance presets and the colour matrix.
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

// The same model expands tables B to D and checks all four in the static_asserts.
constexpr exposure_model::Model kModel = exposure_model::OmniVision;

// Table A as its runs of divider / shutter / gain range.
constexpr ExposureTableShape kShapeA{.count = 165, .dividers = {0,1,3,6}, .dividerCount = 4, .mains = 50,
                                     .start = 100, .longest = 510, .gainLo = 0, .gainHi = 24,
                                     .halfNum = 153, .halfDen = 1};
// Each run lists divider, shutter, then first and last gain inclusive; the run lengths
// 11+6+10+10+8+9+9+9+9+9+16+8+25+14+7+5 add up to 165. Divider 0 reaches shutters 153, 306 and
// 459, which are whole multiples of the 153-line half-period.
constexpr std::array<ExposureRun, 16> kRunsA = {{{0, 1, 0, 10},   {0, 2, 0, 5},     {0, 3, 0, 9},     {0, 5, 0, 9},
                                                 {0, 9, 0, 7},    {0, 14, 0, 8},    {0, 23, 0, 8},    {0, 37, 0, 8},
                                                 {0, 61, 0, 8},   {0, 98, 0, 8},    {0, 153, 0, 15},  {0, 306, 0, 7},
                                                 {0, 459, 0, 24}, {1, 510, 11, 24}, {3, 490, 18, 24}, {6, 497, 14, 18}}};
constexpr auto kTableA = ExposureTableFromRuns<165>(kRunsA);
// The build fails if the expanded table stops matching its shape, so kRunsA and kShapeA have to be
// edited together.
static_assert(AsStated(kTableA, kShapeA, kModel) && Count(kTableA.entries, 165),
              "table A: 165 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeB{.count = 164, .dividers = {0,1,3,6}, .dividerCount = 4, .mains = 60,
                                     .start = 100, .longest = 510, .gainLo = 0, .gainHi = 22,
                                     .halfNum = 255, .halfDen = 2};
// 255/2 gives a 127.5-line half-period for 60 Hz, and the longest shutter 510 is four of them.
constexpr auto kTableB = BuildExposureTable<164>(kShapeB, kModel);
static_assert(AsStated(kTableB, kShapeB, kModel) && Count(kTableB.entries, 164),
              "table B: 164 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeC{.count = 162, .dividers = {2,4,10}, .dividerCount = 3, .mains = 50,
                                     .start = 50, .longest = 510, .gainLo = 0, .gainHi = 18,
                                     .halfNum = 153, .halfDen = 2};
// C and D use dividers 2, 4 and 10, start at 50 and cap gain at 18; C's half-period is 153/2 =
// 76.5 lines.
constexpr auto kTableC = BuildExposureTable<162>(kShapeC, kModel);
static_assert(AsStated(kTableC, kShapeC, kModel) && Count(kTableC.entries, 162),
              "table C: 162 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeD{.count = 165, .dividers = {2,4,10}, .dividerCount = 3, .mains = 60,
                                     .start = 50, .longest = 510, .gainLo = 0, .gainHi = 18,
                                     .halfNum = 255, .halfDen = 4};
// D's half-period is 255/4 = 63.75 lines.
constexpr auto kTableD = BuildExposureTable<165>(kShapeD, kModel);
static_assert(AsStated(kTableD, kShapeD, kModel) && Count(kTableD.entries, 165),
              "table D: 165 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// ResetExposure and OV7670ExposureTable look up tables here by letter.
constexpr LetteredTable kTables[] = {
    {'A', &kShapeA, kTableA.entries.data()},
    {'B', &kShapeB, kTableB.entries.data()},
    {'C', &kShapeC, kTableC.entries.data()},
    {'D', &kShapeD, kTableD.entries.data()},
};


constexpr ExposureSensor kExposure{
    4, 6, {{{80, 14}, {64, 10}, {48, 8}, {24, 4}, {16, 2}}}, 5,
    omnivision::WriteShutterOV42, omnivision::WriteGainOV42, omnivision::WriteBridgeClock,
    3, false, ExposureWrite::Pending, ExposureWrite::Pending,
    3, false, -1, ExposureWrite::Pending, ExposureWrite::Pending, false,
    {WriteOV42, DebugPrint::AddressValueAfter, true, false}};


LONG GetExposureTarget(LibHandle handle, LibBlock* block, LONG) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return 0;
    // AeTarget 120 and tone base 20 give 165 with GammaType 1 and 178 otherwise; the third
    // argument is ignored and a missing config yields 0.
    return static_cast<LONG>(c->AeTarget) - SensorToneOf(c->SensorType).toneBase + (c->GammaType == 1 ? 65 : 78);
}

void ResetExposure(LibHandle handle, LibBlock* block, SensorOps* ops, LibConfig* c, GainRecord*) {
    if (!ops || !c) return;
    const Mains mains = MainsFrom(ops->LightFrequency);
    // An unrecognised frequency returns here and leaves the exposure state and sensor registers as
    // they were.
    if (mains == Mains::Unknown) return;
    // Low-light mode 1 or a wide sensor moves the choice to the C/D pair.
    const bool slowOrWide = c->LowLightMode == 1 || omnivision::Wide(c->SensorWidth);
    char letter = 'B';
    // 50 Hz picks A or C, while 60 Hz and None both fall to B or D, so the initial 'B' is always
    // overwritten. For example, 60 Hz in low-light mode gives 'D'.
    switch (mains) {
    case Mains::Hz50: letter = slowOrWide ? 'C' : 'A'; break;
    default: letter = slowOrWide ? 'D' : 'B'; break;
    }
    // Only Mains::None passes true here.
    const ExposureEntry* first = LetteredTableStart(kTables, letter, mains == Mains::None);
    EnterExposureTable(ops, first, CountToEnd(first), 1, 4, LowLightIndexRule::Quarters, c->LowLightMode == 1);
    // The sensor is programmed from ops after EnterExposureTable has updated it.
    omnivision::ProgramEntryOV42(handle, block, ops);
}

// The middle value is 256 in all four presets.
constexpr WbPresetTable kPresets{{{{330, 256, 284}, {316, 256, 261}, {185, 256, 288}, {204, 256, 360}}}, false, false};

}  // namespace

void OV7670ColourMatrix(LibHandle handle, LibBlock* block, LONG b) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    const LONG bb = b;
    // b cancels out of each row's sum: before truncation the rows total 1843200/900 = 2048,
    // 1841152/900 ≈ 2045.7 and 1845248/900 ≈ 2050.3, so b only shifts weight between the diagonal
    // and the off-diagonal terms. At b = 96 the first row is 1788, 0, 259.
    const colour::SensorMatrix m{{{((489 - bb) * 4096) / 900, ((bb - 96) * 2048) / 900, ((bb + 18) * 2048) / 900},
                                  {((bb - 80) * 2048) / 900, (2004992 - 4096 * bb) / 900, (2048 * bb) / 900},
                                  {(2048 * bb - 139264) / 900, (2048 * bb - 327680) / 900, (2312192 - 4096 * bb) / 900}}};
    // SaDivitor is passed plus one, so a stored 0 reaches the builder as 1.
    KV_BuildColourMatrices(handle, block, 0, static_cast<LONG>(c->SaBase), static_cast<LONG>(c->SaDivitor) + 1, m);
}

void InstallOV7670Exposure(SensorOps* ops, GainRecord* gains) {
    // The colour matrix is installed through ColourMatrixAtRest, not called directly.
    InstallExposureFor<kExposure>(ops, gains, {.resetExposure = ResetExposure,
                                               .getExposureTarget = GetExposureTarget,
                                               .setColorMatrix = ColourMatrixAtRest<OV7670ColourMatrix>,
                                               .setWhiteBalancePreset = WhiteBalancePresetFrom<kPresets>});
}

// Gives code outside this file the start of a lettered table.
const ExposureEntry* OV7670ExposureTable(char letter) { return LetteredEntries(kTables, letter); }
