// The debug hooks of every sensor, driven as a developer drives them: values in the registry,
// then applyDebugExposure. The entry named by the registry is in force and reaches the sensor,
// the named sensor register is written with the sensor's own writer, and each sensor prints its
// own lines (or none).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imaging/registry_access.h"
#include "platform/debug.h"
#include "platform/registry.h"
#include "support/camera_lib_bench.h"

namespace {

struct DebugCase {
    const char* name;
    ULONG registryCode;
    sim::SensorKind kind;
    UCHAR reg;       // a register the sensor has, written by the debug value
    std::vector<std::string> lines;  // in this order, and no "Y=" line unless listed
};

const std::string kEntry = "Y=77,Clk=1,Gain=5,Sht=300";

const DebugCase kCases[] = {
    {"OV7660", 12, sim::SensorKind::OV7660, 0x00, {"address=0,value=9", kEntry}},
    {"OV7670", 46, sim::SensorKind::OV7670, 0x00, {"address=0,value=9", kEntry}},
    {"OV7725", 55, sim::SensorKind::OV7725, 0x00, {"address=0,value=9", kEntry}},
    {"OV9650", 10, sim::SensorKind::OV9650, 0x00, {kEntry}},
    {"PO1030", 21, sim::SensorKind::PO1030, 0x15, {kEntry}},
    {"S5K4AAFX", 36, sim::SensorKind::S5K4AAFX, 0x1F, {"S5K4AAEA_RW=31,9"}},
    {"S5K83AFX", 45, sim::SensorKind::S5K83AFX, 0x1B, {"S5K83AEA_RW", kEntry}},
    {"S5K4B1FX04", 51, sim::SensorKind::S5K4B1FX04, 0x11, {"S5K4B1FX04_RW"}},
    {"SOC360", 57, sim::SensorKind::SOC360, 0x35, {"0x35,0x9", kEntry}},
};

void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }

class ExposureDebugHooks : public ::testing::TestWithParam<DebugCase> {};

TEST_P(ExposureDebugHooks, RegistryEntryIsProgrammedAndTheRegisterWritten) {
    const DebugCase& k = GetParam();
    testsupport::CameraLibBench bench({.sensor = k.kind});
    ASSERT_TRUE(bench.dspInit(k.registryCode));
    ASSERT_TRUE(bench.start(640, 480));
    RegWriteDword(libreg::HalvernKey, "ae_FRCurrentStep", 1);
    RegWriteDword(libreg::HalvernKey, "ae_gain", 5);
    RegWriteDword(libreg::HalvernKey, "ae_ShutterStep", 300);
    RegWriteDword(libreg::HalvernKey, "awb_Roffset", k.reg);
    RegWriteDword(libreg::HalvernKey, "awb_Goffset", 9);
    RegWriteDword(libreg::HalvernKey, "ae_x_start", 0x8169);
    RegWriteDword(libreg::HalvernKey, "ae_x_end", 0x21);
    bench.camera.clearSensorWrites();
    SensorOps* ops = bench.ops();
    ops->AeSettled = 0;
    std::vector<std::string> lines;
    {
        platform::DebugCapture capture;
        ops->applyDebugExposure(bench.handle(), &bench.block, 77);
        lines = capture.lines();
    }
    EXPECT_EQ(ops->ClockDivider, 1);
    EXPECT_EQ(ops->ExposureGain, 5);
    EXPECT_EQ(ops->Shutter, 300u);
    EXPECT_EQ(ops->AeSettled, 1);

    // The printed lines, in order.
    size_t at = 0;
    for (const std::string& want : k.lines) {
        auto it = std::find(lines.begin() + static_cast<long>(at), lines.end(), want);
        ASSERT_NE(it, lines.end()) << "missing or out of order: " << want;
        at = static_cast<size_t>(it - lines.begin()) + 1;
    }
    const bool printsEntry = std::find(k.lines.begin(), k.lines.end(), kEntry) != k.lines.end();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Y=", 0) == 0; }),
              printsEntry ? 1 : 0);

    // The debug register's write, last of the sensor writes of the hook.
    const auto writes = bench.camera.sensorWrites();
    ASSERT_FALSE(writes.empty());
    EXPECT_EQ(writes.back().reg, k.reg);
    EXPECT_EQ(writes.back().value, 9);
    // Only OV7725 goes on to write the bridge register the registry names.
    EXPECT_EQ(bench.camera.bridgeRegister(0x8169) == 0x21, k.kind == sim::SensorKind::OV7725);
}

INSTANTIATE_TEST_SUITE_P(Sensors, ExposureDebugHooks, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DebugCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// Without debug values (a missing value reads as all ones) the register write goes out as the
// writer cuts it, 0xFF to register 0xFF, except on PO1030: its full-speed frame routine calls the
// write after every exposure step, so there it writes nothing.
TEST(ExposureDebugHooks, WithoutValuesOnlyPO1030LeavesTheSensorAlone) {
    for (const DebugCase& k : {kCases[3], kCases[4]}) {
        SCOPED_TRACE(k.name);
        testsupport::CameraLibBench bench({.sensor = k.kind});
        ASSERT_TRUE(bench.dspInit(k.registryCode));
        ASSERT_TRUE(bench.start(640, 480));
        RegWriteDword(libreg::HalvernKey, "awb_Roffset", 0xFFFFFFFFu);
        RegWriteDword(libreg::HalvernKey, "awb_Goffset", 0xFFFFFFFFu);
        bench.camera.clearSensorWrites();
        bench.ops()->debugRegisterWrite(bench.handle(), &bench.block);
        const auto writes = bench.camera.sensorWrites();
        if (k.kind == sim::SensorKind::PO1030) {
            EXPECT_TRUE(writes.empty());
        } else {
            ASSERT_EQ(writes.size(), 1u);
            EXPECT_EQ(writes[0].reg, 0xFF);
            EXPECT_EQ(writes[0].value, 0xFF);
        }
    }
}

}  // namespace
