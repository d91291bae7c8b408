// SOC360: exposure and flicker tables.
#include "sensors/exposure_tables.h"

namespace {

using namespace exposure_check;

constexpr exposure_model::Model kModel = exposure_model::SOC360;

constexpr ExposureTableSpec kSpecA{240,{0,2},2,50,100,450,32,484,100,1};
constexpr auto kTableA = BuildExposureTable<240>(kSpecA, kModel);
static_assert(kTableA.ok && Count(kTableA.entries, 240), "table A: 240 entries");
static_assert(Dividers(kTableA.entries, kSpecA) && Longest(kTableA.entries, kSpecA.longest) &&
              Gains(kTableA.entries, kSpecA.gainLo, kSpecA.gainHi), "table A: dividers, longest shutter, gains");
static_assert(Start(kTableA.entries, kSpecA) && HalfPeriods(kTableA.entries, kSpecA) &&
              Increasing(kTableA.entries, kModel), "table A: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecB{242,{0,2},2,60,100,500,32,484,250,3};
constexpr auto kTableB = BuildExposureTable<242>(kSpecB, kModel);
static_assert(kTableB.ok && Count(kTableB.entries, 242), "table B: 242 entries");
static_assert(Dividers(kTableB.entries, kSpecB) && Longest(kTableB.entries, kSpecB.longest) &&
              Gains(kTableB.entries, kSpecB.gainLo, kSpecB.gainHi), "table B: dividers, longest shutter, gains");
static_assert(Start(kTableB.entries, kSpecB) && HalfPeriods(kTableB.entries, kSpecB) &&
              Increasing(kTableB.entries, kModel), "table B: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecC{305,{2,4},2,50,50,500,32,511,50,1};
constexpr auto kTableC = BuildExposureTable<305>(kSpecC, kModel);
static_assert(kTableC.ok && Count(kTableC.entries, 305), "table C: 305 entries");
static_assert(Dividers(kTableC.entries, kSpecC) && Longest(kTableC.entries, kSpecC.longest) &&
              Gains(kTableC.entries, kSpecC.gainLo, kSpecC.gainHi), "table C: dividers, longest shutter, gains");
static_assert(Start(kTableC.entries, kSpecC) && HalfPeriods(kTableC.entries, kSpecC) &&
              Increasing(kTableC.entries, kModel), "table C: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecD{260,{2,4},2,60,50,500,32,511,125,3};
constexpr auto kTableD = BuildExposureTable<260>(kSpecD, kModel);
static_assert(kTableD.ok && Count(kTableD.entries, 260), "table D: 260 entries");
static_assert(Dividers(kTableD.entries, kSpecD) && Longest(kTableD.entries, kSpecD.longest) &&
              Gains(kTableD.entries, kSpecD.gainLo, kSpecD.gainHi), "table D: dividers, longest shutter, gains");
static_assert(Start(kTableD.entries, kSpecD) && HalfPeriods(kTableD.entries, kSpecD) &&
              Increasing(kTableD.entries, kModel), "table D: start, half-periods, increasing exposure");


}  // namespace

const ExposureEntry* SOC360ExposureTable(char letter) {
    switch (letter) {
    case 'A': return kTableA.entries.data();
    case 'B': return kTableB.entries.data();
    case 'C': return kTableC.entries.data();
    case 'D': return kTableD.entries.data();
    default: return nullptr;
    }
}
