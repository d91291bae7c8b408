// The emulated bus: isochronous scheduling by (micro)frames, start frames, abort, removal,
// periodic bandwidth.
#include "sim_fixture.h"

namespace {

using platform::usb::LinkSpeed;
using platform::usb::UsbBus;
using simtest::IsoTransfer;

class BusTest : public ::testing::Test {
protected:
    // ASSERT_ fails only this helper, not the test, so a test calling plug() keeps running after a
    // failed plug. ApplyStartupState runs before ConfigureCamera, with 1 passed as the setting
    // argument.
    void plug(LinkSpeed speed = LinkSpeed::High) {
        camera = std::make_unique<sim::VirtualCamera>(sim::CameraConfig{.sensor = sim::SensorKind::OV7670, .speed = speed});
        pdo = bus.plugIn(*camera);
        ASSERT_NE(pdo, nullptr);
        sim::ApplyStartupState(*camera, 640, 480);
        ASSERT_EQ(sim::ConfigureCamera(pdo, 1, &pipes), STATUS_SUCCESS);
    }
    // This also runs after surpriseRemove in the removal tests, so unplug gets a device that is
    // already gone.
    void TearDown() override {
        if (pdo) bus.unplug(pdo);
    }
    UsbBus bus;
    std::unique_ptr<sim::VirtualCamera> camera;
    DEVICE_OBJECT* pdo = nullptr;
    sim::HostPipes pipes;
};

TEST_F(BusTest, TransferOf256MicroframesCompletesWhenItsFramesHavePassed) {
    plug();
    // A high-speed endpoint at this setting carries up to three 1024-byte transactions per
    // microframe, giving 3072.
    EXPECT_EQ(pipes.isoMaxPacket, 3072u);
    IsoTransfer t(pdo, pipes.iso, 256, pipes.isoMaxPacket);
    const ULONGLONG before = bus.currentFrame(pdo);
    const LONGLONG t0 = KeQueryInterruptTime();
    // ASAP is off and the start is 8 microframes ahead, so the frame is not already past when the
    // bus checks it (compare StartFrameInThePastFailsTheTransfer).
    ASSERT_EQ(t.submit(false, static_cast<ULONG>(before + 8)), STATUS_PENDING);
    t.wait();
    const LONGLONG elapsed = KeQueryInterruptTime() - t0;
    EXPECT_EQ(t.status(), STATUS_SUCCESS);
    EXPECT_EQ(t.completedIrql, DISPATCH_LEVEL);
    // The bus counter must have moved past the start frame plus one microframe per packet: before
    // + 8 + 256.
    EXPECT_GE(bus.currentFrame(pdo), before + 8 + 256);
    // KeQueryInterruptTime counts 100 ns units; a microframe is 125 us = 1250 units, so 256
    // microframes are 320000 units, 32 ms.
    EXPECT_GE(elapsed, 256 * 1250);  // 32 ms of bus time, never early
    auto& u = t.urb()->UrbIsochronousTransfer;
    EXPECT_EQ(u.Hdr.Status, USBD_STATUS_SUCCESS);
    EXPECT_EQ(u.ErrorCount, 0u);
    for (ULONG i = 0; i < 256; ++i) EXPECT_LE(u.IsoPacket[i].Length, 3072u);
}

// Packets laid 512 bytes apart on a pipe whose endpoint sends up to 3072: a packet longer than
// its room is a buffer overrun, delivers nothing and leaves the next packet's room alone.
TEST_F(BusTest, PacketLongerThanItsSlotIsAnOverrun) {
    plug();
    constexpr ULONG kSlot = 512, kPackets = 256;
    IsoTransfer t(pdo, pipes.iso, kPackets, kSlot);
    ULONG overruns = 0;
    // Packet sizes vary from round to round, so up to 40 transfers are tried until an overrun
    // shows up; the loop stops at the first round that has one.
    for (int round = 0; round < 40 && overruns == 0; ++round) {
        // Refill with the 0xEE sentinel each round so an untouched slot can still be recognised.
        std::fill(t.buffer.begin(), t.buffer.end(), 0xEE);
        ASSERT_EQ(t.submit(true), STATUS_PENDING);
        t.wait();
        auto& u = t.urb()->UrbIsochronousTransfer;
        ULONG errors = 0;
        for (ULONG i = 0; i < kPackets; ++i) {
            const auto& p = u.IsoPacket[i];
            if (p.Status == USBD_STATUS_BUFFER_OVERRUN) {
                ++overruns;
                EXPECT_EQ(p.Length, 0u);
                // Nothing of it landed in the buffer.
                EXPECT_EQ(t.buffer[i * kSlot], 0xEE);
            } else if (USBD_SUCCESS(p.Status)) {
                EXPECT_LE(p.Length, kSlot);
            }
            // Overruns count as errors too, so ErrorCount must equal every non-success packet of
            // the round.
            if (!USBD_SUCCESS(p.Status)) ++errors;
        }
        EXPECT_EQ(u.ErrorCount, errors);
    }
    EXPECT_GT(overruns, 0u);
}

// Each case rebuilds the URB from scratch and breaks one thing, so each refusal comes from that
// single change.
TEST_F(BusTest, IsochronousTransferMustBeInAndItsPacketsInOrder) {
    plug();
    IsoTransfer t(pdo, pipes.iso, 8, pipes.isoMaxPacket);
    UsbBuildIsochronousInRequest(t.urb(), static_cast<ULONG>(t.urbBlock.size() * 8), pipes.iso, t.buffer.data(), 8,
                                 pipes.isoMaxPacket, true, 0);
    // Clearing the direction bit turns the request into an OUT transfer.
    t.urb()->UrbIsochronousTransfer.TransferFlags &= ~USBD_TRANSFER_DIRECTION_IN;
    EXPECT_EQ(sim::SubmitUrbAndWait(pdo, t.urb()), STATUS_INVALID_PARAMETER);
    UsbBuildIsochronousInRequest(t.urb(), static_cast<ULONG>(t.urbBlock.size() * 8), pipes.iso, t.buffer.data(), 8,
                                 pipes.isoMaxPacket, true, 0);
    // Swapping two offsets makes them no longer increase from packet to packet.
    std::swap(t.urb()->UrbIsochronousTransfer.IsoPacket[2].Offset, t.urb()->UrbIsochronousTransfer.IsoPacket[3].Offset);
    EXPECT_EQ(sim::SubmitUrbAndWait(pdo, t.urb()), STATUS_INVALID_PARAMETER);
    UsbBuildIsochronousInRequest(t.urb(), static_cast<ULONG>(t.urbBlock.size() * 8), pipes.iso, t.buffer.data(), 8,
                                 pipes.isoMaxPacket, true, 0);
    // 8 * isoMaxPacket is where an 8-packet layout of isoMaxPacket slots ends, leaving packet 7 no
    // room.
    t.urb()->UrbIsochronousTransfer.IsoPacket[7].Offset = 8 * pipes.isoMaxPacket;
    EXPECT_EQ(sim::SubmitUrbAndWait(pdo, t.urb()), STATUS_INVALID_PARAMETER);
}

TEST_F(BusTest, StartFrameInThePastFailsTheTransfer) {
    plug();
    IsoTransfer t(pdo, pipes.iso, 32, pipes.isoMaxPacket);
    // One frame before the current one is already past.
    const ULONG past = static_cast<ULONG>(bus.currentFrame(pdo) - 1);
    const NTSTATUS s = t.submit(false, past);
    // The submit fails at once instead of pending; the IRP gets STATUS_UNSUCCESSFUL and the URB
    // gets the USB-level reason.
    EXPECT_FALSE(NT_SUCCESS(s));
    EXPECT_EQ(t.status(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(t.urb()->UrbIsochronousTransfer.Hdr.Status, USBD_STATUS_BAD_START_FRAME);
}

TEST_F(BusTest, AsapTransfersFollowEachOtherWithoutGap) {
    plug();
    IsoTransfer a(pdo, pipes.iso, 64, pipes.isoMaxPacket), b(pdo, pipes.iso, 64, pipes.isoMaxPacket);
    ASSERT_EQ(a.submit(true), STATUS_PENDING);
    ASSERT_EQ(b.submit(true), STATUS_PENDING);
    // StartFrame is filled in when the bus accepts the URB, so it can be checked before either
    // transfer completes. b starts exactly 64 microframes after a, one per packet of a.
    EXPECT_EQ(b.urb()->UrbIsochronousTransfer.StartFrame, a.urb()->UrbIsochronousTransfer.StartFrame + 64);
    a.wait();
    b.wait();
    EXPECT_EQ(a.status(), STATUS_SUCCESS);
    EXPECT_EQ(b.status(), STATUS_SUCCESS);
}

TEST_F(BusTest, AbortPipeCompletesPendingTransfersAsCancelled) {
    plug();
    IsoTransfer t(pdo, pipes.iso, 256, pipes.isoMaxPacket);
    // 2000 microframes ahead (250 ms) keeps the transfer queued while the abort runs.
    ASSERT_EQ(t.submit(false, static_cast<ULONG>(bus.currentFrame(pdo) + 2000)), STATUS_PENDING);
    EXPECT_EQ(sim::AbortPipe(pdo, pipes.iso), STATUS_SUCCESS);
    t.wait();
    EXPECT_EQ(t.status(), STATUS_CANCELLED);
    EXPECT_EQ(t.urb()->UrbIsochronousTransfer.Hdr.Status, USBD_STATUS_CANCELED);
}

TEST_F(BusTest, IoCancelIrpCancelsOneTransfer) {
    plug();
    IsoTransfer t(pdo, pipes.iso, 256, pipes.isoMaxPacket);
    ASSERT_EQ(t.submit(false, static_cast<ULONG>(bus.currentFrame(pdo) + 2000)), STATUS_PENDING);
    // IoCancelIrp returns true only if a cancel routine was set, so this also shows the bus had
    // one on the pending IRP.
    EXPECT_TRUE(IoCancelIrp(t.irp));
    t.wait();
    EXPECT_EQ(t.status(), STATUS_CANCELLED);
}

TEST_F(BusTest, RemovalCompletesPendingAndRefusesNewRequests) {
    plug();
    IsoTransfer a(pdo, pipes.iso, 256, pipes.isoMaxPacket), b(pdo, pipes.iso, 256, pipes.isoMaxPacket);
    ASSERT_EQ(a.submit(true), STATUS_PENDING);
    ASSERT_EQ(b.submit(true), STATUS_PENDING);
    bus.surpriseRemove(pdo);
    a.wait();
    b.wait();
    EXPECT_EQ(a.status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(b.status(), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(a.urb()->UrbIsochronousTransfer.Hdr.Status, USBD_STATUS_DEVICE_GONE);
    std::vector<uint8_t> one(1);
    // After removal, control requests fail the same way as resubmitted isochronous transfers.
    EXPECT_EQ(sim::BridgeRequest(pdo, true, 0x14, 0x8140, one), STATUS_DEVICE_NOT_CONNECTED);
    EXPECT_EQ(a.submit(true), STATUS_DEVICE_NOT_CONNECTED);
    // Removal gives back all the periodic bandwidth the device held.
    EXPECT_EQ(bus.reservedHighSpeedBytes(), 0u);
}

TEST_F(BusTest, CameraPullingItsCableMidStreamEndsTheStream) {
    plug();
    // The camera drops off the bus after two frames, partway through the half-second stream.
    camera->faults().set({.removeAfterFrames = 2});
    sim::HostStreamResult r = sim::RunHostStream(pdo, {.alternate = 1, .seconds = 0.5});
    // Configuring again fails: the device is gone.
    sim::HostPipes again;
    EXPECT_EQ(sim::ConfigureCamera(pdo, 1, &again), STATUS_DEVICE_NOT_CONNECTED);
    // At least one frame arrived before the device went away.
    EXPECT_GE(r.frames, 1u);
}

// Three cameras share one bus, so their periodic reservations add up.
TEST(BusBandwidth, AlternateSettingThatDoesNotFitIsRefused) {
    UsbBus bus;
    std::vector<std::unique_ptr<sim::VirtualCamera>> cameras;
    std::vector<DEVICE_OBJECT*> pdos;
    std::vector<sim::HostPipes> pipes(3);
    for (int i = 0; i < 3; ++i) {
        cameras.push_back(std::make_unique<sim::VirtualCamera>());
        pdos.push_back(bus.plugIn(*cameras.back()));
    }
    EXPECT_EQ(sim::ConfigureCamera(pdos[0], 1, &pipes[0]), STATUS_SUCCESS);
    EXPECT_EQ(sim::ConfigureCamera(pdos[1], 1, &pipes[1]), STATUS_SUCCESS);
    // 2 x (3072 + 1) bytes per microframe are taken; another 3072 does not fit, 1024 does.
    const NTSTATUS refused = sim::ConfigureCamera(pdos[2], 1, &pipes[2]);
    EXPECT_EQ(refused, STATUS_INSUFFICIENT_RESOURCES);
    // A refused selection leaves the camera at setting 0.
    EXPECT_EQ(cameras[2]->selectedAlternateSetting(), 0);
    // Setting 3 asks for 1024 bytes per microframe, which still fits.
    EXPECT_EQ(sim::SelectAlternate(pdos[2], pipes[2], 3, &pipes[2]), STATUS_SUCCESS);
    EXPECT_EQ(pipes[2].isoMaxPacket, 1024u);
    // 3072 * 2 + 1024 + 3 = 7171: two cameras at setting 1, one at setting 3, plus the extra byte
    // of each of the three cameras.
    EXPECT_EQ(bus.reservedHighSpeedBytes(), 3072u * 2 + 1024 + 3);
    // Back to setting 0 releases the bandwidth.
    EXPECT_EQ(sim::SelectAlternate(pdos[0], pipes[0], 0, &pipes[0]), STATUS_SUCCESS);
    // Only camera 0's 3072 is freed; its extra byte stays reserved at setting 0, so the +3
    // remains.
    EXPECT_EQ(bus.reservedHighSpeedBytes(), 3072u + 1024 + 3);
}

TEST(BusBandwidth, RefusedAlternateSettingFaultStallsTheSelection) {
    UsbBus bus;
    sim::VirtualCamera camera;
    DEVICE_OBJECT* pdo = bus.plugIn(camera);
    // Mask 0x2 has bit 1 set: setting 1 then fails while setting 2 is accepted.
    camera.faults().set({.refuseAlternateMask = 0x2});
    sim::HostPipes pipes;
    EXPECT_FALSE(NT_SUCCESS(sim::ConfigureCamera(pdo, 1, &pipes)));
    EXPECT_EQ(sim::SelectAlternate(pdo, pipes, 2, &pipes), STATUS_SUCCESS);
    // Setting 2 carries two 1024-byte transactions per microframe.
    EXPECT_EQ(pipes.isoMaxPacket, 2048u);
}

}  // namespace
