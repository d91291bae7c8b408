// S5K83AFX: exposure and flicker tables.
#include "sensors/exposure_tables.h"

namespace {

using namespace exposure_check;

constexpr exposure_model::Model kModel = exposure_model::S5K83AFX;

constexpr ExposureTableSpec kSpecA{206,{0},1,50,125,3000,2048,4096,125,1};
constexpr auto kTableA = BuildExposureTable<206>(kSpecA, kModel);
static_assert(kTableA.ok && Count(kTableA.entries, 206), "table A: 206 entries");
static_assert(Dividers(kTableA.entries, kSpecA) && Longest(kTableA.entries, kSpecA.longest) &&
              Gains(kTableA.entries, kSpecA.gainLo, kSpecA.gainHi), "table A: dividers, longest shutter, gains");
static_assert(Start(kTableA.entries, kSpecA) && HalfPeriods(kTableA.entries, kSpecA) &&
              Increasing(kTableA.entries, kModel), "table A: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecB{214,{0},1,60,125,4000,2048,4096,125,1};
constexpr auto kTableB = BuildExposureTable<214>(kSpecB, kModel);
static_assert(kTableB.ok && Count(kTableB.entries, 214), "table B: 214 entries");
static_assert(Dividers(kTableB.entries, kSpecB) && Longest(kTableB.entries, kSpecB.longest) &&
              Gains(kTableB.entries, kSpecB.gainLo, kSpecB.gainHi), "table B: dividers, longest shutter, gains");
static_assert(Start(kTableB.entries, kSpecB) && HalfPeriods(kTableB.entries, kSpecB) &&
              Increasing(kTableB.entries, kModel), "table B: start, half-periods, increasing exposure");


}  // namespace

const ExposureEntry* S5K83AFXExposureTable(char letter) {
    switch (letter) {
    case 'A': return kTableA.entries.data();
    case 'B': return kTableB.entries.data();
    default: return nullptr;
    }
}
