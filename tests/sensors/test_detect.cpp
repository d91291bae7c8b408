// Sensor detection: registry codes, the pin probes and the printed names.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "imaging/library.h"
#include "platform/debug.h"
#include "sensors/sensor_table.h"
#include "support/lib_fake_device.h"

using testsupport::LibAccess;
using testsupport::LibBench;

namespace {

struct DetectCase {
    ULONG registryCode;
    uint8_t pins;
    ULONG sensorType;
    UCHAR bridgeMode;
    ULONG boardType;
    UCHAR lensType;
    bool probed;
};

class Detect : public ::testing::TestWithParam<DetectCase> {};

// Each row first stores the registry code and initializes. It then presets BoardType to 99 and
// BridgeMode to 0x33, so the expected values show which fields detection overwrote. In every row
// BoardType comes out as 0, 7, 15 or 19, never 99. BridgeMode keeps 0x33 only for code 43.
TEST_P(Detect, RegistryCodeAndPinsGiveTheSensor) {
    const DetectCase k = GetParam();
    LibBench bench;
    // The registry code goes in before KV_Initialize, as in every test here. Row 0x100 + 46
    // expects sensor 74, which shows that only the code's low byte is used.
    LibBench::SetParam("SensorType", k.registryCode);
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    LibConfig* c = bench.config();
    c->BoardType = 99;
    c->BridgeMode = 0x33;
    // The pins are set after initialization, so the only reader is the probe that DetectSensor may
    // run.
    bench.device.pins = k.pins;
    // The capture starts just before detection, so the count below sees only the lines that
    // detection prints.
    platform::DebugCapture dbg;
    DetectSensor(bench.handle(), &bench.block);
    EXPECT_EQ(c->SensorType, k.sensorType);
    EXPECT_EQ(c->BridgeMode, k.bridgeMode);
    EXPECT_EQ(c->BoardType, k.boardType);
    EXPECT_EQ(c->LensType, k.lensType);
    // Every row, probed or not, ends with SensorDetected at 0xFF.
    EXPECT_EQ(c->SensorDetected, 0xFF);
    char line[32];
    // The probe prints the pin byte in lower-case hex without padding: pins 0x48 give
    // "IO_bByte0x=48" and 0x08 gives "IO_bByte0x=8".
    std::snprintf(line, sizeof line, "IO_bByte0x=%x", k.pins);
    EXPECT_EQ(dbg.count(line), k.probed ? 1u : 0u);
    // The device log records every bridge access, so it is empty exactly in the rows that take no
    // probe.
    EXPECT_EQ(bench.device.log.empty(), !k.probed);
}

// Code 34 with pins 0x48 names nothing (255), yet with 0xFF it gives 113. The probe therefore
// looks at only some of the pin bits. For code 54 the pins choose the board's sensor: 0x04 gives
// 121, 0x00 gives 73.
INSTANTIATE_TEST_SUITE_P(
    Codes, Detect,
    ::testing::Values(DetectCase{26, 0x48, 71, 12, 0, 12, true},      // PO1030 by its pins
                      DetectCase{34, 0x48, 255, 0xFF, 0, 12, true},   // the same pins name nothing here
                      DetectCase{26, 0x08, 67, 12, 0, 5, true},       // the OV7660 variant with lens 5
                      DetectCase{34, 0xFF, 113, 8, 0, 12, true},      // only the masked bits count
                      DetectCase{43, 0x00, 43, 0x33, 0, 12, false},   // nothing set: the registry value stays
                      DetectCase{48, 0x00, 255, 0xFF, 0, 12, false},
                      DetectCase{49, 0x00, 255, 0xFF, 0, 12, false},
                      DetectCase{52, 0x00, 255, 0xFF, 0, 12, false},
                      DetectCase{0x100 + 46, 0x00, 74, 12, 0, 12, false},  // low byte of the code
                      DetectCase{25, 0x00, 67, 12, 15, 12, false},
                      DetectCase{60, 0x00, 73, 9, 19, 12, false},
                      DetectCase{41, 0x08, 113, 8, 0, 12, true},
                      DetectCase{41, 0x00, 121, 8, 0, 12, true},
                      DetectCase{44, 0x40, 113, 8, 0, 12, true},
                      DetectCase{53, 0x00, 121, 8, 0, 12, true},
                      DetectCase{54, 0x04, 121, 8, 7, 12, true},
                      DetectCase{54, 0x00, 73, 9, 7, 12, true}),
    [](const ::testing::TestParamInfo<DetectCase>& info) {
        // For example, code 26 with pins 0x48 is named "Code26_Pins48", and 0x100 + 46 with pins 0
        // is named "Code302_Pins00".
        char name[48];
        std::snprintf(name, sizeof name, "Code%u_Pins%02X", static_cast<unsigned>(info.param.registryCode),
                      static_cast<unsigned>(info.param.pins));
        return std::string(name);
    });

// Probe A reads the direction register 0x8177 (seeded to 0xFF) and writes 0xA7 to it. It then
// reads the pins from 0x8176 and writes back the 0xFF it read first. Exactly these four accesses
// appear, in this order.
TEST(DetectProbe, ProbeAPullsThePinsAndRestoresTheDirection) {
    LibBench bench;
    LibBench::SetParam("SensorType", 26);
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    bench.device.registers[0x8177] = 0xFF;
    bench.device.pins = 0x48;
    DetectSensor(bench.handle(), &bench.block);
    const std::vector<LibAccess> expected{{'R', 0x8177, 0xFF, 0},
                                          {'W', 0x8177, 0xA7, 0},
                                          {'R', 0x8176, 0x48, 0},
                                          {'W', 0x8177, 0xFF, 0}};
    EXPECT_EQ(bench.device.log, expected);
}

// For code 53 the direction write is 0xBF instead of 0xA7. Pins 0x40 classify as 113 here, whereas
// the table row for code 53 with pins 0 gives 121.
TEST(DetectProbe, ProbeBUsesItsOwnMask) {
    LibBench bench;
    LibBench::SetParam("SensorType", 53);
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    bench.device.registers[0x8177] = 0xFF;
    bench.device.pins = 0x40;
    DetectSensor(bench.handle(), &bench.block);
    ASSERT_EQ(bench.device.log.size(), 4u);
    EXPECT_EQ(bench.device.log[1], (LibAccess{'W', 0x8177, 0xBF, 0}));
    EXPECT_EQ(bench.config()->SensorType, 113u);
}

// Probe C reads no direction first. It writes 0x3F to 0x8174 and 0x00 to 0x8172, reads the pins at
// 0x8170, then writes 0x06, 0x06 and 0x00 to those three registers.
TEST(DetectProbe, ProbeCReadsThePortAndPutsItBack) {
    LibBench bench;
    LibBench::SetParam("SensorType", 54);
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    bench.device.pins = 0x04;
    DetectSensor(bench.handle(), &bench.block);
    const std::vector<LibAccess> expected{{'W', 0x8174, 0x3F, 0}, {'W', 0x8172, 0x00, 0}, {'R', 0x8170, 0x04, 0},
                                          {'W', 0x8174, 0x06, 0}, {'W', 0x8172, 0x06, 0}, {'W', 0x8170, 0x00, 0}};
    EXPECT_EQ(bench.device.log, expected);
}

// For code 41, pins 0x08 would give 113 (see the table). With every read failing, the result is
// 121, the value for pins 0, and the probe prints 0. No bridge write happens, so no direction
// value that was never read is written back.
TEST(DetectProbe, FailedReadsClassifyAsNoPinsAndWriteNothingUnread) {
    LibBench bench;
    LibBench::SetParam("SensorType", 41);
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    bench.device.failReads = true;
    bench.device.pins = 0x08;
    platform::DebugCapture dbg;
    DetectSensor(bench.handle(), &bench.block);
    EXPECT_EQ(bench.config()->SensorType, 121u);
    EXPECT_TRUE(bench.device.bridgeWrites().empty());
    EXPECT_TRUE(dbg.contains("IO_bByte0x=0"));
}

// A fresh bench for each code keeps the captures and vendor values apart. Each code prints exactly
// one line: 112 and 113 share a name, and 232 and 255 both print SENSOR_UNKNOW. Announcing leaves
// the vendor value StartPreview at 0.
TEST(SensorNames, AnnouncementPrintsTheName) {
    struct Case {
        ULONG code;
        const char* line;
    };
    for (Case k : {Case{67, "SENSOR_OV7660"}, Case{71, "SENSOR_PO1030"}, Case{73, "SENSOR_S5K83AFX"},
                   Case{74, "SENSOR_OV7670"}, Case{75, "SENSOR_SOC360"}, Case{76, "SENSOR_OV7725"},
                   Case{112, "SENSOR_OV9650_D"}, Case{113, "SENSOR_OV9650_D"}, Case{121, "SENSOR_S5K4AAFX"},
                   Case{230, "SENSOR_MT9D111"}, Case{231, "SENSOR_S5K4B1FX04"}, Case{232, "SENSOR_UNKNOW"},
                   Case{255, "SENSOR_UNKNOW"}}) {
        LibBench bench;
        ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
        // SensorType is set straight after initialization, without detection, so the name depends
        // only on this code.
        bench.config()->SensorType = k.code;
        platform::DebugCapture dbg;
        EXPECT_EQ(KV_AnnounceSensor(bench.handle(), &bench.block), 1);
        EXPECT_EQ(dbg.lines(), std::vector<std::string>{k.line}) << k.code;
        EXPECT_EQ(LibBench::VendorValue("StartPreview"), 0u);
    }
}

// After initialization alone, every default operation called here returns 1, except
// getExposureTarget, which returns 0. None of them touches the buffers or FrameCount.
TEST(SensorOps, DefaultsAreHarmless) {
    LibBench bench;
    ASSERT_EQ(KV_Initialize(bench.handle(), &bench.block), 1);
    SensorOps* ops = bench.context()->Ops;
    LibConfig* c = bench.config();
    GainRecord* g = bench.context()->Gains;
    // The non-zero seed makes any in-place write by the color-table or filter operations visible
    // in the checks below.
    UCHAR raw[16] = {1, 2, 3};
    UCHAR out[16] = {};
    const LONG frameCount = c->FrameCount;
    EXPECT_EQ(ops->stepExposure(bench.handle(), &bench.block, ops, g, 12), 1);
    EXPECT_EQ(ops->applyColorTables(bench.handle(), &bench.block, raw, 2, 2), 1);
    EXPECT_EQ(ops->getExposureTarget(bench.handle(), &bench.block, 50), 0);
    EXPECT_EQ(ops->isStatisticsFrame(bench.handle(), &bench.block, c, 100, 0, 0), 1);
    EXPECT_EQ(ops->filterFrame(bench.handle(), &bench.block, raw, 2, 2), 1);
    // Only the low 32 bits of the frame routines' results are compared.
    EXPECT_EQ(ops->processFrame(bench.handle(), &bench.block, 0, 0, 0, 2, 0, 0, 0, 16, raw, out, 0, 0) & 0xFFFFFFFFu, 1u);
    EXPECT_EQ(ops->processFrameAlt(bench.handle(), &bench.block, 0, 0, 0, 2, 0, 0, 0, 16, raw, out, 0, 0) & 0xFFFFFFFFu, 1u);
    EXPECT_EQ(ops->convertFull(bench.handle(), &bench.block, 4, 2, out, raw, 0, 0, 0), 1);
    // The preset's return is not checked. It must only leave the buffers and FrameCount as they
    // were.
    g->setWhiteBalancePreset(bench.handle(), &bench.block, ops, g, 3);
    EXPECT_EQ(raw[0], 1);
    EXPECT_EQ(raw[2], 3);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(c->FrameCount, frameCount);
}

}  // namespace
