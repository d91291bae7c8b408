// The I/O manager: completion order and ownership, system-owned requests, cancellation.
#include <gtest/gtest.h>

#include "platform/io.h"
#include "platform/power.h"

namespace {

// order records which completion routine ran: 1 for the caller's Keep, 2 for the upper driver's
// PassUp.
struct Trace {
    std::vector<int> order;
};

// Returning STATUS_MORE_PROCESSING_REQUIRED stops completion here and leaves the IRP with whoever
// allocated it.
NTSTATUS Keep(DEVICE_OBJECT*, IRP*, PVOID context) {
    static_cast<Trace*>(context)->order.push_back(1);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS PassUp(DEVICE_OBJECT*, IRP* irp, PVOID context) {
    static_cast<Trace*>(context)->order.push_back(2);
    // The lower driver returned STATUS_PENDING, so this layer must mark the IRP pending too before
    // completion continues upward.
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    return STATUS_SUCCESS;
}

IRP* g_held = nullptr;
// The IRP is parked in g_held so the test can complete or cancel it later.
NTSTATUS HoldDispatch(DEVICE_OBJECT*, IRP* irp) {
    g_held = irp;
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

NTSTATUS ForwardDispatch(DEVICE_OBJECT* device, IRP* irp) {
    IoCopyCurrentIrpStackLocationToNext(irp);
    // The context is the upper device's own Trace, separate from the caller's.
    IoSetCompletionRoutine(irp, PassUp, device->DeviceExtension, TRUE, TRUE, TRUE);
    return IoCallDriver(device->LowerDevice, irp);
}

class IoTest : public ::testing::Test {
protected:
    void SetUp() override {
        IoInitializeDriverObject(&lowerDriver, "lower");
        lowerDriver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = HoldDispatch;
        IoInitializeDriverObject(&upperDriver, "upper");
        upperDriver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = ForwardDispatch;
        ASSERT_EQ(IoCreateDevice(&lowerDriver, 0, &lower), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(&upperDriver, sizeof(Trace), &upper), STATUS_SUCCESS);
        // The extension is raw memory, so Trace is constructed in place here and destroyed by hand
        // in TearDown.
        new (upper->DeviceExtension) Trace;
        // Attaching on top of lower gives upper a StackSize of 2.
        IoAttachDeviceToDeviceStack(upper, lower);
        // g_held is global and shared by every test, so it is cleared each time.
        g_held = nullptr;
    }
    void TearDown() override {
        static_cast<Trace*>(upper->DeviceExtension)->~Trace();
        // Detach before deleting, so lower no longer points at a deleted upper.
        IoDetachDevice(lower);
        IoDeleteDevice(upper);
        IoDeleteDevice(lower);
    }
    DRIVER_OBJECT lowerDriver{}, upperDriver{};
    DEVICE_OBJECT* lower = nullptr;
    DEVICE_OBJECT* upper = nullptr;
};

TEST_F(IoTest, CompletionRunsUpwardsAndStopsAtMoreProcessingRequired) {
    Trace mine;
    ASSERT_EQ(upper->StackSize, 2);
    IRP* irp = IoAllocateIrp(upper->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, Keep, &mine, TRUE, TRUE, TRUE);
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
    ASSERT_EQ(g_held, irp);
    irp->IoStatus.Status = STATUS_CANCELLED;
    // Completion runs upward: PassUp in the upper driver's slot first, then Keep in the caller's
    // slot, which stops it.
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(static_cast<Trace*>(upper->DeviceExtension)->order, std::vector<int>{2});
    EXPECT_EQ(mine.order, std::vector<int>{1});
    EXPECT_TRUE(irp->PendingReturned);
    // Back with its owner: reusable and freeable.
    IoReuseIrp(irp, STATUS_SUCCESS);
    IoFreeIrp(irp);
}

TEST_F(IoTest, SystemRequestSignalsEventFillsStatusAndFreesItself) {
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // Nonzero starting values make any write by completion visible.
    IO_STATUS_BLOCK iosb{STATUS_PENDING, 99};
    IRP* irp = IoBuildDeviceIoControlRequest(0x220003, upper, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoGetNextIrpStackLocation(irp)->MajorFunction, IRP_MJ_INTERNAL_DEVICE_CONTROL);
    EXPECT_EQ(IoCallDriver(upper, irp), STATUS_PENDING);
    // The event stays unsignalled while the lower driver holds the IRP.
    EXPECT_EQ(KeReadStateEvent(&event), 0);
    g_held->IoStatus.Status = STATUS_DEVICE_NOT_CONNECTED;
    g_held->IoStatus.Information = 0;
    // The IRP built here belongs to the I/O manager, so the test never frees it.
    IoCompleteRequest(g_held, IO_NO_INCREMENT);
    EXPECT_NE(KeReadStateEvent(&event), 0);
    EXPECT_EQ(iosb.Status, STATUS_DEVICE_NOT_CONNECTED);
}

void CancelHeld(DEVICE_OBJECT*, IRP* irp) {
    // The cancel spin lock is held when a cancel routine is entered; it must be released before
    // completing.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

TEST_F(IoTest, CancelCallsTheOwnersCancelRoutineOnce) {
    Trace mine;
    IRP* irp = IoAllocateIrp(upper->StackSize, FALSE);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    IoSetCompletionRoutine(irp, Keep, &mine, TRUE, TRUE, TRUE);
    IoCallDriver(upper, irp);
    IoSetCancelRoutine(g_held, CancelHeld);
    EXPECT_TRUE(IoCancelIrp(irp));
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    // Keep ran exactly once, so cancellation completed the IRP a single time.
    EXPECT_EQ(mine.order.size(), 1u);
    EXPECT_FALSE(IoCancelIrp(irp));  // nobody holds it any more
    IoFreeIrp(irp);
}

}  // namespace
