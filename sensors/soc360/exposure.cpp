// SOC360: exposure and flicker tables, the exposure loop's registers and target, the table
// selection, white-balance presets and the colour matrix (which OV7725's frame routine uses too).
#include "imaging/colour_matrix.h"
#include "platform/debug.h"
#include "sensors/exposure_sensors.h"
#include "sensors/exposure_step.h"
#include "sensors/exposure_tables.h"
#include "sensors/omnivision_exposure.h"
#include "sensors/register_writers.h"
#include "sensors/table_selection.h"
#include "sensors/white_balance_step.h"

namespace {

using namespace exposure_check;

constexpr exposure_model::Model kModel = exposure_model::SOC360;

constexpr ExposureTableShape kShapeA{240,{0,2},2,50,100,450,32,484,100,1};
constexpr auto kTableA = BuildExposureTable<240>(kShapeA, kModel);
static_assert(kTableA.ok && Count(kTableA.entries, 240), "table A: 240 entries");
static_assert(Dividers(kTableA.entries, kShapeA) && Longest(kTableA.entries, kShapeA.longest) &&
              Gains(kTableA.entries, kShapeA.gainLo, kShapeA.gainHi), "table A: dividers, longest shutter, gains");
static_assert(Start(kTableA.entries, kShapeA) && HalfPeriods(kTableA.entries, kShapeA) &&
              Increasing(kTableA.entries, kModel), "table A: start, half-periods, increasing exposure");

constexpr ExposureTableShape kShapeB{242,{0,2},2,60,100,500,32,484,250,3};
constexpr auto kTableB = BuildExposureTable<242>(kShapeB, kModel);
static_assert(kTableB.ok && Count(kTableB.entries, 242), "table B: 242 entries");
static_assert(Dividers(kTableB.entries, kShapeB) && Longest(kTableB.entries, kShapeB.longest) &&
              Gains(kTableB.entries, kShapeB.gainLo, kShapeB.gainHi), "table B: dividers, longest shutter, gains");
static_assert(Start(kTableB.entries, kShapeB) && HalfPeriods(kTableB.entries, kShapeB) &&
              Increasing(kTableB.entries, kModel), "table B: start, half-periods, increasing exposure");

constexpr ExposureTableShape kShapeC{305,{2,4},2,50,50,500,32,511,50,1};
constexpr auto kTableC = BuildExposureTable<305>(kShapeC, kModel);
static_assert(kTableC.ok && Count(kTableC.entries, 305), "table C: 305 entries");
static_assert(Dividers(kTableC.entries, kShapeC) && Longest(kTableC.entries, kShapeC.longest) &&
              Gains(kTableC.entries, kShapeC.gainLo, kShapeC.gainHi), "table C: dividers, longest shutter, gains");
static_assert(Start(kTableC.entries, kShapeC) && HalfPeriods(kTableC.entries, kShapeC) &&
              Increasing(kTableC.entries, kModel), "table C: start, half-periods, increasing exposure");

constexpr ExposureTableShape kShapeD{260,{2,4},2,60,50,500,32,511,125,3};
constexpr auto kTableD = BuildExposureTable<260>(kShapeD, kModel);
static_assert(kTableD.ok && Count(kTableD.entries, 260), "table D: 260 entries");
static_assert(Dividers(kTableD.entries, kShapeD) && Longest(kTableD.entries, kShapeD.longest) &&
              Gains(kTableD.entries, kShapeD.gainLo, kShapeD.gainHi), "table D: dividers, longest shutter, gains");
static_assert(Start(kTableD.entries, kShapeD) && HalfPeriods(kTableD.entries, kShapeD) &&
              Increasing(kTableD.entries, kModel), "table D: start, half-periods, increasing exposure");


// Register 01 takes 4 before the exposure registers are written.
constexpr UCHAR kRegExposureSetup = 0x01;
constexpr UCHAR kRegShutter = 0x09;
constexpr UCHAR kRegGain = 0x35;
constexpr USHORT kExposureSetup = 4;

void WriteShutter(LibHandle handle, LibBlock*, SensorOps* ops, ULONG) {
    WriteSOC(handle, kRegShutter, static_cast<USHORT>(ops->Shutter));
}
void WriteGain(LibHandle handle, LibBlock*, SensorOps* ops) { WriteSOC(handle, kRegGain, ops->ExposureGain); }
void WriteNoClock(LibHandle, LibBlock*, SensorOps*) {}

constexpr ExposureSensor kExposure{
    6, 6, {{{72, 10}, {60, 6}, {48, 3}, {24, 2}}}, 4, WriteShutter, WriteGain, WriteNoClock,
    -1, true, ExposureWrite::Always, ExposureWrite::SettleOnly,
    -1, true, -1, ExposureWrite::Always, ExposureWrite::SettleOnly, true};

int StepExposure(LibHandle handle, LibBlock* block, SensorOps* ops, GainRecord*, LONG error) {
    return StepExposureWith(kExposure, handle, block, ops, error);
}
void HoldExposure(LibHandle handle, LibBlock* block, SensorOps* ops) { HoldExposureWith(kExposure, handle, block, ops); }

LONG GetExposureTarget(LibHandle handle, LibBlock* block, LONG) {
    const LibConfig* c = KV_GetConfig(handle, block);
    return c ? static_cast<LONG>(c->AeTarget) + (c->GammaType == 1 ? 68 : 78) : 0;
}

void ResetExposure(LibHandle handle, LibBlock* block, SensorOps* ops, LibConfig* c, GainRecord*) {
    if (!ops || !c) return;
    const Mains mains = MainsFrom(ops->LightFrequency);
    if (mains == Mains::Unknown) return;
    const bool slow = c->LowLightMode == 1;
    const bool slowOrWide = slow || omnivision::Wide(c->SensorWidth);
    const char letter = mains == Mains::Hz50 ? (slowOrWide ? 'C' : 'A') : (slowOrWide ? 'D' : 'B');
    const ULONG threshold = letter == 'A' || letter == 'B' ? 100 : 50;
    const ExposureEntry* first = TableStart(SOC360ExposureTable(letter), threshold, mains == Mains::None);
    EnterExposureTable(ops, first, CountToEnd(first), 1, 8, LowLightIndexRule::Quarters, slow);
    c->ClockSettle = 2;
    WriteSOC(handle, kRegExposureSetup, kExposureSetup);
    WriteShutter(handle, block, ops, 0);
    WriteGain(handle, block, ops);
    ops->GainWritten = ops->ClockWritten = 1;
    c->ExposureSettle = 2;
}

constexpr WbPresetTable kPresets{{{{341, 256, 362}, {341, 256, 362}, {229, 256, 430}, {341, 256, 362}}}, true, false};

void SetWhiteBalancePreset(LibHandle handle, LibBlock* block, SensorOps*, GainRecord* gains, ULONG code) {
    LoadWhiteBalancePreset(handle, block, gains, kPresets, code);
}

void SetColorMatrix(LibHandle handle, LibBlock* block, LONG) { SOC360ColourMatrix(handle, block, 0); }

void DebugRegisterWrite(LibHandle handle, LibBlock*) {
    ULONG reg = 0, value = 0;
    ReadDebugRegister(&reg, &value);
    WriteSOC(handle, static_cast<UCHAR>(reg), static_cast<USHORT>(value));
    DbgPrint("0x%x,0x%x\n", static_cast<unsigned>(reg), static_cast<unsigned>(value));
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

void SOC360ColourMatrix(LibHandle handle, LibBlock* block, LONG b) {
    const LibConfig* c = KV_GetConfig(handle, block);
    if (!c) return;
    const LONG d = ((50 - b) * 4096) / 100, o = (b * 2048) / 100;
    const colour::SensorMatrix m{{{d, o, o}, {o, d, o}, {o, o, d}}};
    KV_BuildColourMatrices(handle, block, 0, static_cast<LONG>(c->SaBase), static_cast<LONG>(c->SaDivitor), m);
}

void InstallSOC360Exposure(SensorOps* ops, GainRecord* gains) {
    ops->stepExposure = StepExposure;
    ops->stepWhiteBalance = StepSensorWhiteBalance;
    ops->resetExposure = ResetExposure;
    ops->applyDebugExposure = ApplyDebugExposure;
    ops->debugRegisterWrite = DebugRegisterWrite;
    ops->getExposureTarget = GetExposureTarget;
    ops->setColorMatrix = SetColorMatrix;
    ops->holdExposure = HoldExposure;
    ops->applyPendingExposure = exposure_shared::ApplyNothing;
    gains->setWhiteBalancePreset = SetWhiteBalancePreset;
}

const ExposureEntry* SOC360ExposureTable(char letter) {
    switch (letter) {
    case 'A': return kTableA.entries.data();
    case 'B': return kTableB.entries.data();
    case 'C': return kTableC.entries.data();
    case 'D': return kTableD.entries.data();
    default: return nullptr;
    }
}
