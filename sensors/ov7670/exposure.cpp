// OV7670: exposure and flicker tables.
#include "sensors/exposure_tables.h"

namespace {

using namespace exposure_check;

constexpr exposure_model::Model kModel = exposure_model::OmniVision;

// Table A as its runs of divider / shutter / gain range.
constexpr ExposureTableSpec kSpecA{165, {0, 1, 3, 6}, 4, 50, 100, 510, 0, 24, 153, 1};
constexpr std::array<ExposureRun, 16> kRunsA = {{{0, 1, 0, 10},   {0, 2, 0, 5},     {0, 3, 0, 9},     {0, 5, 0, 9},
                                                 {0, 9, 0, 7},    {0, 14, 0, 8},    {0, 23, 0, 8},    {0, 37, 0, 8},
                                                 {0, 61, 0, 8},   {0, 98, 0, 8},    {0, 153, 0, 15},  {0, 306, 0, 7},
                                                 {0, 459, 0, 24}, {1, 510, 11, 24}, {3, 490, 18, 24}, {6, 497, 14, 18}}};
constexpr auto kTableA = ExposureTableFromRuns<165>(kRunsA);
static_assert(kTableA.ok && Count(kTableA.entries, 165), "table A: 165 entries");
static_assert(Dividers(kTableA.entries, kSpecA) && Longest(kTableA.entries, kSpecA.longest) &&
              Gains(kTableA.entries, kSpecA.gainLo, kSpecA.gainHi), "table A: dividers, longest shutter, gains");
static_assert(Start(kTableA.entries, kSpecA) && HalfPeriods(kTableA.entries, kSpecA) &&
              Increasing(kTableA.entries, kModel), "table A: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecB{164,{0,1,3,6},4,60,100,510,0,22,255,2};
constexpr auto kTableB = BuildExposureTable<164>(kSpecB, kModel);
static_assert(kTableB.ok && Count(kTableB.entries, 164), "table B: 164 entries");
static_assert(Dividers(kTableB.entries, kSpecB) && Longest(kTableB.entries, kSpecB.longest) &&
              Gains(kTableB.entries, kSpecB.gainLo, kSpecB.gainHi), "table B: dividers, longest shutter, gains");
static_assert(Start(kTableB.entries, kSpecB) && HalfPeriods(kTableB.entries, kSpecB) &&
              Increasing(kTableB.entries, kModel), "table B: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecC{162,{2,4,10},3,50,50,510,0,18,51,1};
constexpr auto kTableC = BuildExposureTable<162>(kSpecC, kModel);
static_assert(kTableC.ok && Count(kTableC.entries, 162), "table C: 162 entries");
static_assert(Dividers(kTableC.entries, kSpecC) && Longest(kTableC.entries, kSpecC.longest) &&
              Gains(kTableC.entries, kSpecC.gainLo, kSpecC.gainHi), "table C: dividers, longest shutter, gains");
static_assert(Start(kTableC.entries, kSpecC) && HalfPeriods(kTableC.entries, kSpecC) &&
              Increasing(kTableC.entries, kModel), "table C: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecD{165,{2,4,10},3,60,50,510,0,18,85,2};
constexpr auto kTableD = BuildExposureTable<165>(kSpecD, kModel);
static_assert(kTableD.ok && Count(kTableD.entries, 165), "table D: 165 entries");
static_assert(Dividers(kTableD.entries, kSpecD) && Longest(kTableD.entries, kSpecD.longest) &&
              Gains(kTableD.entries, kSpecD.gainLo, kSpecD.gainHi), "table D: dividers, longest shutter, gains");
static_assert(Start(kTableD.entries, kSpecD) && HalfPeriods(kTableD.entries, kSpecD) &&
              Increasing(kTableD.entries, kModel), "table D: start, half-periods, increasing exposure");


}  // namespace

const ExposureEntry* OV7670ExposureTable(char letter) {
    switch (letter) {
    case 'A': return kTableA.entries.data();
    case 'B': return kTableB.entries.data();
    case 'C': return kTableC.entries.data();
    case 'D': return kTableD.entries.data();
    default: return nullptr;
    }
}
