// The common frame of resetExposure: entering the chosen exposure table at its start entry,
// counting the part the loop may use, the start index and the low-light index. Each sensor's
// unit chooses the table (by mains frequency, frame rate, packet size, output size and low-light
// mode) and writes the entry to its sensor; the entering is the same for all.
#pragma once
#include "imaging/context.h"
#include <span>

#include "sensors/exposure_table.h"

// LightFrequency as the tables know it.
enum class Mains : UCHAR { None = 0, Hz50 = 1, Hz60 = 2, Unknown = 0xFF };
Mains MainsFrom(ULONG lightFrequency);

// Where the loop starts in `table`: the first entry with a shutter of at least `threshold`, or
// the first entry when `whole`. Never the end marker of a non-empty table: a threshold above
// every shutter starts at the first entry instead.
const ExposureEntry* TableStart(const ExposureEntry* table, ULONG threshold, bool whole);

// One of a sensor's tables under the letter its selection names it by, with the shape it was
// built to: its start threshold is where the loop enters it.
struct LetteredTable {
    char letter;
    const ExposureTableShape* shape;
    const ExposureEntry* entries;
};
// The entries of `letter` in a sensor's list; null for a letter the sensor does not have.
const ExposureEntry* LetteredEntries(std::span<const LetteredTable> tables, char letter);
// TableStart in the table of `letter` at the table's own start threshold; null for a letter the
// sensor does not have.
const ExposureEntry* LetteredTableStart(std::span<const LetteredTable> tables, char letter, bool whole);

// How many entries from `first` the loop may use.
LONG CountToEnd(const ExposureEntry* first);
LONG CountWhileDividerBelow(const ExposureEntry* first, UCHAR divider);  // S5K4AAFX: below 2
LONG CountWhileDividerAbove(const ExposureEntry* first, UCHAR divider);  // S5K4B1FX04: above 8
// S5K83AFX: up to the first shutter above 1500, counting shutters below 1500 and those of exactly
// 1500 with a gain below 2816.
LONG CountS5K83Usable(const ExposureEntry* first);

enum class LowLightIndexRule : UCHAR {
    Keep,      // not set
    Quarters,  // count x 3/4 in low-light mode, else count x 7/8
};

// Enters the table: ExposureTable = first, ExposureCount = count (at least 1), ExposureIndex =
// count x startNum / startDen limited to 0..count-1, AeSettled = 0, the low-light index by the
// rule, and the entry loaded into ClockDivider, Shutter and ExposureGain.
void EnterExposureTable(SensorOps* ops, const ExposureEntry* first, LONG count, LONG startNum, LONG startDen,
                        LowLightIndexRule rule, bool lowLightMode);
