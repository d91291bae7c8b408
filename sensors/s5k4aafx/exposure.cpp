// S5K4AAFX: exposure and flicker tables.
#include "sensors/exposure_tables.h"

namespace {

using namespace exposure_check;

constexpr exposure_model::Model kModel = exposure_model::S5K4AAFX;

constexpr ExposureTableSpec kSpecA{158,{0,1,2,3},4,50,166,498,9,28,166,1};
constexpr auto kTableA = BuildExposureTable<158>(kSpecA, kModel);
static_assert(kTableA.ok && Count(kTableA.entries, 158), "table A: 158 entries");
static_assert(Dividers(kTableA.entries, kSpecA) && Longest(kTableA.entries, kSpecA.longest) &&
              Gains(kTableA.entries, kSpecA.gainLo, kSpecA.gainHi), "table A: dividers, longest shutter, gains");
static_assert(Start(kTableA.entries, kSpecA) && HalfPeriods(kTableA.entries, kSpecA) &&
              Increasing(kTableA.entries, kModel), "table A: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecB{152,{0,1,2,3},4,60,134,536,9,28,134,1};
constexpr auto kTableB = BuildExposureTable<152>(kSpecB, kModel);
static_assert(kTableB.ok && Count(kTableB.entries, 152), "table B: 152 entries");
static_assert(Dividers(kTableB.entries, kSpecB) && Longest(kTableB.entries, kSpecB.longest) &&
              Gains(kTableB.entries, kSpecB.gainLo, kSpecB.gainHi), "table B: dividers, longest shutter, gains");
static_assert(Start(kTableB.entries, kSpecB) && HalfPeriods(kTableB.entries, kSpecB) &&
              Increasing(kTableB.entries, kModel), "table B: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecC{148,{0,1,2},3,50,176,1056,9,28,176,1};
constexpr auto kTableC = BuildExposureTable<148>(kSpecC, kModel);
static_assert(kTableC.ok && Count(kTableC.entries, 148), "table C: 148 entries");
static_assert(Dividers(kTableC.entries, kSpecC) && Longest(kTableC.entries, kSpecC.longest) &&
              Gains(kTableC.entries, kSpecC.gainLo, kSpecC.gainHi), "table C: dividers, longest shutter, gains");
static_assert(Start(kTableC.entries, kSpecC) && HalfPeriods(kTableC.entries, kSpecC) &&
              Increasing(kTableC.entries, kModel), "table C: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecD{145,{0,1,2},3,60,147,1029,9,28,147,1};
constexpr auto kTableD = BuildExposureTable<145>(kSpecD, kModel);
static_assert(kTableD.ok && Count(kTableD.entries, 145), "table D: 145 entries");
static_assert(Dividers(kTableD.entries, kSpecD) && Longest(kTableD.entries, kSpecD.longest) &&
              Gains(kTableD.entries, kSpecD.gainLo, kSpecD.gainHi), "table D: dividers, longest shutter, gains");
static_assert(Start(kTableD.entries, kSpecD) && HalfPeriods(kTableD.entries, kSpecD) &&
              Increasing(kTableD.entries, kModel), "table D: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecE{120,{0,1,2},3,50,120,960,9,21,120,1};
constexpr auto kTableE = BuildExposureTable<120>(kSpecE, kModel);
static_assert(kTableE.ok && Count(kTableE.entries, 120), "table E: 120 entries");
static_assert(Dividers(kTableE.entries, kSpecE) && Longest(kTableE.entries, kSpecE.longest) &&
              Gains(kTableE.entries, kSpecE.gainLo, kSpecE.gainHi), "table E: dividers, longest shutter, gains");
static_assert(Start(kTableE.entries, kSpecE) && HalfPeriods(kTableE.entries, kSpecE) &&
              Increasing(kTableE.entries, kModel), "table E: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecF{120,{0,1,2},3,60,100,1000,9,19,100,1};
constexpr auto kTableF = BuildExposureTable<120>(kSpecF, kModel);
static_assert(kTableF.ok && Count(kTableF.entries, 120), "table F: 120 entries");
static_assert(Dividers(kTableF.entries, kSpecF) && Longest(kTableF.entries, kSpecF.longest) &&
              Gains(kTableF.entries, kSpecF.gainLo, kSpecF.gainHi), "table F: dividers, longest shutter, gains");
static_assert(Start(kTableF.entries, kSpecF) && HalfPeriods(kTableF.entries, kSpecF) &&
              Increasing(kTableF.entries, kModel), "table F: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecG{117,{1,2},2,50,176,1056,9,19,176,1};
constexpr auto kTableG = BuildExposureTable<117>(kSpecG, kModel);
static_assert(kTableG.ok && Count(kTableG.entries, 117), "table G: 117 entries");
static_assert(Dividers(kTableG.entries, kSpecG) && Longest(kTableG.entries, kSpecG.longest) &&
              Gains(kTableG.entries, kSpecG.gainLo, kSpecG.gainHi), "table G: dividers, longest shutter, gains");
static_assert(Start(kTableG.entries, kSpecG) && HalfPeriods(kTableG.entries, kSpecG) &&
              Increasing(kTableG.entries, kModel), "table G: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecH{114,{1,2},2,60,147,1029,9,21,147,1};
constexpr auto kTableH = BuildExposureTable<114>(kSpecH, kModel);
static_assert(kTableH.ok && Count(kTableH.entries, 114), "table H: 114 entries");
static_assert(Dividers(kTableH.entries, kSpecH) && Longest(kTableH.entries, kSpecH.longest) &&
              Gains(kTableH.entries, kSpecH.gainLo, kSpecH.gainHi), "table H: dividers, longest shutter, gains");
static_assert(Start(kTableH.entries, kSpecH) && HalfPeriods(kTableH.entries, kSpecH) &&
              Increasing(kTableH.entries, kModel), "table H: start, half-periods, increasing exposure");


}  // namespace

const ExposureEntry* S5K4AAFXExposureTable(char letter) {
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
