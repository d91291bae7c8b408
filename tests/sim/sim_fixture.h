// Helpers shared by the sim tests: a bus with cameras plugged in, and a held isochronous transfer.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/usb/usb_bus.h"
#include "sim/startup.h"
#include "sim/stream_host.h"
#include "sim/virtual_camera.h"

namespace simtest {

// One isochronous transfer the test submits and waits for.
struct IsoTransfer {
    // urbBlock counts 8-byte words, so the URB size is rounded up to a multiple of 8 and the URB
    // gets 8-byte alignment; 20 bytes, for example, becomes 3 words. The buffer holds packets *
    // maxPacket bytes. One IRP is allocated here, reused by every submit and freed in the
    // destructor.
    IsoTransfer(DEVICE_OBJECT* pdo, USBD_PIPE_HANDLE pipe, ULONG packets, ULONG maxPacket)
        : pdo(pdo), packets(packets), urbBlock((GET_ISO_URB_SIZE(packets) + 7) / 8),
          buffer(static_cast<size_t>(packets) * maxPacket) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        irp = IoAllocateIrp(pdo->StackSize, FALSE);
        this->pipe = pipe;
        this->maxPacket = maxPacket;
    }
    ~IsoTransfer() { IoFreeIrp(irp); }
    URB* urb() { return reinterpret_cast<URB*>(urbBlock.data()); }
    // The event is cleared before the IRP goes down, so wait() blocks until this submission
    // completes. IoReuseIrp resets the IRP for another pass, and the completion routine is set to
    // run on success, error and cancel.
    NTSTATUS submit(bool asap, ULONG startFrame = 0) {
        KeClearEvent(&done);
        UsbBuildIsochronousInRequest(urb(), static_cast<ULONG>(urbBlock.size() * 8), pipe, buffer.data(), packets,
                                     maxPacket, asap, startFrame);
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
        next->Parameters.Others.Argument1 = urb();
        IoSetCompletionRoutine(irp, &IsoTransfer::Done, this, TRUE, TRUE, TRUE);
        return IoCallDriver(pdo, irp);
    }
    void wait() { KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr); }
    // STATUS_MORE_PROCESSING_REQUIRED stops completion at this point, so the IRP stays with the
    // test for status() and for the next submit. The IRQL it completed at is recorded.
    static NTSTATUS Done(DEVICE_OBJECT*, IRP*, PVOID context) {
        auto* t = static_cast<IsoTransfer*>(context);
        t->completedIrql = KeGetCurrentIrql();
        KeSetEvent(&t->done, 0, FALSE);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    NTSTATUS status() const { return irp->IoStatus.Status; }

    DEVICE_OBJECT* pdo;
    USBD_PIPE_HANDLE pipe = 0;
    ULONG packets;
    ULONG maxPacket = 0;
    std::vector<uint64_t> urbBlock;
    std::vector<uint8_t> buffer;
    IRP* irp = nullptr;
    KEVENT done{};
    // The 0xFF start value stays until Done has run at least once.
    KIRQL completedIrql = 0xFF;
};

}  // namespace simtest
