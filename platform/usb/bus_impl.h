// Inside the emulated bus (usb_bus.h): its ports, pipes and queued requests, and the one record
// that holds them. Only the bus's own files include this. The jobs are split by file:
//   usb_bus.cpp          the request queue, the service thread, submission and the dispatch routines;
//   bus_control.cpp      control transfers (descriptors, vendor and class requests, pipe resets);
//   bus_isochronous.cpp  isochronous scheduling and delivery;
//   bus_bulk.cpp         bulk and interrupt polling;
//   bus_bandwidth.cpp    configuration and interface selection with the periodic budget;
//   bus_ports.cpp        ports: plugging, removal, disable, reset, abort, power and idle.
#pragma once
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/usb/usb_bus.h"
#include "platform/workitem.h"

namespace platform::usb {

constexpr LONGLONG kNever = INT64_MAX;

enum class Kind { Control, Iso, Bulk, Idle };

struct PipeState {
    USBD_PIPE_HANDLE handle = 0;
    UCHAR endpointAddress = 0;
    UCHAR interval = 0;
    USBD_PIPE_TYPE type = UsbdPipeTypeControl;
    ULONG bytesPerInterval = 0;  // MaximumPacketSize as reported
    ULONG maximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;  // as the driver asked at selection
    ULONG pollFrames = 1;        // (micro)frames between bulk/interrupt attempts
    bool halted = false;
    ULONGLONG nextAsapFrame = 0;  // first frame after the last scheduled isochronous transfer
    ULONGLONG servedUpTo = 0;     // frames below this have already been sent to a transfer
};

struct InterfaceState {
    UCHAR number = 0;
    UCHAR alternate = 0;
    UCHAR cls = 0, subClass = 0, protocol = 0;
    USBD_INTERFACE_HANDLE handle = 0;
    ULONG periodicBytes = 0;
    std::vector<PipeState> pipes;
};

// An interface descriptor (number, alternate) found in a configuration, and its endpoints.
struct ParsedInterface {
    const USB_INTERFACE_DESCRIPTOR* descriptor = nullptr;
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
};

struct Port;

struct Request {
    IRP* irp = nullptr;
    URB* urb = nullptr;
    Port* port = nullptr;
    Kind kind = Kind::Control;
    ULONG ioctl = 0;
    LONGLONG due = kNever;  // interrupt time at which the bus acts on it
    ULONGLONG seq = 0;
    USBD_PIPE_HANDLE pipe = 0;
    ULONGLONG startFrame = 0;  // isochronous: first (micro)frame
    ULONG transferred = 0;     // bulk: bytes so far
    bool taken = false;        // the service thread is working on it
};

class PortLinkImpl final : public UsbPortLink {
public:
    explicit PortLinkImpl(Port* port) : port_(port) {}
    void requestSurpriseRemoval() override;
    void requestPortDisable() override;
    ULONGLONG currentFrame() const override;

private:
    Port* port_;
};

struct Port {
    UsbBus::Impl* bus = nullptr;
    DEVICE_OBJECT* pdo = nullptr;
    UsbFunction* device = nullptr;
    LinkSpeed speed = LinkSpeed::High;
    LONGLONG frameDuration = 1250;
    std::atomic<bool> removed{false};
    std::atomic<bool> removalRequested{false};
    std::atomic<bool> enabled{true};
    std::atomic<bool> disableRequested{false};
    // What requests of a removed device end with.
    NTSTATUS removedStatus = STATUS_DEVICE_NOT_CONNECTED;
    RemovalListener removalListener = nullptr;
    PVOID removalListenerContext = nullptr;
    USBD_DEVICE_HANDLE deviceHandle = 0;
    // Configuration as selected.
    UCHAR configurationValue = 0;
    USBD_CONFIGURATION_HANDLE configurationHandle = 0;
    std::vector<UCHAR> configDescriptor;
    std::vector<InterfaceState> interfaces;
    // Power and idle.
    DEVICE_POWER_STATE power = PowerDeviceD0;
    bool suspendedByPower = false;
    Request* idleRequest = nullptr;
    USB_IDLE_CALLBACK_INFO idleInfo{};
    WORK_QUEUE_ITEM idleWork{};
    std::atomic<int> idleWorkQueued{0};
    std::unique_ptr<PortLinkImpl> link;
    size_t pending = 0;  // requests of this port in the bus's list
};

NTSTATUS NtStatusFor(USBD_STATUS s);
void CompleteAtDispatch(IRP* irp);
// Completes an IRP the bus no longer tracks.
void CompleteIrp(IRP* irp, URB* urb, NTSTATUS status, USBD_STATUS usbd);
// The cancel routine of every IRP the bus queues.
void BusCancel(DEVICE_OBJECT* pdo, IRP* irp);
// The driver object of every port's device object, made on first use.
DRIVER_OBJECT* BusDriver();
// The dispatch routines of the bus's device objects.
NTSTATUS BusDispatchInternal(DEVICE_OBJECT* pdo, IRP* irp);
NTSTATUS BusDispatchPower(DEVICE_OBJECT* pdo, IRP* irp);
NTSTATUS BusDispatchOther(DEVICE_OBJECT* pdo, IRP* irp);
// Walks a configuration descriptor for the interface (number, alternate) and its endpoints.
bool FindInterface(const std::vector<UCHAR>& config, UCHAR number, UCHAR alternate, ParsedInterface* out);

struct UsbBus::Impl {
    BusOptions options;
    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Port>> ports;
    std::vector<Request*> requests;  // every request the bus holds, all ports
    ULONGLONG nextSeq = 1;
    ULONG nextHandle = 1;
    LONGLONG t0 = 0;
    ULONG reservedHigh = 0;
    ULONG reservedFull = 0;
    BusStatistics stats;
    std::atomic<LONGLONG> plannedWake{kNever};
    KEVENT wake{};
    bool stopping = false;
    std::thread service;
    std::vector<IsoPacketSlot> slots;  // service thread's scratch
    std::vector<ULONG> slotRoom;
    std::vector<UCHAR> scratch;
    // Requests whose completion the service thread hands to the caller (taken protocol).
    std::condition_variable idle;

    ULONGLONG frameOf(const Port* p, LONGLONG now) const {
        return now <= t0 ? 0 : static_cast<ULONGLONG>((now - t0) / p->frameDuration);
    }
    ULONGLONG currentFrame(const Port* p) const { return frameOf(p, KeQueryInterruptTime()); }
    LONGLONG timeOfFrame(const Port* p, ULONGLONG frame) const {
        return t0 + static_cast<LONGLONG>(frame) * p->frameDuration;
    }
    ULONG& reservedFor(const Port* p) { return p->speed == LinkSpeed::High ? reservedHigh : reservedFull; }
    ULONG budgetFor(const Port* p) const {
        return p->speed == LinkSpeed::High ? options.highSpeedPeriodicBytes : options.fullSpeedPeriodicBytes;
    }

    // ---- The request queue and the service thread (usb_bus.cpp) ----
    PipeState* findPipe(Port* p, USBD_PIPE_HANDLE h);
    void wakeFor(LONGLONG due);
    // Queues a request (mutex held by the caller). Returns false when the IRP was already
    // cancelled; the caller then completes it.
    bool enqueueLocked(Request* r);
    // Takes a queued request for completion (mutex held). False when its cancel routine is
    // already running: that routine will complete it.
    bool takeLocked(Request* r);
    void forgetLocked(Request* r);
    void finish(Request* r, NTSTATUS status, USBD_STATUS usbd);
    // Puts a taken request back to be acted on at `due`; when it was cancelled meanwhile it is
    // completed as cancelled instead.
    void requeueOrCancel(Request* r, LONGLONG due);
    // Completes a request the bus has already let go of (no longer in its list).
    void complete(Request* r, NTSTATUS status, USBD_STATUS usbd);
    void serviceLoop();
    void process(Request* r);
    NTSTATUS refuse(IRP* irp, URB* urb, NTSTATUS status, USBD_STATUS usbd);
    // Refuses a request not yet queued (its IRP was never marked pending).
    NTSTATUS refuseRequest(Request* r, USBD_STATUS usbd);
    NTSTATUS submit(Port* p, IRP* irp, Request* r);
    NTSTATUS submitUrb(Port* p, IRP* irp, URB* urb);

    // ---- Control transfers (bus_control.cpp) ----
    void processControl(Request* r);
    // The device does not answer: the request stays until it is cancelled, aborted or the device
    // goes away.
    void hang(Request* r);

    // ---- Isochronous scheduling (bus_isochronous.cpp) ----
    // Checks an isochronous transfer and queues it at its frames.
    NTSTATUS submitIso(Port* p, IRP* irp, URB* urb, Request* r, LONGLONG now);
    // Picks the transfer's frames and queues it: USBD_STATUS_PENDING when queued, else why not.
    USBD_STATUS scheduleIso(Port* p, Request* r, LONGLONG now, LONGLONG* due);
    void processIso(Request* r);

    // ---- Bulk and interrupt polling (bus_bulk.cpp) ----
    // Checks a bulk or interrupt transfer and queues it for the next frame.
    NTSTATUS submitBulk(Port* p, IRP* irp, URB* urb, Request* r, LONGLONG now);
    void processBulk(Request* r);

    // ---- Selection and bandwidth (bus_bandwidth.cpp) ----
    USBD_STATUS selectConfiguration(Port* p, URB* urb);
    USBD_STATUS selectInterface(Port* p, URB* urb);
    InterfaceState stateFor(Port* p, const ParsedInterface& parsed);
    void fillInfoLocked(Port* p, InterfaceState& s, USBD_INTERFACE_INFORMATION* info);
    void releaseBandwidthLocked(Port* p);

    // ---- Ports, power and idle (bus_ports.cpp) ----
    // Completes every pending transfer of a pipe (all pipes with `all`) as cancelled.
    void abortPipe(Port* p, USBD_PIPE_HANDLE handle, bool all);
    void abortPipeWith(Port* p, USBD_PIPE_HANDLE handle, bool all, NTSTATUS status, USBD_STATUS usbd);
    void resetPort(Port* p);
    void removePort(Port* p);
    void disablePort(Port* p);
    void processPower(Request* r);
    void completeIdle(Port* p, NTSTATUS status);
    NTSTATUS submitIdle(Port* p, IRP* irp, const USB_IDLE_CALLBACK_INFO* info);
    static void idleWorkRoutine(PVOID context);
};

}  // namespace platform::usb
