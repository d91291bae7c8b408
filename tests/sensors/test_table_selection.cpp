// resetExposure per sensor: which table, where the loop starts, how much of it it may use, and
// what reaches the sensor.
#include <gtest/gtest.h>

#include <algorithm>

#include "imaging/library.h"
#include "sensors/exposure_install.h"
#include "sensors/exposure_tables.h"
#include "sensors/sensor_table.h"
#include "support/lib_fake_device.h"

using testsupport::LibAccess;
using testsupport::LibBench;

namespace {

// Each test runs on one bench. Install must run before Reset, because c and ops are read from the
// bench only after KV_Initialize succeeds.
class Selection : public ::testing::Test {
protected:
    // Both settle fields start at -1 so a reset that sets them shows up; the OV7670 case then
    // expects ExposureSettle 3. The output width copies the sensor width, and InstallExposureOps
    // runs only after every field is filled in.
    void Install(ULONG sensorType, ULONG sensorWidth = 640, ULONG sensorHeight = 480) {
        ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        c = bench.config();
        ops = bench.context()->Ops;
        c->SensorType = sensorType;
        c->SensorWidth = sensorWidth;
        c->SensorHeight = sensorHeight;
        c->OutWidth = sensorWidth;
        c->FrameRate = 30;
        c->BusMode = 2;
        c->ExposureSettle = c->ClockSettle = -1;
        InstallExposureOps(bench.handle(), &bench.block);
    }
    // As the tests use it, lightFrequency 0 means no flicker avoidance, 1 means 50 Hz and 2 means
    // 60 Hz. The device log is cleared first, so Wrote and the log checks see only the accesses
    // made by this one resetExposure call.
    void Reset(ULONG lightFrequency, ULONG lowLight = 0) {
        ops->LightFrequency = lightFrequency;
        c->LowLightMode = lowLight;
        bench.device.clearLog();
        ops->resetExposure(bench.handle(), &bench.block, ops, c, bench.context()->Gains);
    }
    // Wrote is true when an access equal in every field appears anywhere in the log. The order of
    // writes is not checked here; the S5K83AFX test checks order itself.
    bool Wrote(LibAccess a) const {
        return std::find(bench.device.log.begin(), bench.device.log.end(), a) != bench.device.log.end();
    }
    LibBench bench;
    LibConfig* c = nullptr;
    SensorOps* ops = nullptr;
};

// At 50 Hz the loop starts 90 entries into table A, at a 153-line shutter, and may use 75 entries
// from there. The start index is 18, and the low-light index is 75 * 7 / 8, which is 65 by integer
// division.
TEST_F(Selection, OV7670At50HzStartsAtTheFirstHalfPeriodOfTableA) {
    Install(sensor_code::OV7670);
    Reset(1);
    const ExposureEntry* a = OV7670ExposureTable('A');
    EXPECT_EQ(ops->ExposureTable, a + 90);
    EXPECT_EQ(ops->ExposureTable->Shutter, 153);
    EXPECT_EQ(ops->ExposureCount, 75);
    EXPECT_EQ(ops->ExposureIndex, 18);
    EXPECT_EQ(ops->LowLightIndex, 75 * 7 / 8);
    EXPECT_EQ(ops->AeSettled, 0u);
    EXPECT_EQ(c->ExposureSettle, 3);
    // Clock, shutter and gain at once.
    EXPECT_TRUE(Wrote({'W', 0x8115, ops->ClockDivider, 0}));
    // The shutter register 0x10 at bus address 0x42 receives Shutter >> 2, so the two lowest bits
    // of the line count are not in this byte.
    EXPECT_TRUE(Wrote({'S', 0x10, static_cast<uint16_t>(ops->Shutter >> 2), 0x42}));
    EXPECT_TRUE(Wrote({'S', 0x00, ops->ExposureGain, 0x42}));

    // FirstShutterAtLeast(B, 100) lands on the first entry of 100 lines or more, and its shutter
    // is 128.
    Reset(2);  // 60 Hz: table B at its 128-line entry
    EXPECT_EQ(ops->ExposureTable->Shutter, 128);
    EXPECT_EQ(ops->ExposureTable, FirstShutterAtLeast(OV7670ExposureTable('B'), 100));
    EXPECT_TRUE(Wrote({'S', 0x10, static_cast<uint16_t>(ops->Shutter >> 2), 0x42}));

    // With LowLightMode 1 at 50 Hz, the start moves into table C at its first entry of 50 lines or
    // more. The low-light index is then three quarters of the usable count instead of seven
    // eighths.
    Reset(1, 1);  // low-light mode: the slow table C, low-light index at three quarters
    EXPECT_EQ(ops->ExposureTable, FirstShutterAtLeast(OV7670ExposureTable('C'), 50));
    EXPECT_EQ(ops->LowLightIndex, ops->ExposureCount * 3 / 4);

    // With LightFrequency 0 the table starts at entry 0 and all 164 of its entries are usable.
    Reset(0);  // no flicker avoidance: table B whole
    EXPECT_EQ(ops->ExposureTable, OV7670ExposureTable('B'));
    EXPECT_EQ(ops->ExposureCount, 164);

    const ExposureEntry* before = ops->ExposureTable;
    // An unrecognised setting such as 7 keeps the table pointer unchanged and sends nothing to the
    // device, so the cleared log stays empty.
    Reset(7);  // not a mains setting: the table in force stays
    EXPECT_EQ(ops->ExposureTable, before);
    EXPECT_TRUE(bench.device.log.empty());
}

// At 50 Hz outside low-light mode, every usable S5K4AAFX entry keeps ClockDivider at 0 or 1, and
// the start sits one eighth of the way in. In low-light mode the last usable entry reaches divider
// 3.
TEST_F(Selection, S5K4AAFXOutsideLowLightNeverSlowsTheClock) {
    Install(sensor_code::S5K4AAFX);
    Reset(1);
    for (LONG i = 0; i < ops->ExposureCount; ++i) EXPECT_LT(ops->ExposureTable[i].ClockDivider, 2) << i;
    EXPECT_EQ(ops->ExposureIndex, ops->ExposureCount / 8);
    Reset(1, 1);
    EXPECT_EQ(ops->ExposureTable[ops->ExposureCount - 1].ClockDivider, 3);
}

// BusMode 1 together with 320-wide output and 960-byte packets selects the divided tables: F at 60
// Hz and E at 50 Hz, both from their first entry of 26 lines or more. At 60 Hz the bytes in
// registers 0x04 and 0x05 read 0x02EF together.
TEST_F(Selection, PO1030AtFullSpeedWithSmallPacketsUsesTheDividedTable) {
    Install(sensor_code::PO1030, 320, 240);
    c->BusMode = 1;
    c->OutWidth = 320;
    c->PacketSize = 960;
    Reset(2);
    EXPECT_EQ(ops->ExposureTable, FirstShutterAtLeast(PO1030ExposureTable('F'), 26));
    EXPECT_EQ(ops->ExposureTable->ClockDivider, 8);
    // The line length that makes 133 lines a 60 Hz half-period.
    EXPECT_TRUE(Wrote({'S', 0x04, 0x02, 0xDC}));
    EXPECT_TRUE(Wrote({'S', 0x05, 0xEF, 0xDC}));
    Reset(1);
    EXPECT_EQ(ops->ExposureTable, FirstShutterAtLeast(PO1030ExposureTable('E'), 26));
    EXPECT_TRUE(Wrote({'S', 0x05, 0x85, 0xDC}));
}

// At 15 fps and 50 Hz the start is an 87-line entry at divider 5. At 60 fps and 60 Hz the start is
// 64 lines, and the low-light index covers the whole usable count.
TEST_F(Selection, OV7725FollowsTheFrameRateClass) {
    Install(sensor_code::OV7725);
    c->FrameRate = 15;
    Reset(1);
    // From the threshold 73: the first whole 50 Hz half-period at divider 5 (2 x 43.7 lines).
    EXPECT_EQ(ops->ExposureTable->Shutter, 87);
    EXPECT_EQ(ops->ExposureTable->ClockDivider, 5);
    // The low-light index leaves the dark end (divider 5, 485 lines and more, gain above 7) out.
    LONG dark = 0;
    // This counts the dark-end entries. Expecting LowLightIndex to equal the count minus these
    // entries means the dark entries are taken to be the last ones in use.
    for (LONG i = 0; i < ops->ExposureCount; ++i) {
        const ExposureEntry& e = ops->ExposureTable[i];
        dark += e.ClockDivider == 5 && e.Shutter >= 485 && e.Gain > 7;
    }
    EXPECT_GT(dark, 0);
    EXPECT_EQ(ops->LowLightIndex, ops->ExposureCount - dark);
    c->FrameRate = 60;  // above 30: the class of its own, no dark end
    Reset(2);
    EXPECT_EQ(ops->ExposureTable->Shutter, 64);
    EXPECT_EQ(ops->LowLightIndex, ops->ExposureCount);
}

// Manual control is used here: AutoExposure is 0, the range is opened to the whole table, and
// ExposureValue is the index of the 306-line entry. The ASSERT fails if no such entry exists. 306
// is 0x132, so register 0x10 gets the low byte 0x32 and register 0x08 gets the high byte 0x01.
TEST_F(Selection, OV7725ShutterTakesTwoRegisters) {
    Install(sensor_code::OV7725);
    Reset(1);
    ops->AeSettled = 0;
    // Find an entry of 300 lines or the nearest and step onto it through the manual control.
    ops->Shutter = 0;
    ops->AutoExposure = 0;
    ops->ExposureMin = 0;
    ops->ExposureMax = ops->ExposureCount - 1;
    for (LONG i = 0; i < ops->ExposureCount; ++i)
        if (ops->ExposureTable[i].Shutter == 306) ops->ExposureValue = i;
    bench.device.clearLog();
    ops->holdExposure(bench.handle(), &bench.block, ops);
    ASSERT_EQ(ops->Shutter, 306u);
    EXPECT_TRUE(Wrote({'S', 0x10, 0x32, 0x42}));
    EXPECT_TRUE(Wrote({'S', 0x08, 0x01, 0x42}));
}

// SensorRegCache holds the blanking last sent to register 0x14, starting at 36. A step to 1200
// lines or more raises it to 1548 and writes it before the shutter register 0x0D. A step back to
// about 400 lines writes 36 after 0x0D. A further one-entry step leaves 0x14 alone.
TEST_F(Selection, S5K83AFXBlankingMakesRoomForTheShutter) {
    Install(sensor_code::S5K83AFX);
    c->SensorRegCache = 36;
    Reset(1, 1);  // low-light mode: the whole table
    // stepTo picks the first entry of at least the given number of lines and opens the range to
    // the whole table. It clears the log so that log[0] and log.back() are the accesses of this
    // one holdExposure call.
    auto stepTo = [&](USHORT shutter) {
        LONG target = -1;
        for (LONG i = 0; i < ops->ExposureCount && target < 0; ++i)
            if (ops->ExposureTable[i].Shutter >= shutter) target = i;
        ASSERT_GE(target, 0);
        ops->ExposureMin = 0;
        ops->ExposureMax = ops->ExposureCount - 1;
        ops->ExposureValue = target;
        bench.device.clearLog();
        ops->holdExposure(bench.handle(), &bench.block, ops);
    };
    stepTo(1200);
    EXPECT_EQ(c->SensorRegCache, 1548);
    ASSERT_GE(bench.device.log.size(), 2u);
    EXPECT_EQ(bench.device.log[0], (LibAccess{'T', 0x14, 1548, 0x5A}));  // longer frame first
    EXPECT_EQ(bench.device.log[1].reg, 0x0D);
    c->LowLightMode = 0;
    stepTo(400);
    EXPECT_EQ(c->SensorRegCache, 36);
    EXPECT_EQ(bench.device.log.back(), (LibAccess{'T', 0x14, 36, 0x5A}));  // shorter frame after
    EXPECT_EQ(bench.device.log.front().reg, 0x0D);
    ops->ExposureValue += 1;
    bench.device.clearLog();
    ops->holdExposure(bench.handle(), &bench.block, ops);
    for (const LibAccess& a : bench.device.log) EXPECT_NE(a.reg, 0x14);
}

// This covers 10 sensors, 3 mains settings and 2 low-light modes, 60 runs, each on a fresh bench.
// Every run must give a non-null table with 1 to CountExposureEntries usable entries, a start
// index inside that range whose shutter is loaded, at least one device access and a positive
// exposure target.
TEST_F(Selection, EverySensorEntersATableAndProgramsIt) {
    for (ULONG code : {sensor_code::OV7660, sensor_code::OV7670, sensor_code::OV7725, sensor_code::OV9650A,
                       sensor_code::OV9650B, sensor_code::PO1030, sensor_code::S5K4AAFX, sensor_code::S5K83AFX,
                       sensor_code::S5K4B1FX04, sensor_code::SOC360}) {
        for (ULONG mains : {0u, 1u, 2u})
            for (ULONG slow : {0u, 1u}) {
                SCOPED_TRACE(::testing::Message() << code << " mains " << mains << " slow " << slow);
                LibBench local;
                ASSERT_EQ(KV_Initialize(local.handle(), &local.block), 1);
                LibConfig* lc = local.config();
                SensorOps* lo = local.context()->Ops;
                lc->SensorType = code;
                // S5K4B1FX04 is the one sensor given an 800 x 600 array; the others get 640 x 480.
                // OutWidth stays 640 for all of them.
                lc->SensorWidth = code == sensor_code::S5K4B1FX04 ? 800 : 640;
                lc->SensorHeight = code == sensor_code::S5K4B1FX04 ? 600 : 480;
                lc->OutWidth = 640;
                lc->FrameRate = 30;
                lc->BusMode = 2;
                lc->Custom14 = 1;  // OV9650 then uses 21 entries less
                InstallExposureOps(local.handle(), &local.block);
                lo->LightFrequency = mains;
                lc->LowLightMode = slow;
                lo->resetExposure(local.handle(), &local.block, lo, lc, local.context()->Gains);
                ASSERT_NE(lo->ExposureTable, nullptr);
                EXPECT_GE(lo->ExposureCount, 1);
                EXPECT_LE(lo->ExposureCount, CountExposureEntries(lo->ExposureTable));
                EXPECT_GE(lo->ExposureIndex, 0);
                EXPECT_LT(lo->ExposureIndex, lo->ExposureCount);
                EXPECT_EQ(lo->Shutter, lo->ExposureTable[lo->ExposureIndex].Shutter);
                EXPECT_FALSE(local.device.log.empty());
                EXPECT_GT(lo->getExposureTarget(local.handle(), &local.block, 0), 0);
            }
    }
}

}  // namespace
