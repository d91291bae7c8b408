/*
 * Gives the steps every sensor's resetExposure shares. MainsFrom maps LightFrequency, and
 * TableStart or LetteredTableStart finds where the loop enters. The Count functions measure how
 * much of the table the loop may use under each sensor's rule, and EnterExposureTable writes the
 * table, count, index and low-light index into SensorOps and loads the entry. Each walk stops at
 * the kExposureEnd divider. A null table gives null or a count of 0, and EnterExposureTable then
 * changes nothing.
 */
#include "sensors/table_selection.h"

#include "sensors/exposure_step.h"

Mains MainsFrom(ULONG lightFrequency) {
    switch (lightFrequency) {
    case 0: return Mains::None;
    case 1: return Mains::Hz50;
    case 2: return Mains::Hz60;
    default: return Mains::Unknown;
    }
}

const ExposureEntry* TableStart(const ExposureEntry* table, ULONG threshold, bool whole) {
    if (!table || whole) return table;
    const ExposureEntry* e = FirstShutterAtLeast(table, threshold);
    // When no shutter reaches the threshold, the search stops on the end marker, and the table's
    // first entry is used instead.
    return e->ClockDivider == kExposureEnd ? table : e;
}

namespace {
const LetteredTable* FindLettered(std::span<const LetteredTable> tables, char letter) {
    for (const LetteredTable& t : tables)
        if (t.letter == letter) return &t;
    return nullptr;
}
}  // namespace

const ExposureEntry* LetteredEntries(std::span<const LetteredTable> tables, char letter) {
    const LetteredTable* t = FindLettered(tables, letter);
    return t ? t->entries : nullptr;
}

const ExposureEntry* LetteredTableStart(std::span<const LetteredTable> tables, char letter, bool whole) {
    const LetteredTable* t = FindLettered(tables, letter);
    // The threshold is the shape's start, for example 100 for table A or 50 for table C.
    return t ? TableStart(t->entries, static_cast<ULONG>(t->shape->start), whole) : nullptr;
}

LONG CountToEnd(const ExposureEntry* first) { return CountExposureEntries(first); }

LONG CountWhileDividerBelow(const ExposureEntry* first, UCHAR divider) {
    LONG n = 0;
    while (first && first[n].ClockDivider != kExposureEnd && first[n].ClockDivider < divider) ++n;
    return n;
}

LONG CountWhileDividerAbove(const ExposureEntry* first, UCHAR divider) {
    LONG n = 0;
    while (first && first[n].ClockDivider != kExposureEnd && first[n].ClockDivider > divider) ++n;
    return n;
}

LONG CountS5K83Usable(const ExposureEntry* first) {
    LONG n = 0;
    // Stops at the first shutter above 1500 but skips, without counting, shutters of exactly 1500
    // with a high gain. For example, shutters 1400, 1500 at gain 3000, 1500 at gain 2000 and 1600
    // give 2.
    for (LONG i = 0; first && first[i].ClockDivider != kExposureEnd && first[i].Shutter <= 1500; ++i)
        if (first[i].Shutter < 1500 || first[i].Gain < 2816) ++n;
    return n;
}

void EnterExposureTable(SensorOps* ops, const ExposureEntry* first, LONG count, LONG startNum, LONG startDen,
                        LowLightIndexRule rule, bool lowLightMode) {
    if (!ops || !first) return;
    // The constant tables never give an empty count; a count of at least one keeps the index
    // inside the table whatever a selection rule counted.
    const LONG available = CountExposureEntries(first);
    if (available < 1) return;
    if (count > available) count = available;
    if (count < 1) count = 1;
    ops->ExposureTable = first;
    ops->ExposureCount = count;
    // The product is taken in 64 bits, and a non-positive denominator starts at 0. For example,
    // count 240 with 1/8 gives 30.
    LONG index = startDen > 0 ? static_cast<LONG>(static_cast<LONGLONG>(count) * startNum / startDen) : 0;
    if (index < 0) index = 0;
    if (index > count - 1) index = count - 1;
    ops->ExposureIndex = index;
    ops->AeSettled = 0;
    // Keep leaves LowLightIndex as it was. For example, count 240 gives 180 in low-light mode,
    // else 210.
    if (rule == LowLightIndexRule::Quarters) ops->LowLightIndex = lowLightMode ? count * 3 / 4 : count * 7 / 8;
    LoadExposureEntry(ops, index);
}
