// Port requests, device power and the idle notification.
#include <atomic>

#include "platform/power.h"
#include "sim_fixture.h"

namespace {

// Builds an internal device-control IRP for the port, with its argument in the next stack
// location's Argument1, and sends it in the constructor. `sent` keeps what IoCallDriver returned
// at once, for example STATUS_PENDING while a request is held. wait() blocks on the notification
// event and returns the final status from the I/O status block.
struct PortRequest {
    KEVENT event;
    IO_STATUS_BLOCK iosb{};
    NTSTATUS sent = STATUS_SUCCESS;
    PortRequest(DEVICE_OBJECT* pdo, ULONG code, PVOID argument) {
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IRP* irp = IoBuildDeviceIoControlRequest(code, pdo, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
        IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument;
        sent = IoCallDriver(pdo, irp);
    }
    NTSTATUS wait() {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        return iosb.Status;
    }
    // Reads the event's state without waiting, so a request that should still be pending can be
    // checked without blocking the test.
    bool done() { return KeReadStateEvent(&event) != 0; }
};

// Completion context for PoRequestPowerIrp: Complete copies the IRP's final status here and
// signals the event. The status reads STATUS_PENDING until then.
struct PowerDone {
    KEVENT event;
    NTSTATUS status = STATUS_PENDING;
    PowerDone() { KeInitializeEvent(&event, NotificationEvent, FALSE); }
    static void Complete(DEVICE_OBJECT*, UCHAR, POWER_STATE, PVOID context, IO_STATUS_BLOCK* iosb) {
        auto* d = static_cast<PowerDone*>(context);
        d->status = iosb->Status;
        KeSetEvent(&d->event, 0, FALSE);
    }
    void wait() { KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr); }
};

// Requests a set-power IRP for the given device state and blocks until PowerDone::Complete has
// run. `done` lives on this stack frame, so the wait must finish before returning, because the
// completion routine writes into it.
NTSTATUS SetPower(DEVICE_OBJECT* pdo, DEVICE_POWER_STATE state) {
    PowerDone done;
    POWER_STATE s{};
    s.DeviceState = state;
    EXPECT_EQ(PoRequestPowerIrp(pdo, IRP_MN_SET_POWER, s, PowerDone::Complete, &done, nullptr), STATUS_PENDING);
    done.wait();
    return done.status;
}

// Shared by the test and IdleCallback: the callback counts its calls and signals `suspended`, and
// the test reads the count once the idle request has completed.
struct IdleContext {
    DEVICE_OBJECT* pdo;
    std::atomic<int> calls{0};
    KEVENT suspended;
};

// Called when the idle notification is taken. It checks that it runs at PASSIVE_LEVEL, powers the
// device down to D2 through a nested power IRP, and only then signals `suspended`, so the test
// sees a suspended camera after its wait.
void IdleCallback(PVOID context) {
    auto* c = static_cast<IdleContext*>(context);
    c->calls++;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(SetPower(c->pdo, PowerDeviceD2), STATUS_SUCCESS);
    KeSetEvent(&c->suspended, 0, FALSE);
}

// Each test starts with the camera plugged in, set up at 640 x 480 and configured with
// configuration value 1, which fills `pipes`. TearDown unplugs it again.
class PowerTest : public ::testing::Test {
protected:
    void SetUp() override {
        pdo = bus.plugIn(camera);
        sim::ApplyStartupState(camera, 640, 480);
        ASSERT_EQ(sim::ConfigureCamera(pdo, 1, &pipes), STATUS_SUCCESS);
    }
    void TearDown() override { bus.unplug(pdo); }
    platform::usb::UsbBus bus;
    sim::VirtualCamera camera;
    DEVICE_OBJECT* pdo = nullptr;
    sim::HostPipes pipes;
};

TEST_F(PowerTest, IdleNotificationSuspendsAndResumeCompletesIt) {
    IdleContext context{pdo};
    KeInitializeEvent(&context.suspended, NotificationEvent, FALSE);
    USB_IDLE_CALLBACK_INFO info{IdleCallback, &context};
    // Only the address of `info` goes down, so `info` and `context` must outlive the pending
    // request, which completes only after the resume below.
    PortRequest idle(pdo, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info);
    EXPECT_EQ(idle.sent, STATUS_PENDING);
    KeWaitForSingleObject(&context.suspended, Executive, KernelMode, FALSE, nullptr);
    EXPECT_TRUE(camera.suspended());
    EXPECT_FALSE(idle.done());
    // While one idle notification is outstanding, a second is refused at once with
    // STATUS_DEVICE_BUSY.
    PortRequest second(pdo, IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION, &info);
    EXPECT_EQ(second.wait(), STATUS_DEVICE_BUSY);
    // Setting D0 resumes the camera and completes the first notification with success. The
    // callback ran exactly once for the whole cycle.
    EXPECT_EQ(SetPower(pdo, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(idle.wait(), STATUS_SUCCESS);
    EXPECT_FALSE(camera.suspended());
    EXPECT_EQ(context.calls.load(), 1);
}

TEST_F(PowerTest, PortStatusResetAndEnable) {
    // All bits are pre-set, so the check below also proves that every bit other than enabled and
    // connected was cleared.
    ULONG bits = 0xFFFF;
    PortRequest status(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits);
    EXPECT_EQ(status.sent, STATUS_SUCCESS);  // answered at once
    EXPECT_EQ(bits, USBD_PORT_ENABLED | USBD_PORT_CONNECTED);
    PortRequest reset(pdo, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
    EXPECT_EQ(reset.wait(), STATUS_SUCCESS);
    // The configuration and the alternate setting are restored, so the pipe handles stay valid.
    EXPECT_EQ(camera.configurationValue(), 1);
    EXPECT_EQ(camera.selectedAlternateSetting(), 1);
    // A 32-packet isochronous transfer on the pipe handle from before the reset still completes
    // with success.
    simtest::IsoTransfer t(pdo, pipes.iso, 32, pipes.isoMaxPacket);
    EXPECT_EQ(t.submit(true), STATUS_PENDING);
    t.wait();
    EXPECT_EQ(t.status(), STATUS_SUCCESS);
    PortRequest enable(pdo, IOCTL_INTERNAL_USB_ENABLE_PORT, nullptr);
    EXPECT_EQ(enable.wait(), STATUS_SUCCESS);
    // After surprise removal the status request still succeeds but reports no bits at all.
    bus.surpriseRemove(pdo);
    PortRequest gone(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits);
    EXPECT_EQ(gone.wait(), STATUS_SUCCESS);
    EXPECT_EQ(bits, 0u);
}

TEST_F(PowerTest, DisabledPortPassesNoTrafficUntilReset) {
    simtest::IsoTransfer t(pdo, pipes.iso, 256, pipes.isoMaxPacket);
    // Scheduled 2000 frames ahead, so the transfer is still waiting when the port is disabled. It
    // then fails with STATUS_DEVICE_NOT_READY and USBD_STATUS_DEV_NOT_RESPONDING.
    ASSERT_EQ(t.submit(false, static_cast<ULONG>(bus.currentFrame(pdo) + 2000)), STATUS_PENDING);
    bus.disablePort(pdo);
    t.wait();
    EXPECT_EQ(t.status(), STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(t.urb()->UrbIsochronousTransfer.Hdr.Status, USBD_STATUS_DEV_NOT_RESPONDING);
    ULONG bits = 0xFFFF;
    PortRequest status(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits);
    // A disabled port reports only connected, and control requests fail.
    EXPECT_EQ(bits, USBD_PORT_CONNECTED);
    std::vector<uint8_t> one(1);
    EXPECT_EQ(sim::BridgeRequest(pdo, true, 0x14, 0x8140, one), STATUS_DEVICE_NOT_READY);
    ASSERT_EQ(t.submit(true), STATUS_PENDING);
    t.wait();
    // The resubmitted transfer completes with each of its 256 packets counted as an error. Only a
    // port reset lets control requests through again.
    EXPECT_EQ(t.urb()->UrbIsochronousTransfer.ErrorCount, 256u);
    PortRequest reset(pdo, IOCTL_INTERNAL_USB_RESET_PORT, nullptr);
    EXPECT_EQ(reset.wait(), STATUS_SUCCESS);
    EXPECT_EQ(sim::BridgeRequest(pdo, true, 0x14, 0x8140, one), STATUS_SUCCESS);
}

TEST_F(PowerTest, CameraCanHaveItsPortDisabledMidStream) {
    // The fault disables the port after one frame: the stream gets at least that frame, then
    // packet errors and failed transfers, and the port is left connected but not enabled.
    camera.faults().set({.disablePortAfterFrames = 1});
    sim::HostStreamResult r = sim::RunHostStream(pdo, {.alternate = 1, .seconds = 0.5});
    EXPECT_GE(r.frames, 1u);
    EXPECT_GT(r.errorPackets, 0u);
    EXPECT_GT(r.transfersFailed, 0u);
    ULONG bits = 0xFFFF;
    PortRequest status(pdo, IOCTL_INTERNAL_USB_GET_PORT_STATUS, &bits);
    EXPECT_EQ(bits, USBD_PORT_CONNECTED);
}

TEST_F(PowerTest, RemovedDeviceCanAnswerDeviceRemoved) {
    struct Seen {
        std::atomic<int> calls{0};
    } seen;
    // A captureless lambda serves as the plain callback, with `seen` passed as its context.
    platform::usb::SetRemovalListener(pdo, [](PVOID c) { static_cast<Seen*>(c)->calls++; }, &seen);
    simtest::IsoTransfer t(pdo, pipes.iso, 256, pipes.isoMaxPacket);
    ASSERT_EQ(t.submit(true), STATUS_PENDING);
    // The status given at removal is what the pending transfer and later requests complete with. A
    // second removal changes neither that status nor the single listener call.
    bus.surpriseRemove(pdo, STATUS_DEVICE_REMOVED);
    t.wait();
    EXPECT_EQ(t.status(), STATUS_DEVICE_REMOVED);
    std::vector<uint8_t> one(1);
    EXPECT_EQ(sim::BridgeRequest(pdo, true, 0x14, 0x8140, one), STATUS_DEVICE_REMOVED);
    bus.surpriseRemove(pdo);  // once removed, the answer and the notice stay as they were
    EXPECT_EQ(sim::BridgeRequest(pdo, true, 0x14, 0x8140, one), STATUS_DEVICE_REMOVED);
    EXPECT_EQ(seen.calls.load(), 1);
}

TEST_F(PowerTest, InterruptPipeStallHaltsItUntilReset) {
    camera.faults().set({.stallInterrupt = 1});
    uint8_t byte = 0;
    URB urb{};
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes.interrupt, &byte,
                                           nullptr, 1, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    // The first transfer fails with a stall. The retry fails with halted, because the pipe stays
    // halted until it is reset and cleared.
    EXPECT_FALSE(NT_SUCCESS(sim::SubmitUrbAndWait(pdo, &urb)));
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_FALSE(NT_SUCCESS(sim::SubmitUrbAndWait(pdo, &urb)));
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_ENDPOINT_HALTED);
    URB reset{};
    UsbBuildPipeRequest(&reset, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipes.interrupt);
    EXPECT_EQ(sim::SubmitUrbAndWait(pdo, &reset), STATUS_SUCCESS);
    // Now it pends (the camera has nothing to say) until aborted.
    EXPECT_EQ(sim::AbortPipe(pdo, pipes.interrupt), STATUS_SUCCESS);
}

// The endpoint gives the direction of an interrupt transfer whatever the flag says, and a
// transfer longer than the pipe's MaximumTransferSize is refused.
TEST_F(PowerTest, InterruptTransferDirectionAndSizeAreTheHostControllers) {
    std::vector<uint8_t> buffer(98304 + 1);
    URB urb{};
    // The length is one byte past 98304. The request is refused with invalid parameter, both as
    // its NT status and in the URB header.
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes.interrupt,
                                           buffer.data(), nullptr, 98304 + 1, USBD_SHORT_TRANSFER_OK, nullptr);
    EXPECT_EQ(sim::SubmitUrbAndWait(pdo, &urb), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_INVALID_PARAMETER);
    camera.faults().set({.stallInterrupt = 1});  // so that the transfer ends by itself
    // Built without USBD_TRANSFER_DIRECTION_IN. The flag is found set once the transfer ends,
    // taken from the endpoint.
    UsbBuildInterruptOrBulkTransferRequest(&urb, sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER), pipes.interrupt,
                                           buffer.data(), nullptr, 1, USBD_SHORT_TRANSFER_OK, nullptr);
    EXPECT_FALSE(NT_SUCCESS(sim::SubmitUrbAndWait(pdo, &urb)));
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_STALL_PID);
    EXPECT_TRUE(urb.UrbBulkOrInterruptTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN);
}

}  // namespace
