// OV7660: exposure and flicker tables, the exposure step's constants and target, the table
// selection, white-balance presets and the colour matrix. Its manual exposure, pending writes
// and debug hooks are OV7670's and OV7725's.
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

// Every table below is built and checked against the OmniVision exposure model.
constexpr exposure_model::Model kModel = exposure_model::OmniVision;

constexpr ExposureTableShape kShapeA{.count = 165, .dividers = {0,1,3,6}, .dividerCount = 4, .mains = 50,
                                     .start = 306, .longest = 510, .gainLo = 0, .gainHi = 24,
                                     .halfNum = 153, .halfDen = 1};
// Built at compile time from kShapeA, so the entries change only through the shape.
constexpr auto kTableA = BuildExposureTable<165>(kShapeA, kModel);
// The build fails when the table departs from its shape or has another count; each table below is
// guarded the same way.
static_assert(AsStated(kTableA, kShapeA, kModel) && Count(kTableA.entries, 165),
              "table A: 165 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// The 60 Hz twin of A: half-period 255/2 = 127.5, and 153 x 50 = 127.5 x 60, so both mains share
// one unit; the start 255 is two half-periods, as 306 is for A.
constexpr ExposureTableShape kShapeB{.count = 164, .dividers = {0,1,3,6}, .dividerCount = 4, .mains = 60,
                                     .start = 255, .longest = 510, .gainLo = 0, .gainHi = 22,
                                     .halfNum = 255, .halfDen = 2};
constexpr auto kTableB = BuildExposureTable<164>(kShapeB, kModel);
static_assert(AsStated(kTableB, kShapeB, kModel) && Count(kTableB.entries, 164),
              "table B: 164 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// E and F serve 640-wide output at 30 frames per second; they stop at gain 15 and 14, and F's
// dividers (0, 1, 2, 4) differ from E's (0, 1, 3).
constexpr ExposureTableShape kShapeE{.count = 143, .dividers = {0,1,3}, .dividerCount = 3, .mains = 50,
                                     .start = 306, .longest = 510, .gainLo = 0, .gainHi = 15,
                                     .halfNum = 153, .halfDen = 1};
constexpr auto kTableE = BuildExposureTable<143>(kShapeE, kModel);
static_assert(AsStated(kTableE, kShapeE, kModel) && Count(kTableE.entries, 143),
              "table E: 143 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeF{.count = 143, .dividers = {0,1,2,4}, .dividerCount = 4, .mains = 60,
                                     .start = 255, .longest = 510, .gainLo = 0, .gainHi = 14,
                                     .halfNum = 255, .halfDen = 2};
constexpr auto kTableF = BuildExposureTable<143>(kShapeF, kModel);
static_assert(AsStated(kTableF, kShapeF, kModel) && Count(kTableF.entries, 143),
              "table F: 143 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// G and H halve and quarter the half-periods (76.5 and 63.75), start near one of them at 77 and
// 64, and use dividers 2, 4 and 10.
constexpr ExposureTableShape kShapeG{.count = 170, .dividers = {2,4,10}, .dividerCount = 3, .mains = 50,
                                     .start = 77, .longest = 510, .gainLo = 0, .gainHi = 18,
                                     .halfNum = 153, .halfDen = 2};
constexpr auto kTableG = BuildExposureTable<170>(kShapeG, kModel);
static_assert(AsStated(kTableG, kShapeG, kModel) && Count(kTableG.entries, 170),
              "table G: 170 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeH{.count = 173, .dividers = {2,4,10}, .dividerCount = 3, .mains = 60,
                                     .start = 64, .longest = 510, .gainLo = 0, .gainHi = 18,
                                     .halfNum = 255, .halfDen = 4};
constexpr auto kTableH = BuildExposureTable<173>(kShapeH, kModel);
static_assert(AsStated(kTableH, kShapeH, kModel) && Count(kTableH.entries, 173),
              "table H: 173 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeI{.count = 175, .dividers = {2,4,10,22,30}, .dividerCount = 5, .mains = 50,
                                     .start = 77, .longest = 510, .gainLo = 0, .gainHi = 18,
                                     .halfNum = 153, .halfDen = 2};
constexpr auto kTableI = BuildExposureTable<175>(kShapeI, kModel);
static_assert(AsStated(kTableI, kShapeI, kModel) && Count(kTableI.entries, 175),
              "table I: 175 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

constexpr ExposureTableShape kShapeJ{.count = 179, .dividers = {2,4,10,22,30}, .dividerCount = 5, .mains = 60,
                                     .start = 64, .longest = 510, .gainLo = 0, .gainHi = 18,
                                     .halfNum = 255, .halfDen = 4};
constexpr auto kTableJ = BuildExposureTable<179>(kShapeJ, kModel);
static_assert(AsStated(kTableJ, kShapeJ, kModel) && Count(kTableJ.entries, 179),
              "table J: 179 entries, its dividers, longest shutter, gain range, start, half-periods, rising exposure");

// The letters ResetExposure can choose; C and D have no table.
constexpr LetteredTable kTables[] = {
    {'A', &kShapeA, kTableA.entries.data()},
    {'B', &kShapeB, kTableB.entries.data()},
    {'E', &kShapeE, kTableE.entries.data()},
    {'F', &kShapeF, kTableF.entries.data()},
    {'G', &kShapeG, kTableG.entries.data()},
    {'H', &kShapeH, kTableH.entries.data()},
    {'I', &kShapeI, kTableI.entries.data()},
    {'J', &kShapeJ, kTableJ.entries.data()},
};


// The shutter, gain and clock writers are the shared OmniVision ones, and the exposure writes are
// set to Pending rather than written at once.
constexpr ExposureSensor kExposure{
    6, 6, {{{72, 10}, {60, 6}, {48, 3}, {24, 2}}}, 4,
    omnivision::WriteShutterOV42, omnivision::WriteGainOV42, omnivision::WriteBridgeClock,
    3, false, ExposureWrite::Pending, ExposureWrite::Pending,
    3, false, -1, ExposureWrite::Pending, ExposureWrite::Pending, false,
    {WriteOV42, DebugPrint::AddressValueAfter, true, false}};


LONG GetExposureTarget(LibHandle handle, LibBlock* block, LONG) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return 0;
    const bool gt1 = c->GammaType == 1;
    // The lift depends on LensType 40 and GammaType 1, e.g. AeTarget 60 with a tone base of 40,
    // LensType 40, GammaType 0 and OutFormat 0 gives 60 - 40 + 104 + 2 = 126.
    const LONG lift = c->LensType == 40 ? (gt1 ? 96 : 104) : (gt1 ? 90 : 100);
    return static_cast<LONG>(c->AeTarget) - SensorToneOf(c->SensorType).toneBase + lift +
           (c->OutFormat == 0 ? 2 : 0);
}

void ResetExposure(LibHandle handle, LibBlock* block, SensorOps* ops, LibConfig* c, GainRecord*) {
    if (!ops || !c) return;
    const Mains mains = MainsFrom(ops->LightFrequency);
    // An unknown mains frequency leaves the exposure state and registers untouched.
    if (mains == Mains::Unknown) return;
    const bool slow = c->LowLightMode == 1;
    const bool wide = omnivision::Wide(c->SensorWidth);
    const bool hz50 = mains == Mains::Hz50;
    // Low-light mode 1 wins, then 30 frames per second picks by output width and sensor width, and
    // any other rate uses G or H; e.g. 30 fps, OutWidth 320, SensorWidth 800 at 50 Hz gives G.
    char letter;
    if (slow) letter = hz50 ? 'I' : 'J';
    else if (c->FrameRate == 30) letter = c->OutWidth == 640 ? (hz50 ? 'E' : 'F') : wide ? (hz50 ? 'G' : 'H') : (hz50 ? 'A' : 'B');
    else letter = hz50 ? 'G' : 'H';
    // Mains None takes the 60 Hz letters, since hz50 is false, and is passed on to the table
    // lookup and entry.
    const bool none = mains == Mains::None;
    const ExposureEntry* first = LetteredTableStart(kTables, letter, none);
    EnterExposureTable(ops, first, CountToEnd(first), 1, none ? 2 : 4, LowLightIndexRule::Keep, slow);
    // After entering the table, the chosen entry's clock, shutter and gain are written at once.
    omnivision::ProgramEntryOV42(handle, block, ops);
}

// LensType 11 has OV7670's presets.
constexpr WbPresetTable kPresets11{{{{330, 256, 284}, {316, 256, 261}, {185, 256, 288}, {204, 256, 360}}}, false, false};
// In both tables the middle gain stays 256 in every entry; here the first two codes share one
// triple, which is also lens 11's second.
constexpr WbPresetTable kPresets{{{{316, 256, 261}, {316, 256, 261}, {220, 256, 324}, {236, 256, 315}}}, false, false};

// The sensor's own red and blue gains stay at unity: white balance is done in the image.
constexpr UCHAR kRegBlueGain = 0x01;
constexpr UCHAR kRegRedGain = 0x02;

// Loads the lens's preset into the gain record first, then writes the sensor's blue and red gains;
// with no config nothing is written.
void SetWhiteBalancePreset(LibHandle handle, LibBlock* block, SensorOps*, GainRecord* gains, ULONG code) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    LoadWhiteBalancePreset(handle, block, gains, c->LensType == 11 ? kPresets11 : kPresets, code);
    WriteOV42(handle, kRegBlueGain, 0x80);
    WriteOV42(handle, kRegRedGain, 0x80);
}

}  // namespace

void OV7660ColourMatrix(LibHandle handle, LibBlock* block, LONG) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    const bool lens11 = c->LensType == 11;
    // Each row sums to 2048 or 2049, so equal channel values stay close to equal.
    const colour::SensorMatrix m = lens11 ? colour::SensorMatrix{{{2252, -102, -102}, {-122, 2375, -204}, {-122, 0, 2170}}}
                                          : colour::SensorMatrix{{{2334, -143, -143}, {-143, 2334, -143}, {-122, -122, 2293}}};
    // Lens 11 uses a divisor one below SaDivitor, e.g. 8 becomes 7.
    const LONG divisor = static_cast<LONG>(c->SaDivitor) + (lens11 ? -1 : 0);
    KV_BuildColourMatrices(handle, block, 0, static_cast<LONG>(c->SaBase), divisor, m);
}

void InstallOV7660Exposure(SensorOps* ops, GainRecord* gains) {
    // The colour matrix is installed through ColourMatrixAtRest rather than as OV7660ColourMatrix
    // itself.
    InstallExposureFor<kExposure>(ops, gains, {.resetExposure = ResetExposure,
                                               .getExposureTarget = GetExposureTarget,
                                               .setColorMatrix = ColourMatrixAtRest<OV7660ColourMatrix>,
                                               .setWhiteBalancePreset = SetWhiteBalancePreset});
}

// Lets other units reach a table by its letter.
const ExposureEntry* OV7660ExposureTable(char letter) { return LetteredEntries(kTables, letter); }
