// The exposure tables as the loop meets them: entries where the selection lands, the shape the
// loop relies on (no step of the table much coarser than the others) and the end marker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sensors/exposure_tables.h"

namespace {

struct TableRef {
    std::string name;
    const ExposureEntry* table;
    exposure_model::Model model;
    double coarsest;  // largest exposure ratio between neighbours allowed (past the first entries)
};

std::vector<TableRef> AllTables() {
    std::vector<TableRef> all;
    auto add = [&](const char* sensor, const char* letters, const ExposureEntry* (*get)(char), exposure_model::Model m,
                   double coarsest) {
        for (const char* l = letters; *l; ++l) all.push_back({std::string(sensor) + " " + *l, get(*l), m, coarsest});
    };
    add("OV7660", "ABEFGHIJ", OV7660ExposureTable, exposure_model::OmniVision, 1.2);
    add("OV7670", "BCD", OV7670ExposureTable, exposure_model::OmniVision, 1.2);
    // OV9650's gain range (4-13) is narrower than its divider steps (4 to 14 is 3x): the jump
    // between the last two dividers cannot be bridged.
    add("OV9650", "ABCDEFGHIJKL", OV9650ExposureTable, exposure_model::OmniVision, 2.6);
    add("PO1030", "ABCDEFGH", PO1030ExposureTable, exposure_model::PO1030, 1.2);
    add("S5K4AAFX", "ABCDEFGH", S5K4AAFXExposureTable, exposure_model::S5K4AAFX, 1.2);
    add("S5K83AFX", "AB", S5K83AFXExposureTable, exposure_model::S5K83AFX, 1.2);
    add("S5K4B1FX04", "ABCDEF", S5K4B1FX04ExposureTable, exposure_model::S5K4B1FX04, 1.2);
    add("SOC360", "ABCD", SOC360ExposureTable, exposure_model::SOC360, 1.2);
    for (ULONG rate : {1u, 5u, 7u, 9u, 11u, 14u, 17u, 20u, 24u, 28u, 0u}) {
        const Ov7725TableClass* k = Ov7725ClassFor(rate);
        all.push_back({"OV7725 60 Hz at " + std::to_string(rate), k->table60, exposure_model::OmniVision, 1.2});
        all.push_back({"OV7725 50 Hz at " + std::to_string(rate), k->table50, exposure_model::OmniVision, 1.2});
    }
    return all;
}

TEST(ExposureTables, EveryTableEndsAndNoStepIsMuchCoarserThanTheRest) {
    for (const TableRef& t : AllTables()) {
        SCOPED_TRACE(t.name);
        ASSERT_NE(t.table, nullptr);
        const LONG n = CountExposureEntries(t.table);
        EXPECT_GE(n, 95);
        EXPECT_LE(n, 305);
        double worst = 0;
        for (LONG i = 4; i < n; ++i) {
            const ExposureEntry& a = t.table[i - 1];
            const ExposureEntry& b = t.table[i];
            const double r = exposure_model::Exposure(t.model, b.ClockDivider, b.Shutter, b.Gain) /
                             exposure_model::Exposure(t.model, a.ClockDivider, a.Shutter, a.Gain);
            worst = r > worst ? r : worst;
            EXPECT_EQ(b.Zero, 0);
        }
        EXPECT_LE(worst, t.coarsest);
    }
}

TEST(ExposureTables, TableAOfOV7670IsItsStatedRuns) {
    const ExposureEntry* a = OV7670ExposureTable('A');
    EXPECT_EQ(CountExposureEntries(a), 165);
    const ExposureEntry* start = FirstShutterAtLeast(a, 100);
    EXPECT_EQ(start->Shutter, 153);
    EXPECT_EQ(start - a, 90);  // eleven gains at 1 line, six at 2, ... nine at 98 lines
    EXPECT_EQ(a[164].ClockDivider, 6);
    EXPECT_EQ(a[164].Shutter, 497);
    EXPECT_EQ(a[164].Gain, 18);
    EXPECT_EQ(a[165].ClockDivider, kExposureEnd);
}

TEST(ExposureTables, StartEntriesLandOnHalfPeriods) {
    struct Case {
        const ExposureEntry* table;
        ULONG threshold;
        USHORT shutter;
    };
    const Case cases[] = {
        {OV7670ExposureTable('B'), 100, 128},   // 60 Hz: 127.5 lines
        {OV7670ExposureTable('C'), 50, 77},     // divider 2: half of 153
        {PO1030ExposureTable('F'), 26, 27},     // divider 8 line timing: 26.6 lines
        {S5K83AFXExposureTable('A'), 125, 125},
        // Divider 5: 153 / 3.5 = 43.7 lines; the class's stated 73 is no whole half-period of it.
        {Ov7725ClassFor(15)->table50, Ov7725ClassFor(15)->start50, 87},
        {SOC360ExposureTable('B'), 100, 167},   // 60 Hz: 83.3 lines, the first at or above 100
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FirstShutterAtLeast(c.table, c.threshold)->Shutter, c.shutter) << c.threshold;
    }
    EXPECT_EQ(Ov7725ClassFor(15)->start50, 73u);
    EXPECT_EQ(Ov7725ClassFor(0)->start60, 64u);
    EXPECT_EQ(Ov7725ClassFor(31)->start60, 64u);
    EXPECT_EQ(Ov7725ClassFor(30)->start50, 153u);
}

}  // namespace
