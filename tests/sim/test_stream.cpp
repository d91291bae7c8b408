// The packet stream: 4-byte headers, zero-length packets between frames, frames that reassemble
// to what the sensor rendered, the bus-limited frame rate, packet faults.
#include "sim_fixture.h"

namespace {

using platform::usb::LinkSpeed;

sim::SceneConfig StillFlatScene() {
    sim::SceneConfig s;
    s.kind = sim::SceneKind::Chart;
    s.noise = false;
    s.mainsHz = 0;
    return s;
}

TEST(PacketStream, ReassemblesToTheRenderedFrame) {
    struct Case {
        LinkSpeed speed;
        uint8_t alternate;
    };
    for (Case c : {Case{LinkSpeed::High, 1}, Case{LinkSpeed::High, 3}, Case{LinkSpeed::Full, 1}}) {
        platform::usb::UsbBus bus;
        sim::VirtualCamera camera({.sensor = sim::SensorKind::OV7670, .speed = c.speed, .scene = StillFlatScene()});
        DEVICE_OBJECT* pdo = bus.plugIn(camera);
        sim::ApplyStartupState(camera, 640, 480);
        const std::vector<uint8_t> rendered = camera.renderFrame();
        ASSERT_EQ(rendered.size(), 648u * 484u);
        // Full speed carries about one VGA frame in a third of a second.
        const double seconds = c.speed == LinkSpeed::High ? 0.3 : 1.2;
        sim::HostStreamResult r = sim::RunHostStream(
            pdo, {.alternate = c.alternate, .seconds = seconds, .highSpeed = c.speed == LinkSpeed::High, .keepLastFrame = true});
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        ASSERT_GE(r.frames, 1u);
        EXPECT_EQ(r.badHeaders, 0u);
        EXPECT_GT(r.emptyPackets, 0u);
        EXPECT_EQ(r.errorPackets, 0u);
        ASSERT_EQ(r.lastFrame.size(), 2 + rendered.size());
        EXPECT_TRUE(std::equal(rendered.begin(), rendered.end(), r.lastFrame.begin() + 2));
        EXPECT_DOUBLE_EQ(r.bytesPerFrame, 2.0 + rendered.size());
        bus.unplug(pdo);
    }
}

TEST(PacketStream, FrameRateIsTheSensorsUnlessTheBusCannotCarryIt) {
    platform::ClockSpeedScope fast(2.0);
    platform::usb::UsbBus bus;
    sim::VirtualCamera vga({.sensor = sim::SensorKind::OV7670});
    DEVICE_OBJECT* pdo = bus.plugIn(vga);
    sim::ApplyStartupState(vga, 640, 480);
    sim::HostStreamResult r = sim::RunHostStream(pdo, {.alternate = 1, .seconds = 1.0});
    EXPECT_NEAR(r.framesPerSecond, 1.0 / vga.sensorFramePeriod(), 3.0);  // 30 frames/s
    bus.unplug(pdo);

    // 1288 x 1028 at 1 x 1024 bytes per microframe: about 6 frames/s, whatever the sensor does.
    sim::VirtualCamera sxga({.sensor = sim::SensorKind::OV9650});
    pdo = bus.plugIn(sxga);
    sim::ApplyStartupState(sxga, 1280, 1024);
    r = sim::RunHostStream(pdo, {.alternate = 3, .seconds = 1.0});
    const double busLimit = 8000.0 * 1020 / (2 + 1288.0 * 1028);
    EXPECT_LT(r.framesPerSecond, busLimit + 1.0);
    EXPECT_GT(r.framesPerSecond, busLimit - 2.0);
    EXPECT_GT(r.utilisation, 0.9);
    bus.unplug(pdo);
}

// The bridge sends a frame at the rate the sensor reads it out, not in one burst followed by a
// long silence: between frames there are only the few zero-length packets of the vertical
// blanking, never more than the 50 in a row after which the driver's packet watchdog acts, and
// the packets are only as full as the readout needs (the widest setting is far from full).
TEST(PacketStream, FrameIsSentOverItsReadoutNotInABurst) {
    platform::ClockSpeedScope fast(2.0);
    platform::usb::UsbBus bus;
    sim::VirtualCamera vga({.sensor = sim::SensorKind::OV7670});
    DEVICE_OBJECT* pdo = bus.plugIn(vga);
    sim::ApplyStartupState(vga, 640, 480);
    sim::HostStreamResult r = sim::RunHostStream(pdo, {.alternate = 1, .seconds = 1.0, .keepLastFrame = true});
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_NEAR(r.framesPerSecond, 1.0 / vga.sensorFramePeriod(), 3.0);
    EXPECT_LE(r.longestEmptyRun, 50u);
    EXPECT_GT(r.longestEmptyRun, 0u);
    EXPECT_LT(r.utilisation, 0.5);
    EXPECT_EQ(r.lastFrame.size(), 2 + 648u * 484u);
    bus.unplug(pdo);
}

TEST(PacketStream, PacketAndTransferFaults) {
    platform::usb::UsbBus bus;
    sim::VirtualCamera camera({.sensor = sim::SensorKind::OV7670});
    DEVICE_OBJECT* pdo = bus.plugIn(camera);
    sim::ApplyStartupState(camera, 640, 480);
    camera.faults().set({.packetErrorRate = 0.05, .failTransfers = 1, .corruptHeaderRate = 1.0});
    sim::HostStreamResult r = sim::RunHostStream(pdo, {.alternate = 1, .seconds = 0.3});
    EXPECT_GT(r.errorPackets, 0u);
    EXPECT_EQ(r.transfersFailed, 1u);
    EXPECT_GT(r.badHeaders, 0u);
    bus.unplug(pdo);
}

TEST(PacketStream, ShortAndLongFramesOnRequest) {
    for (int delta : {-1000, 500}) {
        platform::usb::UsbBus bus;
        sim::VirtualCamera camera({.sensor = sim::SensorKind::OV7670});
        DEVICE_OBJECT* pdo = bus.plugIn(camera);
        sim::ApplyStartupState(camera, 640, 480);
        camera.faults().set({.frameLengthDelta = delta});
        sim::HostStreamResult r = sim::RunHostStream(pdo, {.alternate = 1, .seconds = 0.3});
        ASSERT_GE(r.frames, 1u);
        EXPECT_DOUBLE_EQ(r.bytesPerFrame, 2.0 + 648 * 484 + delta);
        bus.unplug(pdo);
    }
}

TEST(PacketStream, StandbyOrStoppedClockSendsNoFrames) {
    platform::usb::UsbBus bus;
    sim::VirtualCamera camera({.sensor = sim::SensorKind::OV7670});
    DEVICE_OBJECT* pdo = bus.plugIn(camera);
    sim::ApplyStartupState(camera, 640, 480);
    camera.writeSensorRegister(0x09, 0x11);  // soft sleep, as the standby sequence writes it
    sim::HostStreamResult r = sim::RunHostStream(pdo, {.alternate = 1, .seconds = 0.2});
    EXPECT_EQ(r.frames, 0u);
    EXPECT_EQ(r.emptyPackets, r.packets);
    camera.writeSensorRegister(0x09, 0x01);
    camera.setBridgeRegister(0x8114, 0x80);
    r = sim::RunHostStream(pdo, {.alternate = 1, .seconds = 0.2});
    EXPECT_EQ(r.frames, 0u);
    bus.unplug(pdo);
}

}  // namespace
