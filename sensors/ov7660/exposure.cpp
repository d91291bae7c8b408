// OV7660: exposure and flicker tables.
#include "sensors/exposure_tables.h"

namespace {

using namespace exposure_check;

constexpr exposure_model::Model kModel = exposure_model::OmniVision;

constexpr ExposureTableSpec kSpecA{165,{0,1,3,6},4,50,306,510,0,24,153,1};
constexpr auto kTableA = BuildExposureTable<165>(kSpecA, kModel);
static_assert(kTableA.ok && Count(kTableA.entries, 165), "table A: 165 entries");
static_assert(Dividers(kTableA.entries, kSpecA) && Longest(kTableA.entries, kSpecA.longest) &&
              Gains(kTableA.entries, kSpecA.gainLo, kSpecA.gainHi), "table A: dividers, longest shutter, gains");
static_assert(Start(kTableA.entries, kSpecA) && HalfPeriods(kTableA.entries, kSpecA) &&
              Increasing(kTableA.entries, kModel), "table A: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecB{164,{0,1,3,6},4,60,255,510,0,22,255,2};
constexpr auto kTableB = BuildExposureTable<164>(kSpecB, kModel);
static_assert(kTableB.ok && Count(kTableB.entries, 164), "table B: 164 entries");
static_assert(Dividers(kTableB.entries, kSpecB) && Longest(kTableB.entries, kSpecB.longest) &&
              Gains(kTableB.entries, kSpecB.gainLo, kSpecB.gainHi), "table B: dividers, longest shutter, gains");
static_assert(Start(kTableB.entries, kSpecB) && HalfPeriods(kTableB.entries, kSpecB) &&
              Increasing(kTableB.entries, kModel), "table B: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecE{143,{0,1,3},3,50,306,510,0,15,153,1};
constexpr auto kTableE = BuildExposureTable<143>(kSpecE, kModel);
static_assert(kTableE.ok && Count(kTableE.entries, 143), "table E: 143 entries");
static_assert(Dividers(kTableE.entries, kSpecE) && Longest(kTableE.entries, kSpecE.longest) &&
              Gains(kTableE.entries, kSpecE.gainLo, kSpecE.gainHi), "table E: dividers, longest shutter, gains");
static_assert(Start(kTableE.entries, kSpecE) && HalfPeriods(kTableE.entries, kSpecE) &&
              Increasing(kTableE.entries, kModel), "table E: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecF{143,{0,1,2,4},4,60,255,510,0,14,255,2};
constexpr auto kTableF = BuildExposureTable<143>(kSpecF, kModel);
static_assert(kTableF.ok && Count(kTableF.entries, 143), "table F: 143 entries");
static_assert(Dividers(kTableF.entries, kSpecF) && Longest(kTableF.entries, kSpecF.longest) &&
              Gains(kTableF.entries, kSpecF.gainLo, kSpecF.gainHi), "table F: dividers, longest shutter, gains");
static_assert(Start(kTableF.entries, kSpecF) && HalfPeriods(kTableF.entries, kSpecF) &&
              Increasing(kTableF.entries, kModel), "table F: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecG{170,{2,4,10},3,50,77,510,0,18,51,1};
constexpr auto kTableG = BuildExposureTable<170>(kSpecG, kModel);
static_assert(kTableG.ok && Count(kTableG.entries, 170), "table G: 170 entries");
static_assert(Dividers(kTableG.entries, kSpecG) && Longest(kTableG.entries, kSpecG.longest) &&
              Gains(kTableG.entries, kSpecG.gainLo, kSpecG.gainHi), "table G: dividers, longest shutter, gains");
static_assert(Start(kTableG.entries, kSpecG) && HalfPeriods(kTableG.entries, kSpecG) &&
              Increasing(kTableG.entries, kModel), "table G: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecH{173,{2,4,10},3,60,64,510,0,18,85,2};
constexpr auto kTableH = BuildExposureTable<173>(kSpecH, kModel);
static_assert(kTableH.ok && Count(kTableH.entries, 173), "table H: 173 entries");
static_assert(Dividers(kTableH.entries, kSpecH) && Longest(kTableH.entries, kSpecH.longest) &&
              Gains(kTableH.entries, kSpecH.gainLo, kSpecH.gainHi), "table H: dividers, longest shutter, gains");
static_assert(Start(kTableH.entries, kSpecH) && HalfPeriods(kTableH.entries, kSpecH) &&
              Increasing(kTableH.entries, kModel), "table H: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecI{175,{2,4,10,22,30},5,50,77,510,0,18,51,1};
constexpr auto kTableI = BuildExposureTable<175>(kSpecI, kModel);
static_assert(kTableI.ok && Count(kTableI.entries, 175), "table I: 175 entries");
static_assert(Dividers(kTableI.entries, kSpecI) && Longest(kTableI.entries, kSpecI.longest) &&
              Gains(kTableI.entries, kSpecI.gainLo, kSpecI.gainHi), "table I: dividers, longest shutter, gains");
static_assert(Start(kTableI.entries, kSpecI) && HalfPeriods(kTableI.entries, kSpecI) &&
              Increasing(kTableI.entries, kModel), "table I: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecJ{179,{2,4,10,22,30},5,60,64,510,0,18,85,2};
constexpr auto kTableJ = BuildExposureTable<179>(kSpecJ, kModel);
static_assert(kTableJ.ok && Count(kTableJ.entries, 179), "table J: 179 entries");
static_assert(Dividers(kTableJ.entries, kSpecJ) && Longest(kTableJ.entries, kSpecJ.longest) &&
              Gains(kTableJ.entries, kSpecJ.gainLo, kSpecJ.gainHi), "table J: dividers, longest shutter, gains");
static_assert(Start(kTableJ.entries, kSpecJ) && HalfPeriods(kTableJ.entries, kSpecJ) &&
              Increasing(kTableJ.entries, kModel), "table J: start, half-periods, increasing exposure");


}  // namespace

const ExposureEntry* OV7660ExposureTable(char letter) {
    switch (letter) {
    case 'A': return kTableA.entries.data();
    case 'B': return kTableB.entries.data();
    case 'E': return kTableE.entries.data();
    case 'F': return kTableF.entries.data();
    case 'G': return kTableG.entries.data();
    case 'H': return kTableH.entries.data();
    case 'I': return kTableI.entries.data();
    case 'J': return kTableJ.entries.data();
    default: return nullptr;
    }
}
