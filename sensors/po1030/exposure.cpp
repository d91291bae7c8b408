// PO1030: exposure and flicker tables, the exposure loop's registers and target, the table
// selection with the line timing that makes one shutter step a half-period at either mains
// frequency, white-balance presets and the colour matrix.
#include "imaging/colour_matrix.h"
#include "platform/debug.h"
#include "sensors/exposure_sensors.h"
#include "sensors/exposure_step.h"
#include "sensors/exposure_tables.h"
#include "sensors/register_writers.h"
#include "sensors/table_selection.h"
#include "sensors/white_balance_step.h"

namespace {

using namespace exposure_check;

constexpr exposure_model::Model kModel = exposure_model::OmniVision;

constexpr ExposureTableShape kShapeA{160,{0,1,2,3,4,6},6,50,133,532,0,18,133,1};
constexpr auto kTableA = BuildExposureTable<160>(kShapeA, kModel);
static_assert(kTableA.ok && Count(kTableA.entries, 160), "table A: 160 entries");
static_assert(Dividers(kTableA.entries, kShapeA) && Longest(kTableA.entries, kShapeA.longest) &&
              Gains(kTableA.entries, kShapeA.gainLo, kShapeA.gainHi), "table A: dividers, longest shutter, gains");
static_assert(Start(kTableA.entries, kShapeA) && HalfPeriods(kTableA.entries, kShapeA) &&
              Increasing(kTableA.entries, kModel), "table A: start, half-periods, increasing exposure");

constexpr ExposureTableShape kShapeB{151,{0,1,2,3,4},5,60,133,532,0,18,133,1};
constexpr auto kTableB = BuildExposureTable<151>(kShapeB, kModel);
static_assert(kTableB.ok && Count(kTableB.entries, 151), "table B: 151 entries");
static_assert(Dividers(kTableB.entries, kShapeB) && Longest(kTableB.entries, kShapeB.longest) &&
              Gains(kTableB.entries, kShapeB.gainLo, kShapeB.gainHi), "table B: dividers, longest shutter, gains");
static_assert(Start(kTableB.entries, kShapeB) && HalfPeriods(kTableB.entries, kShapeB) &&
              Increasing(kTableB.entries, kModel), "table B: start, half-periods, increasing exposure");

constexpr ExposureTableShape kShapeC{131,{2,3,4,6},4,50,66,532,0,17,133,2};
constexpr auto kTableC = BuildExposureTable<131>(kShapeC, kModel);
static_assert(kTableC.ok && Count(kTableC.entries, 131), "table C: 131 entries");
static_assert(Dividers(kTableC.entries, kShapeC) && Longest(kTableC.entries, kShapeC.longest) &&
              Gains(kTableC.entries, kShapeC.gainLo, kShapeC.gainHi), "table C: dividers, longest shutter, gains");
static_assert(Start(kTableC.entries, kShapeC) && HalfPeriods(kTableC.entries, kShapeC) &&
              Increasing(kTableC.entries, kModel), "table C: start, half-periods, increasing exposure");

constexpr ExposureTableShape kShapeD{137,{2,3,4,6},4,60,66,532,0,17,133,2};
constexpr auto kTableD = BuildExposureTable<137>(kShapeD, kModel);
static_assert(kTableD.ok && Count(kTableD.entries, 137), "table D: 137 entries");
static_assert(Dividers(kTableD.entries, kShapeD) && Longest(kTableD.entries, kShapeD.longest) &&
              Gains(kTableD.entries, kShapeD.gainLo, kShapeD.gainHi), "table D: dividers, longest shutter, gains");
static_assert(Start(kTableD.entries, kShapeD) && HalfPeriods(kTableD.entries, kShapeD) &&
              Increasing(kTableD.entries, kModel), "table D: start, half-periods, increasing exposure");

constexpr ExposureTableShape kShapeE{95,{8},1,50,26,505,0,18,133,5};
constexpr auto kTableE = BuildExposureTable<95>(kShapeE, kModel);
static_assert(kTableE.ok && Count(kTableE.entries, 95), "table E: 95 entries");
static_assert(Dividers(kTableE.entries, kShapeE) && Longest(kTableE.entries, kShapeE.longest) &&
              Gains(kTableE.entries, kShapeE.gainLo, kShapeE.gainHi), "table E: dividers, longest shutter, gains");
static_assert(Start(kTableE.entries, kShapeE) && HalfPeriods(kTableE.entries, kShapeE) &&
              Increasing(kTableE.entries, kModel), "table E: start, half-periods, increasing exposure");

constexpr ExposureTableShape kShapeF{149,{8},1,60,26,505,0,18,133,5};
constexpr auto kTableF = BuildExposureTable<149>(kShapeF, kModel);
static_assert(kTableF.ok && Count(kTableF.entries, 149), "table F: 149 entries");
static_assert(Dividers(kTableF.entries, kShapeF) && Longest(kTableF.entries, kShapeF.longest) &&
              Gains(kTableF.entries, kShapeF.gainLo, kShapeF.gainHi), "table F: dividers, longest shutter, gains");
static_assert(Start(kTableF.entries, kShapeF) && HalfPeriods(kTableF.entries, kShapeF) &&
              Increasing(kTableF.entries, kModel), "table F: start, half-periods, increasing exposure");

constexpr ExposureTableShape kShapeG{160,{3,4,6},3,50,53,532,0,18,266,5};
constexpr auto kTableG = BuildExposureTable<160>(kShapeG, kModel);
static_assert(kTableG.ok && Count(kTableG.entries, 160), "table G: 160 entries");
static_assert(Dividers(kTableG.entries, kShapeG) && Longest(kTableG.entries, kShapeG.longest) &&
              Gains(kTableG.entries, kShapeG.gainLo, kShapeG.gainHi), "table G: dividers, longest shutter, gains");
static_assert(Start(kTableG.entries, kShapeG) && HalfPeriods(kTableG.entries, kShapeG) &&
              Increasing(kTableG.entries, kModel), "table G: start, half-periods, increasing exposure");

constexpr ExposureTableShape kShapeH{160,{3,4,6},3,60,53,532,0,18,266,5};
constexpr auto kTableH = BuildExposureTable<160>(kShapeH, kModel);
static_assert(kTableH.ok && Count(kTableH.entries, 160), "table H: 160 entries");
static_assert(Dividers(kTableH.entries, kShapeH) && Longest(kTableH.entries, kShapeH.longest) &&
              Gains(kTableH.entries, kShapeH.gainLo, kShapeH.gainHi), "table H: dividers, longest shutter, gains");
static_assert(Start(kTableH.entries, kShapeH) && HalfPeriods(kTableH.entries, kShapeH) &&
              Increasing(kTableH.entries, kModel), "table H: start, half-periods, increasing exposure");


constexpr UCHAR kRegLineLengthHigh = 0x04;
constexpr UCHAR kRegLineLengthLow = 0x05;
constexpr UCHAR kRegGain = 0x15;
constexpr UCHAR kRegShutterHigh = 0x1A;
constexpr UCHAR kRegShutterLow = 0x1B;
constexpr UCHAR kRegShutterFine = 0x1C;

void WriteShutter(LibHandle handle, LibBlock*, SensorOps* ops, ULONG) {
    WritePO(handle, kRegShutterHigh, static_cast<USHORT>((ops->Shutter >> 8) & 0xFF));
    WritePO(handle, kRegShutterLow, static_cast<USHORT>(ops->Shutter & 0xFF));
}
void WriteGain(LibHandle handle, LibBlock*, SensorOps* ops) {
    WritePO(handle, kRegGain, static_cast<USHORT>(ops->ExposureGain & 0xFF));
}
void WriteClock(LibHandle handle, LibBlock* block, SensorOps* ops) { SetSensorClock(handle, block, ops->ClockDivider); }

constexpr ExposureSensor kExposure{
    6, 6, {{{80, 8}, {56, 6}, {36, 4}, {16, 2}}}, 4, WriteShutter, WriteGain, WriteClock,
    3, false, ExposureWrite::Pending, ExposureWrite::Pending,
    3, false, -1, ExposureWrite::Pending, ExposureWrite::Pending, false};

int StepExposure(LibHandle handle, LibBlock* block, SensorOps* ops, GainRecord*, LONG error) {
    return StepExposureWith(kExposure, handle, block, ops, error);
}
void HoldExposure(LibHandle handle, LibBlock* block, SensorOps* ops) { HoldExposureWith(kExposure, handle, block, ops); }
void ApplyPendingExposure(LibHandle handle, LibBlock* block, SensorOps* ops) {
    ApplyPendingExposureWith(kExposure, handle, block, ops);
}

LONG GetExposureTarget(LibHandle handle, LibBlock* block, LONG) {
    const LibConfig* c = KV_GetConfig(handle, block);
    return c ? static_cast<LONG>(c->AeTarget) + 116 : 0;
}

ULONG StartThreshold(char letter) {
    switch (letter) {
    case 'A': case 'B': return 133;
    case 'C': case 'D': return 66;
    case 'E': case 'F': return 26;
    default: return 53;  // G, H
    }
}

bool Wide(ULONG outWidth) { return outWidth == 720 || outWidth == 800 || outWidth == 1024 || outWidth == 1280; }
bool SmallOutput(ULONG w) { return w == 160 || w == 176 || w == 320 || w == 352 || w == 640; }

// The 60 Hz letter; the 50 Hz table of the same kind is the letter before it.
char Table60For(const LibConfig* c) {
    if (c->BusMode == 2) return c->FrameRate == 30 && !Wide(c->OutWidth) ? 'B' : 'D';
    const bool bigPackets = c->PacketSize >= 980;
    if (SmallOutput(c->OutWidth)) return bigPackets ? 'H' : 'F';
    return bigPackets ? 'B' : 'D';
}

void ResetExposure(LibHandle handle, LibBlock* block, SensorOps* ops, LibConfig* c, GainRecord*) {
    if (!ops || !c) return;
    const Mains mains = MainsFrom(ops->LightFrequency);
    if (mains == Mains::Unknown) return;
    const char letter = static_cast<char>(Table60For(c) - (mains == Mains::Hz50 ? 1 : 0));
    const bool none = mains == Mains::None;
    const ExposureEntry* first = TableStart(PO1030ExposureTable(letter), StartThreshold(letter), none);
    EnterExposureTable(ops, first, CountToEnd(first), 1, none ? 2 : 4, LowLightIndexRule::Keep, false);

    SetSensorClock(handle, block, ops->ClockDivider);
    WriteShutter(handle, block, ops, 0);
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
    c->ExposureSettle = 3;
}

constexpr WbPresetTable kPresets{{{{444, 256, 326}, {444, 256, 326}, {290, 256, 454}, {307, 256, 388}}}, true, false};

void SetWhiteBalancePreset(LibHandle handle, LibBlock* block, SensorOps*, GainRecord* gains, ULONG code) {
    LoadWhiteBalancePreset(handle, block, gains, kPresets, code);
}

void SetColorMatrix(LibHandle handle, LibBlock* block, LONG) { PO1030ColourMatrix(handle, block, 0); }

void DebugRegisterWrite(LibHandle handle, LibBlock*) {
    ULONG reg = 0, value = 0;
    ReadDebugRegister(&reg, &value);
    // The full-speed frame routine calls this after every exposure step; without the debug
    // values (they read as all ones) or with values that are no 8-bit register and byte, the
    // sensor is left alone rather than given a cut-down register number.
    if (reg > 0xFF || value > 0xFF) return;
    WritePO(handle, static_cast<UCHAR>(reg), static_cast<USHORT>(value));
}

void ApplyDebugExposure(LibHandle handle, LibBlock* block, LONG luma) {
    SensorOps* ops = KV_GetOps(handle, block);
    if (!ops) return;
    LoadDebugExposure(kExposure, handle, block, ops);
    DebugRegisterWrite(handle, block);
    DbgPrint("Y=%d,Clk=%d,Gain=%d,Sht=%d\n", static_cast<int>(luma), ops->ClockDivider, ops->ExposureGain,
             static_cast<int>(ops->Shutter));
}

}  // namespace

void PO1030ColourMatrix(LibHandle handle, LibBlock* block, LONG) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    constexpr colour::SensorMatrix m{{{2539, -245, -245}, {-266, 2580, -266}, {-225, -225, 2498}}};
    KV_BuildColourMatrices(handle, block, 0, static_cast<LONG>(c->SaBase), static_cast<LONG>(c->SaDivitor), m);
}

void InstallPO1030Exposure(SensorOps* ops, GainRecord* gains) {
    ops->stepExposure = StepExposure;
    ops->stepWhiteBalance = StepSensorWhiteBalance;
    ops->resetExposure = ResetExposure;
    ops->applyDebugExposure = ApplyDebugExposure;
    ops->debugRegisterWrite = DebugRegisterWrite;
    ops->getExposureTarget = GetExposureTarget;
    ops->setColorMatrix = SetColorMatrix;
    ops->holdExposure = HoldExposure;
    ops->applyPendingExposure = ApplyPendingExposure;
    gains->setWhiteBalancePreset = SetWhiteBalancePreset;
}

const ExposureEntry* PO1030ExposureTable(char letter) {
    switch (letter) {
    case 'A': return kTableA.entries.data();
    case 'B': return kTableB.entries.data();
    case 'C': return kTableC.entries.data();
    case 'D': return kTableD.entries.data();
    case 'E': return kTableE.entries.data();
    case 'F': return kTableF.entries.data();
    case 'G': return kTableG.entries.data();
    case 'H': return kTableH.entries.data();
    default: return nullptr;
    }
}
