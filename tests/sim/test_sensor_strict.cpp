// The sensor side of the virtual camera as a judge: it answers only while powered, knows its
// registers and pages, and sends frames only through a completely programmed window.
#include "sim_fixture.h"

namespace {

sim::SceneConfig Still() {
    sim::SceneConfig s;
    s.noise = false;
    return s;
}

void Power(sim::VirtualCamera& camera, bool samsung) {
    camera.setBridgeRegister(0x8177, samsung ? 0x1D : 0x05);
    camera.setBridgeRegister(0x8176, samsung ? 0x1C : 0x00);
}

TEST(SensorStrictness, AnUnpoweredSensorDoesNotAnswer) {
    sim::VirtualCamera camera({.sensor = sim::SensorKind::OV7670});
    camera.writeSensorRegister(0x11, 0x80);
    EXPECT_EQ(camera.sensorRegister(0x11), 0);
    ASSERT_EQ(camera.sensorWrites().size(), 1u);
    EXPECT_EQ(camera.sensorWrites()[0].fate, sim::WriteFate::NotPowered);
    EXPECT_FALSE(camera.sensorPowered());

    Power(camera, false);
    EXPECT_TRUE(camera.sensorPowered());
    camera.writeSensorRegister(0x11, 0x80);
    EXPECT_EQ(camera.sensorRegister(0x11), 0x80);
    // The power-down pin left floating (an input) powers the sensor down.
    camera.setBridgeRegister(0x8177, 0x01);
    EXPECT_FALSE(camera.sensorPowered());
    EXPECT_TRUE(camera.sensorInStandby());
}

TEST(SensorStrictness, WritesToUnknownRegistersOrTheWrongPageAreLogged) {
    sim::VirtualCamera camera({.sensor = sim::SensorKind::S5K4AAFX});
    Power(camera, true);
    camera.writeSensorRegister(0xEC, 2);
    camera.writeSensorRegister(0x36, 0x01);  // a page-7 register
    camera.writeSensorRegister(0x99, 0x01);  // no such register
    camera.writeSensorRegister(0xEC, 7);
    camera.writeSensorRegister(0x36, 0x01);
    const auto stray = camera.strayWrites();
    ASSERT_EQ(stray.size(), 2u);
    EXPECT_EQ(stray[0].fate, sim::WriteFate::WrongPage);
    EXPECT_EQ(stray[0].page, 2);
    EXPECT_EQ(stray[1].fate, sim::WriteFate::UnknownRegister);
    EXPECT_EQ(sim::FormatSensorWrite(stray[1]), "reg 0x99 = 0x01 (page 2): unknown register");
}

TEST(SensorStrictness, AWindowCountsOnlyWhenBothTablesAreComplete) {
    sim::VirtualCamera camera({.sensor = sim::SensorKind::OV7670, .scene = Still()});
    sim::ApplyStartupState(camera, 640, 480);
    ASSERT_TRUE(camera.sensorOutputting());
    sim::VirtualCamera fresh({.sensor = sim::SensorKind::OV7670});
    Power(fresh, false);
    fresh.setBridgeRegister(0x8114, 0xB0);
    fresh.setBridgeRegister(0x810A, 1);
    for (uint8_t b : {0, 0x0C, 0, 0, 0x01, 0xF0, 0, 0}) fresh.setBridgeRegister(0x8106, b);
    fresh.setBridgeRegister(0x810A, 0);
    fresh.setBridgeRegister(0x810A, 2);
    for (uint8_t b : {0, 0x2D, 0x02}) fresh.setBridgeRegister(0x8107, b);  // one column byte short
    fresh.setBridgeRegister(0x810A, 0);
    EXPECT_FALSE(fresh.windowProgrammed());
    EXPECT_FALSE(fresh.sensorOutputting());
    EXPECT_EQ(fresh.frameWidth(), 0u);
}

TEST(SensorStrictness, TheFrameFollowsTheWindowsFirstColumn) {
    sim::VirtualCamera camera({.sensor = sim::SensorKind::OV7670, .scene = Still()});
    sim::ApplyStartupState(camera, 640, 480);
    const auto before = camera.renderFrame();
    const uint32_t w = camera.frameWidth();
    // The same width 64 columns further right.
    camera.setBridgeRegister(0x810A, 2);
    for (uint8_t b : {0x00, 0x6D, 0x02, 0xF4}) camera.setBridgeRegister(0x8107, b);
    camera.setBridgeRegister(0x810A, 0);
    ASSERT_EQ(camera.frameWidth(), w);
    const auto after = camera.renderFrame();
    for (uint32_t y : {40u, 240u, 441u})
        for (uint32_t x = 0; x + 64 < w; x += 37) ASSERT_EQ(after[y * w + x], before[y * w + x + 64]) << x << "," << y;
}

TEST(SensorStrictness, SensorsRenderTheSameSceneDifferently) {
    std::vector<std::vector<uint8_t>> frames;
    for (sim::SensorKind kind : {sim::SensorKind::OV7660, sim::SensorKind::OV7670, sim::SensorKind::OV7725,
                                 sim::SensorKind::PO1030, sim::SensorKind::S5K83AFX, sim::SensorKind::SOC360}) {
        sim::VirtualCamera camera({.sensor = kind, .scene = Still()});
        sim::ApplyStartupState(camera, 640, 480, {.shutterLines = 100});
        frames.push_back(camera.renderFrame());
        ASSERT_EQ(frames.back().size(), 648u * 484u);
    }
    for (size_t i = 0; i < frames.size(); ++i)
        for (size_t j = i + 1; j < frames.size(); ++j) EXPECT_NE(frames[i], frames[j]) << i << " " << j;
}

}  // namespace
