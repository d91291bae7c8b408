// PO1030: exposure and flicker tables.
#include "sensors/exposure_tables.h"

namespace {

using namespace exposure_check;

constexpr exposure_model::Model kModel = exposure_model::OmniVision;

constexpr ExposureTableSpec kSpecA{160,{0,1,2,3,4,6},6,50,133,532,0,18,133,1};
constexpr auto kTableA = BuildExposureTable<160>(kSpecA, kModel);
static_assert(kTableA.ok && Count(kTableA.entries, 160), "table A: 160 entries");
static_assert(Dividers(kTableA.entries, kSpecA) && Longest(kTableA.entries, kSpecA.longest) &&
              Gains(kTableA.entries, kSpecA.gainLo, kSpecA.gainHi), "table A: dividers, longest shutter, gains");
static_assert(Start(kTableA.entries, kSpecA) && HalfPeriods(kTableA.entries, kSpecA) &&
              Increasing(kTableA.entries, kModel), "table A: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecB{151,{0,1,2,3,4},5,60,133,532,0,18,133,1};
constexpr auto kTableB = BuildExposureTable<151>(kSpecB, kModel);
static_assert(kTableB.ok && Count(kTableB.entries, 151), "table B: 151 entries");
static_assert(Dividers(kTableB.entries, kSpecB) && Longest(kTableB.entries, kSpecB.longest) &&
              Gains(kTableB.entries, kSpecB.gainLo, kSpecB.gainHi), "table B: dividers, longest shutter, gains");
static_assert(Start(kTableB.entries, kSpecB) && HalfPeriods(kTableB.entries, kSpecB) &&
              Increasing(kTableB.entries, kModel), "table B: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecC{131,{2,3,4,6},4,50,66,532,0,17,133,2};
constexpr auto kTableC = BuildExposureTable<131>(kSpecC, kModel);
static_assert(kTableC.ok && Count(kTableC.entries, 131), "table C: 131 entries");
static_assert(Dividers(kTableC.entries, kSpecC) && Longest(kTableC.entries, kSpecC.longest) &&
              Gains(kTableC.entries, kSpecC.gainLo, kSpecC.gainHi), "table C: dividers, longest shutter, gains");
static_assert(Start(kTableC.entries, kSpecC) && HalfPeriods(kTableC.entries, kSpecC) &&
              Increasing(kTableC.entries, kModel), "table C: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecD{137,{2,3,4,6},4,60,66,532,0,17,133,2};
constexpr auto kTableD = BuildExposureTable<137>(kSpecD, kModel);
static_assert(kTableD.ok && Count(kTableD.entries, 137), "table D: 137 entries");
static_assert(Dividers(kTableD.entries, kSpecD) && Longest(kTableD.entries, kSpecD.longest) &&
              Gains(kTableD.entries, kSpecD.gainLo, kSpecD.gainHi), "table D: dividers, longest shutter, gains");
static_assert(Start(kTableD.entries, kSpecD) && HalfPeriods(kTableD.entries, kSpecD) &&
              Increasing(kTableD.entries, kModel), "table D: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecE{95,{8},1,50,26,505,0,18,133,5};
constexpr auto kTableE = BuildExposureTable<95>(kSpecE, kModel);
static_assert(kTableE.ok && Count(kTableE.entries, 95), "table E: 95 entries");
static_assert(Dividers(kTableE.entries, kSpecE) && Longest(kTableE.entries, kSpecE.longest) &&
              Gains(kTableE.entries, kSpecE.gainLo, kSpecE.gainHi), "table E: dividers, longest shutter, gains");
static_assert(Start(kTableE.entries, kSpecE) && HalfPeriods(kTableE.entries, kSpecE) &&
              Increasing(kTableE.entries, kModel), "table E: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecF{149,{8},1,60,26,505,0,18,133,5};
constexpr auto kTableF = BuildExposureTable<149>(kSpecF, kModel);
static_assert(kTableF.ok && Count(kTableF.entries, 149), "table F: 149 entries");
static_assert(Dividers(kTableF.entries, kSpecF) && Longest(kTableF.entries, kSpecF.longest) &&
              Gains(kTableF.entries, kSpecF.gainLo, kSpecF.gainHi), "table F: dividers, longest shutter, gains");
static_assert(Start(kTableF.entries, kSpecF) && HalfPeriods(kTableF.entries, kSpecF) &&
              Increasing(kTableF.entries, kModel), "table F: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecG{160,{3,4,6},3,50,53,532,0,18,266,5};
constexpr auto kTableG = BuildExposureTable<160>(kSpecG, kModel);
static_assert(kTableG.ok && Count(kTableG.entries, 160), "table G: 160 entries");
static_assert(Dividers(kTableG.entries, kSpecG) && Longest(kTableG.entries, kSpecG.longest) &&
              Gains(kTableG.entries, kSpecG.gainLo, kSpecG.gainHi), "table G: dividers, longest shutter, gains");
static_assert(Start(kTableG.entries, kSpecG) && HalfPeriods(kTableG.entries, kSpecG) &&
              Increasing(kTableG.entries, kModel), "table G: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecH{160,{3,4,6},3,60,53,532,0,18,266,5};
constexpr auto kTableH = BuildExposureTable<160>(kSpecH, kModel);
static_assert(kTableH.ok && Count(kTableH.entries, 160), "table H: 160 entries");
static_assert(Dividers(kTableH.entries, kSpecH) && Longest(kTableH.entries, kSpecH.longest) &&
              Gains(kTableH.entries, kSpecH.gainLo, kSpecH.gainHi), "table H: dividers, longest shutter, gains");
static_assert(Start(kTableH.entries, kSpecH) && HalfPeriods(kTableH.entries, kSpecH) &&
              Increasing(kTableH.entries, kModel), "table H: start, half-periods, increasing exposure");


}  // namespace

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
