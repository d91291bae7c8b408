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
    // Up to where the sensor's own window ends (the first frame's 640 columns from column 4).
    for (uint32_t y : {40u, 240u, 441u})
        for (uint32_t x = 0; x + 64 < 644; x += 37)
            ASSERT_EQ(after[y * w + x], before[y * w + x + 64]) << x << "," << y;
}

// The OmniVision window registers say which samples of each line and which lines carry
// picture; the bridge's window beyond them takes blanking. A window started 8 columns and
// 4 lines late leaves the first picture columns and lines black.
TEST(SensorStrictness, TheOmniVisionWindowRegistersBoundThePicture) {
    sim::VirtualCamera camera({.sensor = sim::SensorKind::OV7670, .scene = Still()});
    sim::ApplyStartupState(camera, 640, 480);
    const uint32_t w = camera.frameWidth(), h = camera.frameHeight();
    const uint8_t black = sim::Family(sim::SensorKind::OV7670).blackLevel;
    auto column = [&](const std::vector<uint8_t>& f, uint32_t x) {
        bool blank = true;
        for (uint32_t y = 2; y + 2 < h; ++y) blank = blank && f[y * w + x] == black;
        return blank;
    };
    auto line = [&](const std::vector<uint8_t>& f, uint32_t y) {
        bool blank = true;
        for (uint32_t x = 4; x + 4 < w; ++x) blank = blank && f[y * w + x] == black;
        return blank;
    };
    const auto good = camera.renderFrame();
    for (uint32_t x = 4; x + 4 < w; ++x) ASSERT_FALSE(column(good, x)) << x;
    for (uint32_t y = 2; y + 2 < h; ++y) ASSERT_FALSE(line(good, y)) << y;

    camera.writeSensorRegister(0x17, 0x12);  // HSTART one unit (8 samples) later
    camera.writeSensorRegister(0x19, 0x04);  // VSTART one unit (4 lines) later
    const auto late = camera.renderFrame();
    for (uint32_t x = 4; x < 12; ++x) EXPECT_TRUE(column(late, x)) << x;
    EXPECT_FALSE(column(late, 12));
    for (uint32_t y = 2; y < 6; ++y) EXPECT_TRUE(line(late, y)) << y;
    EXPECT_FALSE(line(late, 6));
    // The picture itself stays where it was: the window registers crop, they do not move it.
    for (uint32_t y = 100; y < 400; y += 50)
        for (uint32_t x = 12; x < 640; x += 41) ASSERT_EQ(late[y * w + x], good[y * w + x]) << x << "," << y;
}

// Nothing survives a power cycle: a sensor powered up again starts from its power-on registers,
// so a driver that skips the set-up after a standby gets another frame than it asked for.
TEST(SensorStrictness, APowerCycleResetsTheSensor) {
    sim::VirtualCamera camera({.sensor = sim::SensorKind::S5K4B1FX04, .scene = Still()});
    sim::ApplyStartupState(camera, 1600, 1200);
    ASSERT_EQ(camera.frameWidth(), 1608u);
    ASSERT_EQ(camera.frameHeight(), 1204u);
    camera.setBridgeRegister(0x8176, 0x00);  // power pins low: off
    EXPECT_FALSE(camera.sensorPowered());
    camera.setBridgeRegister(0x8176, 0x1C);
    ASSERT_TRUE(camera.sensorPowered());
    // The sensor's own window is back at its power-on 808 x 604; the bridge's window stays.
    EXPECT_TRUE(camera.windowProgrammed());
    EXPECT_EQ(camera.frameWidth(), 808u);
    EXPECT_EQ(camera.frameHeight(), 604u);

    // The same whether the sensor lost its supply or only had its power-down pin floated.
    sim::VirtualCamera ov({.sensor = sim::SensorKind::OV7670});
    Power(ov, false);
    ov.writeSensorRegister(0x10, 0x40);
    ov.setBridgeRegister(0x8177, 0x01);
    ov.setBridgeRegister(0x8177, 0x05);
    EXPECT_EQ(ov.sensorRegister(0x10), 0);
    // Pin writes that keep it powered change nothing.
    ov.writeSensorRegister(0x10, 0x40);
    ov.setBridgeRegister(0x8177, 0x05);
    ov.setBridgeRegister(0x8176, 0x00);
    EXPECT_EQ(ov.sensorRegister(0x10), 0x40);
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
