// The emulated USB bus: a host controller with ports, running on the platform clock.
//
// A device (usb_function.h) plugged into a port gets a physical device object; that is the
// lower device a function driver sends its IRPs to (IRP_MJ_INTERNAL_DEVICE_CONTROL with the
// IOCTLs of usb.h, and IRP_MJ_POWER set-power requests). The bus
//   - keeps a (micro)frame counter per port: 8000 a second on a high-speed link, 1000 on a
//     full-speed link, counted from the platform clock (KeQueryInterruptTime), so the speed
//     factor of the clock applies;
//   - schedules isochronous transfers at their StartFrame (or, with
//     USBD_START_ISO_TRANSFER_ASAP, right after the transfers already queued on the pipe, or a
//     few frames ahead when there are none) and completes each once its last (micro)frame has
//     passed, asking the device for all its packets in one call; a StartFrame already in the
//     past, or more than 1024 ms ahead, fails the transfer with USBD_STATUS_BAD_START_FRAME;
//   - completes control requests (descriptors, vendor requests, selections) one (micro)frame
//     after they were submitted, and polls bulk and interrupt transfers every interval;
//   - accounts periodic bandwidth: selecting an alternate setting whose isochronous and
//     interrupt endpoints do not fit the bus's remaining periodic budget (per microframe for
//     high-speed ports, per frame for full-speed ports) fails with USBD_STATUS_NO_BANDWIDTH
//     and the previous setting stays;
//   - aborts: URB_FUNCTION_ABORT_PIPE completes every pending transfer of the pipe with
//     STATUS_CANCELLED / USBD_STATUS_CANCELED; IoCancelIrp does the same for one IRP;
//   - on surprise removal completes everything pending with STATUS_DEVICE_NOT_CONNECTED /
//     USBD_STATUS_DEVICE_GONE and refuses every new request the same way.
// Every completion runs at DISPATCH_LEVEL, on the bus's service thread or, for requests that
// finish at once (frame number, port status, abort), on the caller's thread raised there. The
// service thread sleeps until the next due completion; it never spins.
#pragma once
#include <memory>

#include "platform/usb/usb_function.h"

namespace platform::usb {

struct BusStatistics {
    ULONGLONG isoTransfersCompleted = 0;
    ULONGLONG isoPackets = 0;
    ULONGLONG isoBytes = 0;  // payload bytes the device delivered in isochronous packets
    ULONGLONG controlRequests = 0;
    ULONGLONG bulkTransfersCompleted = 0;
};

struct BusOptions {
    // Periodic budget (bytes per microframe for high-speed ports; per frame for full-speed).
    ULONG highSpeedPeriodicBytes = 7500;  // 80 % of a microframe
    ULONG fullSpeedPeriodicBytes = 1350;  // 90 % of a frame
    // Control requests complete this many (micro)frames after submission (0: in the
    // submitter's call, still at DISPATCH_LEVEL).
    ULONG controlLatencyFrames = 1;
    // ASAP start on an idle pipe: this many frames after the current one.
    ULONG asapLeadFrames = 2;
};

// Called once when the device behind `pdo` is removed, on the thread that removed it (any
// level up to DISPATCH_LEVEL must be assumed): the operating system's notice of surprise removal
// to the device's stack. A listener that must wait queues a work item.
using RemovalListener = void (*)(PVOID context);
void SetRemovalListener(DEVICE_OBJECT* pdo, RemovalListener listener, PVOID context);

class UsbBus {
public:
    explicit UsbBus(BusOptions options = {});
    ~UsbBus();  // surprise-removes and unplugs every device, stops the service thread
    UsbBus(const UsbBus&) = delete;
    UsbBus& operator=(const UsbBus&) = delete;

    // Plugs `device` into a new port and returns the port's physical device object (StackSize
    // 1). The device must stay alive until unplug() or the bus's end.
    DEVICE_OBJECT* plugIn(UsbFunction& device);
    // The cable is pulled: everything pending completes with `answer` (STATUS_DEVICE_NOT_CONNECTED,
    // or STATUS_DEVICE_REMOVED as some host stacks answer), new requests are refused the same
    // way, the port's bandwidth is released and the removal listener (if any) is told. The
    // device object stays valid.
    void surpriseRemove(DEVICE_OBJECT* pdo, NTSTATUS answer = STATUS_DEVICE_NOT_CONNECTED);
    // What requests end with once the device is removed (also when the device pulls its own cable).
    void setRemovedStatus(DEVICE_OBJECT* pdo, NTSTATUS answer);
    // The hub disables the port (an error on the port): transfers in flight end with
    // USBD_STATUS_DEV_NOT_RESPONDING and so does every later one, until the driver enables or
    // resets the port. Port status reports it connected but not enabled.
    void disablePort(DEVICE_OBJECT* pdo);
    // Removes the port and deletes its device object (after the driver has let go of it).
    void unplug(DEVICE_OBJECT* pdo);

    // Current (micro)frame of the port; 0 for an unknown device object.
    ULONGLONG currentFrame(DEVICE_OBJECT* pdo) const;
    // Periodic bytes reserved per (micro)frame on the high-speed and full-speed schedules.
    ULONG reservedHighSpeedBytes() const;
    ULONG reservedFullSpeedBytes() const;
    BusStatistics statistics() const;
    // The device plugged in behind a physical device object (null when unknown).
    UsbFunction* deviceOf(DEVICE_OBJECT* pdo) const;
    // Requests (of any kind) pending on the port.
    size_t pendingRequests(DEVICE_OBJECT* pdo) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::usb
