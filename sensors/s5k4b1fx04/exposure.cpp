// S5K4B1FX04: exposure and flicker tables.
#include "sensors/exposure_tables.h"

namespace {

using namespace exposure_check;

constexpr exposure_model::Model kModel = exposure_model::S5K4B1FX04;

constexpr ExposureTableSpec kSpecA{126,{24,16,8},3,50,135,540,0,95,135,1};
constexpr auto kTableA = BuildExposureTable<126>(kSpecA, kModel);
static_assert(kTableA.ok && Count(kTableA.entries, 126), "table A: 126 entries");
static_assert(Dividers(kTableA.entries, kSpecA) && Longest(kTableA.entries, kSpecA.longest) &&
              Gains(kTableA.entries, kSpecA.gainLo, kSpecA.gainHi), "table A: dividers, longest shutter, gains");
static_assert(Start(kTableA.entries, kSpecA) && HalfPeriods(kTableA.entries, kSpecA) &&
              Increasing(kTableA.entries, kModel), "table A: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecB{138,{24,16,8},3,60,113,603,0,95,225,2};
constexpr auto kTableB = BuildExposureTable<138>(kSpecB, kModel);
static_assert(kTableB.ok && Count(kTableB.entries, 138), "table B: 138 entries");
static_assert(Dividers(kTableB.entries, kSpecB) && Longest(kTableB.entries, kSpecB.longest) &&
              Gains(kTableB.entries, kSpecB.gainLo, kSpecB.gainHi), "table B: dividers, longest shutter, gains");
static_assert(Start(kTableB.entries, kSpecB) && HalfPeriods(kTableB.entries, kSpecB) &&
              Increasing(kTableB.entries, kModel), "table B: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecC{149,{24,16,8},3,50,135,540,0,100,135,1};
constexpr auto kTableC = BuildExposureTable<149>(kSpecC, kModel);
static_assert(kTableC.ok && Count(kTableC.entries, 149), "table C: 149 entries");
static_assert(Dividers(kTableC.entries, kSpecC) && Longest(kTableC.entries, kSpecC.longest) &&
              Gains(kTableC.entries, kSpecC.gainLo, kSpecC.gainHi), "table C: dividers, longest shutter, gains");
static_assert(Start(kTableC.entries, kSpecC) && HalfPeriods(kTableC.entries, kSpecC) &&
              Increasing(kTableC.entries, kModel), "table C: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecD{152,{24,16,8},3,60,113,603,0,100,225,2};
constexpr auto kTableD = BuildExposureTable<152>(kSpecD, kModel);
static_assert(kTableD.ok && Count(kTableD.entries, 152), "table D: 152 entries");
static_assert(Dividers(kTableD.entries, kSpecD) && Longest(kTableD.entries, kSpecD.longest) &&
              Gains(kTableD.entries, kSpecD.gainLo, kSpecD.gainHi), "table D: dividers, longest shutter, gains");
static_assert(Start(kTableD.entries, kSpecD) && HalfPeriods(kTableD.entries, kSpecD) &&
              Increasing(kTableD.entries, kModel), "table D: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecE{135,{24,16,8},3,50,135,1080,0,95,135,1};
constexpr auto kTableE = BuildExposureTable<135>(kSpecE, kModel);
static_assert(kTableE.ok && Count(kTableE.entries, 135), "table E: 135 entries");
static_assert(Dividers(kTableE.entries, kSpecE) && Longest(kTableE.entries, kSpecE.longest) &&
              Gains(kTableE.entries, kSpecE.gainLo, kSpecE.gainHi), "table E: dividers, longest shutter, gains");
static_assert(Start(kTableE.entries, kSpecE) && HalfPeriods(kTableE.entries, kSpecE) &&
              Increasing(kTableE.entries, kModel), "table E: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecF{139,{24,16,8},3,60,113,1130,0,95,113,1};
constexpr auto kTableF = BuildExposureTable<139>(kSpecF, kModel);
static_assert(kTableF.ok && Count(kTableF.entries, 139), "table F: 139 entries");
static_assert(Dividers(kTableF.entries, kSpecF) && Longest(kTableF.entries, kSpecF.longest) &&
              Gains(kTableF.entries, kSpecF.gainLo, kSpecF.gainHi), "table F: dividers, longest shutter, gains");
static_assert(Start(kTableF.entries, kSpecF) && HalfPeriods(kTableF.entries, kSpecF) &&
              Increasing(kTableF.entries, kModel), "table F: start, half-periods, increasing exposure");


}  // namespace

const ExposureEntry* S5K4B1FX04ExposureTable(char letter) {
    switch (letter) {
    case 'A': return kTableA.entries.data();
    case 'B': return kTableB.entries.data();
    case 'C': return kTableC.entries.data();
    case 'D': return kTableD.entries.data();
    case 'E': return kTableE.entries.data();
    case 'F': return kTableF.entries.data();
    default: return nullptr;
    }
}
