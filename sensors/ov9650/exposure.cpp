// OV9650: exposure and flicker tables.
#include "sensors/exposure_tables.h"

namespace {

using namespace exposure_check;

constexpr exposure_model::Model kModel = exposure_model::OmniVision;

constexpr ExposureTableSpec kSpecA{159,{2,4,14},3,50,158,947,4,13,158,1};
constexpr auto kTableA = BuildExposureTable<159>(kSpecA, kModel);
static_assert(kTableA.ok && Count(kTableA.entries, 159), "table A: 159 entries");
static_assert(Dividers(kTableA.entries, kSpecA) && Longest(kTableA.entries, kSpecA.longest) &&
              Gains(kTableA.entries, kSpecA.gainLo, kSpecA.gainHi), "table A: dividers, longest shutter, gains");
static_assert(Start(kTableA.entries, kSpecA) && HalfPeriods(kTableA.entries, kSpecA) &&
              Increasing(kTableA.entries, kModel), "table A: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecB{160,{2,4,14},3,60,132,987,4,13,395,3};
constexpr auto kTableB = BuildExposureTable<160>(kSpecB, kModel);
static_assert(kTableB.ok && Count(kTableB.entries, 160), "table B: 160 entries");
static_assert(Dividers(kTableB.entries, kSpecB) && Longest(kTableB.entries, kSpecB.longest) &&
              Gains(kTableB.entries, kSpecB.gainLo, kSpecB.gainHi), "table B: dividers, longest shutter, gains");
static_assert(Start(kTableB.entries, kSpecB) && HalfPeriods(kTableB.entries, kSpecB) &&
              Increasing(kTableB.entries, kModel), "table B: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecC{143,{0,2,6},3,50,263,965,4,13,790,3};
constexpr auto kTableC = BuildExposureTable<143>(kSpecC, kModel);
static_assert(kTableC.ok && Count(kTableC.entries, 143), "table C: 143 entries");
static_assert(Dividers(kTableC.entries, kSpecC) && Longest(kTableC.entries, kSpecC.longest) &&
              Gains(kTableC.entries, kSpecC.gainLo, kSpecC.gainHi), "table C: dividers, longest shutter, gains");
static_assert(Start(kTableC.entries, kSpecC) && HalfPeriods(kTableC.entries, kSpecC) &&
              Increasing(kTableC.entries, kModel), "table C: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecD{143,{0,2,6},3,60,219,987,4,13,1975,9};
constexpr auto kTableD = BuildExposureTable<143>(kSpecD, kModel);
static_assert(kTableD.ok && Count(kTableD.entries, 143), "table D: 143 entries");
static_assert(Dividers(kTableD.entries, kSpecD) && Longest(kTableD.entries, kSpecD.longest) &&
              Gains(kTableD.entries, kSpecD.gainLo, kSpecD.gainHi), "table D: dividers, longest shutter, gains");
static_assert(Start(kTableD.entries, kSpecD) && HalfPeriods(kTableD.entries, kSpecD) &&
              Increasing(kTableD.entries, kModel), "table D: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecE{119,{1,3,6,10},4,50,200,500,0,13,200,1};
constexpr auto kTableE = BuildExposureTable<119>(kSpecE, kModel);
static_assert(kTableE.ok && Count(kTableE.entries, 119), "table E: 119 entries");
static_assert(Dividers(kTableE.entries, kSpecE) && Longest(kTableE.entries, kSpecE.longest) &&
              Gains(kTableE.entries, kSpecE.gainLo, kSpecE.gainHi), "table E: dividers, longest shutter, gains");
static_assert(Start(kTableE.entries, kSpecE) && HalfPeriods(kTableE.entries, kSpecE) &&
              Increasing(kTableE.entries, kModel), "table E: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecF{111,{1,3,6,10},4,60,167,500,0,13,500,3};
constexpr auto kTableF = BuildExposureTable<111>(kSpecF, kModel);
static_assert(kTableF.ok && Count(kTableF.entries, 111), "table F: 111 entries");
static_assert(Dividers(kTableF.entries, kSpecF) && Longest(kTableF.entries, kSpecF.longest) &&
              Gains(kTableF.entries, kSpecF.gainLo, kSpecF.gainHi), "table F: dividers, longest shutter, gains");
static_assert(Start(kTableF.entries, kSpecF) && HalfPeriods(kTableF.entries, kSpecF) &&
              Increasing(kTableF.entries, kModel), "table F: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecG{132,{1,3,6,10,22},5,50,200,500,0,13,200,1};
constexpr auto kTableG = BuildExposureTable<132>(kSpecG, kModel);
static_assert(kTableG.ok && Count(kTableG.entries, 132), "table G: 132 entries");
static_assert(Dividers(kTableG.entries, kSpecG) && Longest(kTableG.entries, kSpecG.longest) &&
              Gains(kTableG.entries, kSpecG.gainLo, kSpecG.gainHi), "table G: dividers, longest shutter, gains");
static_assert(Start(kTableG.entries, kSpecG) && HalfPeriods(kTableG.entries, kSpecG) &&
              Increasing(kTableG.entries, kModel), "table G: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecH{125,{1,3,6,10,22},5,60,167,500,0,13,500,3};
constexpr auto kTableH = BuildExposureTable<125>(kSpecH, kModel);
static_assert(kTableH.ok && Count(kTableH.entries, 125), "table H: 125 entries");
static_assert(Dividers(kTableH.entries, kSpecH) && Longest(kTableH.entries, kSpecH.longest) &&
              Gains(kTableH.entries, kSpecH.gainLo, kSpecH.gainHi), "table H: dividers, longest shutter, gains");
static_assert(Start(kTableH.entries, kSpecH) && HalfPeriods(kTableH.entries, kSpecH) &&
              Increasing(kTableH.entries, kModel), "table H: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecI{138,{0,1,2,3,5},5,50,300,450,2,17,300,1};
constexpr auto kTableI = BuildExposureTable<138>(kSpecI, kModel);
static_assert(kTableI.ok && Count(kTableI.entries, 138), "table I: 138 entries");
static_assert(Dividers(kTableI.entries, kSpecI) && Longest(kTableI.entries, kSpecI.longest) &&
              Gains(kTableI.entries, kSpecI.gainLo, kSpecI.gainHi), "table I: dividers, longest shutter, gains");
static_assert(Start(kTableI.entries, kSpecI) && HalfPeriods(kTableI.entries, kSpecI) &&
              Increasing(kTableI.entries, kModel), "table I: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecJ{138,{0,1,2,3,5},5,60,250,500,2,18,250,1};
constexpr auto kTableJ = BuildExposureTable<138>(kSpecJ, kModel);
static_assert(kTableJ.ok && Count(kTableJ.entries, 138), "table J: 138 entries");
static_assert(Dividers(kTableJ.entries, kSpecJ) && Longest(kTableJ.entries, kSpecJ.longest) &&
              Gains(kTableJ.entries, kSpecJ.gainLo, kSpecJ.gainHi), "table J: dividers, longest shutter, gains");
static_assert(Start(kTableJ.entries, kSpecJ) && HalfPeriods(kTableJ.entries, kSpecJ) &&
              Increasing(kTableJ.entries, kModel), "table J: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecK{152,{0,1,2,3,5,11},6,50,300,450,2,17,300,1};
constexpr auto kTableK = BuildExposureTable<152>(kSpecK, kModel);
static_assert(kTableK.ok && Count(kTableK.entries, 152), "table K: 152 entries");
static_assert(Dividers(kTableK.entries, kSpecK) && Longest(kTableK.entries, kSpecK.longest) &&
              Gains(kTableK.entries, kSpecK.gainLo, kSpecK.gainHi), "table K: dividers, longest shutter, gains");
static_assert(Start(kTableK.entries, kSpecK) && HalfPeriods(kTableK.entries, kSpecK) &&
              Increasing(kTableK.entries, kModel), "table K: start, half-periods, increasing exposure");

constexpr ExposureTableSpec kSpecL{153,{0,1,2,3,5,11},6,60,250,500,2,18,250,1};
constexpr auto kTableL = BuildExposureTable<153>(kSpecL, kModel);
static_assert(kTableL.ok && Count(kTableL.entries, 153), "table L: 153 entries");
static_assert(Dividers(kTableL.entries, kSpecL) && Longest(kTableL.entries, kSpecL.longest) &&
              Gains(kTableL.entries, kSpecL.gainLo, kSpecL.gainHi), "table L: dividers, longest shutter, gains");
static_assert(Start(kTableL.entries, kSpecL) && HalfPeriods(kTableL.entries, kSpecL) &&
              Increasing(kTableL.entries, kModel), "table L: start, half-periods, increasing exposure");


}  // namespace

const ExposureEntry* OV9650ExposureTable(char letter) {
    switch (letter) {
    case 'A': return kTableA.entries.data();
    case 'B': return kTableB.entries.data();
    case 'C': return kTableC.entries.data();
    case 'D': return kTableD.entries.data();
    case 'E': return kTableE.entries.data();
    case 'F': return kTableF.entries.data();
    case 'G': return kTableG.entries.data();
    case 'H': return kTableH.entries.data();
    case 'I': return kTableI.entries.data();
    case 'J': return kTableJ.entries.data();
    case 'K': return kTableK.entries.data();
    case 'L': return kTableL.entries.data();
    default: return nullptr;
    }
}
