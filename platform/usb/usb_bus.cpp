#include "platform/usb/usb_bus.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/irql.h"
#include "platform/power.h"
#include "platform/thread.h"
#include "platform/workitem.h"

namespace platform::usb {

namespace {

constexpr LONGLONG kNever = INT64_MAX;
constexpr ULONG kMaxIsoPackets = 1024;
constexpr ULONG kMaxFutureMs = 1024;  // a start frame further ahead than this is refused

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

DRIVER_OBJECT g_busDriver{};
std::once_flag g_busDriverOnce;

NTSTATUS BusDispatchInternal(DEVICE_OBJECT* pdo, IRP* irp);
NTSTATUS BusDispatchPower(DEVICE_OBJECT* pdo, IRP* irp);
NTSTATUS BusDispatchOther(DEVICE_OBJECT* pdo, IRP* irp);
void BusCancel(DEVICE_OBJECT* pdo, IRP* irp);

NTSTATUS NtStatusFor(USBD_STATUS s) {
    if (USBD_SUCCESS(s)) return STATUS_SUCCESS;
    switch (s) {
    case USBD_STATUS_CANCELED: return STATUS_CANCELLED;
    case USBD_STATUS_DEVICE_GONE: return STATUS_DEVICE_NOT_CONNECTED;
    case USBD_STATUS_NO_BANDWIDTH: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_INSUFFICIENT_RESOURCES: return STATUS_INSUFFICIENT_RESOURCES;
    case USBD_STATUS_INVALID_PARAMETER:
    case USBD_STATUS_INVALID_URB_FUNCTION:
    case USBD_STATUS_INVALID_PIPE_HANDLE:
    case USBD_STATUS_BUFFER_TOO_SMALL:
    case USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR:
    case USBD_STATUS_INTERFACE_NOT_FOUND: return STATUS_INVALID_PARAMETER;
    case USBD_STATUS_DEV_NOT_RESPONDING: return STATUS_DEVICE_NOT_READY;
    default: return STATUS_UNSUCCESSFUL;
    }
}

void CompleteAtDispatch(IRP* irp) {
    RunAtIrql(DISPATCH_LEVEL, [&] { IoCompleteRequest(irp, IO_NO_INCREMENT); });
}

// Completes an IRP the bus no longer tracks.
void CompleteIrp(IRP* irp, URB* urb, NTSTATUS status, USBD_STATUS usbd) {
    if (urb) urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    CompleteAtDispatch(irp);
}

ULONG PeriodicBytesOf(const InterfaceState& s) {
    ULONG sum = 0;
    for (const auto& p : s.pipes)
        if (p.type == UsbdPipeTypeIsochronous || p.type == UsbdPipeTypeInterrupt) sum += p.bytesPerInterval;
    return sum;
}

// Walks a configuration descriptor (already length-checked by the caller) for the interface
// descriptor (number, alternate) and its endpoints.
struct ParsedInterface {
    const USB_INTERFACE_DESCRIPTOR* descriptor = nullptr;
    std::vector<const USB_ENDPOINT_DESCRIPTOR*> endpoints;
};

bool FindInterface(const std::vector<UCHAR>& config, UCHAR number, UCHAR alternate, ParsedInterface* out) {
    const size_t total = config.size();
    size_t pos = 0;
    const USB_INTERFACE_DESCRIPTOR* current = nullptr;
    while (pos + 2 <= total) {
        const UCHAR len = config[pos];
        const UCHAR type = config[pos + 1];
        if (len < 2 || pos + len > total) break;
        if (type == USB_INTERFACE_DESCRIPTOR_TYPE && len >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            if (current) break;  // the interface we wanted ended
            auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(&config[pos]);
            if (d->bInterfaceNumber == number && d->bAlternateSetting == alternate) current = d;
        } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && current && len >= sizeof(USB_ENDPOINT_DESCRIPTOR)) {
            auto* e = reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(&config[pos]);
            // A periodic endpoint with the reserved packet multiplier is not a setting the host
            // can schedule.
            const UCHAR kind = e->bmAttributes & USB_ENDPOINT_TYPE_MASK;
            if ((kind == USB_ENDPOINT_TYPE_ISOCHRONOUS || kind == USB_ENDPOINT_TYPE_INTERRUPT) &&
                ((e->wMaxPacketSize >> 11) & 3) == 3)
                return false;
            out->endpoints.push_back(e);
        }
        pos += len;
    }
    if (!current) return false;
    out->descriptor = current;
    if (out->endpoints.size() > current->bNumEndpoints) out->endpoints.resize(current->bNumEndpoints);
    return true;
}

}  // namespace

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

    PipeState* findPipe(Port* p, USBD_PIPE_HANDLE h) {
        if (!h) return nullptr;
        for (auto& i : p->interfaces)
            for (auto& pipe : i.pipes)
                if (pipe.handle == h) return &pipe;
        return nullptr;
    }

    void wakeFor(LONGLONG due) {
        LONGLONG planned = plannedWake.load();
        while (due < planned) {
            if (plannedWake.compare_exchange_weak(planned, due)) {
                KeSetEvent(&wake, 0, FALSE);
                return;
            }
        }
    }

    // Queues a request (mutex held by the caller). Returns false when the IRP was already
    // cancelled; the caller then completes it.
    bool enqueueLocked(Request* r) {
        r->seq = nextSeq++;
        r->irp->DriverContext[0] = r;
        IoMarkIrpPending(r->irp);
        IoSetCancelRoutine(r->irp, BusCancel);
        if (IoIrpCancelled(r->irp) && IoSetCancelRoutine(r->irp, nullptr)) return false;
        requests.push_back(r);
        r->port->pending++;
        return true;
    }

    // Takes a queued request for completion (mutex held). False when its cancel routine is
    // already running: that routine will complete it.
    bool takeLocked(Request* r) {
        if (r->taken) return false;
        if (!IoSetCancelRoutine(r->irp, nullptr)) return false;
        r->taken = true;
        return true;
    }

    void forgetLocked(Request* r) {
        auto it = std::find(requests.begin(), requests.end(), r);
        if (it != requests.end()) {
            requests.erase(it);
            r->port->pending--;
        }
        if (r->port->idleRequest == r) r->port->idleRequest = nullptr;
    }

    // Re-queues a request taken by the service thread (bulk transfer that got a NAK).
    // Returns false when it was cancelled meanwhile (the caller completes it).
    bool requeue(Request* r, LONGLONG due) {
        std::lock_guard lock(mutex);
        r->due = due;
        r->taken = false;
        IoSetCancelRoutine(r->irp, BusCancel);
        if (IoIrpCancelled(r->irp) && IoSetCancelRoutine(r->irp, nullptr)) {
            r->taken = true;
            forgetLocked(r);
            return false;
        }
        return true;
    }

    void finish(Request* r, NTSTATUS status, USBD_STATUS usbd) {
        {
            std::lock_guard lock(mutex);
            forgetLocked(r);
        }
        IRP* irp = r->irp;
        URB* urb = r->urb;
        delete r;
        CompleteIrp(irp, urb, status, usbd);
        idle.notify_all();
    }

    // ---- Service thread -------------------------------------------------------------------

    void serviceLoop() {
        std::vector<Request*> due;
        for (;;) {
            LONGLONG nextWake = kNever;
            due.clear();
            std::vector<Port*> removals;
            std::vector<Port*> disables;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                const LONGLONG now = KeQueryInterruptTime();
                for (Request* r : requests) {
                    if (r->taken) continue;
                    if (r->due <= now) {
                        if (takeLocked(r)) due.push_back(r);
                    } else {
                        nextWake = std::min(nextWake, r->due);
                    }
                }
                for (auto& p : ports) {
                    if (p->removalRequested.exchange(false) && !p->removed) removals.push_back(p.get());
                    if (p->disableRequested.exchange(false) && !p->removed) disables.push_back(p.get());
                }
                std::sort(due.begin(), due.end(), [](const Request* a, const Request* b) {
                    return a->due != b->due ? a->due < b->due : a->seq < b->seq;
                });
                plannedWake.store(due.empty() ? nextWake : KeQueryInterruptTime());
            }
            for (Port* p : disables) disablePort(p);
            for (Port* p : removals) removePort(p);
            if (!due.empty()) {
                for (Request* r : due) process(r);
                continue;
            }
            if (nextWake == kNever) {
                KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, nullptr);
            } else {
                const LONGLONG now = KeQueryInterruptTime();
                if (nextWake > now) {
                    LARGE_INTEGER timeout{-(nextWake - now)};
                    KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, &timeout);
                }
            }
        }
    }

    void process(Request* r) {
        Port* p = r->port;
        if (p->removed) {
            finish(r, p->removedStatus, USBD_STATUS_DEVICE_GONE);
            return;
        }
        switch (r->kind) {
        case Kind::Iso: processIso(r); break;
        case Kind::Bulk: processBulk(r); break;
        case Kind::Control: processControl(r); break;
        case Kind::Idle: break;  // never due
        }
        // The request is finished and its port may be gone already: a removal the device asked
        // for meanwhile is taken up by the next pass of the service loop.
    }

    void processIso(Request* r) {
        Port* p = r->port;
        auto& u = r->urb->UrbIsochronousTransfer;
        const ULONG n = u.NumberOfPackets;
        UCHAR endpoint = 0;
        ULONG bytesPer = 0;
        ULONGLONG servedUpTo = 0;
        {
            std::lock_guard lock(mutex);
            PipeState* pipe = findPipe(p, r->pipe);
            if (!pipe) {
                // The pipe went away with a new selection while the transfer waited.
                forgetLocked(r);
                IRP* irp = r->irp;
                URB* urb = r->urb;
                delete r;
                CompleteIrp(irp, urb, STATUS_CANCELLED, USBD_STATUS_CANCELED);
                return;
            }
            endpoint = pipe->endpointAddress;
            bytesPer = pipe->bytesPerInterval;
            servedUpTo = pipe->servedUpTo;
            pipe->servedUpTo = std::max(pipe->servedUpTo, r->startFrame + n);
        }
        slots.resize(n);
        slotRoom.resize(n);
        auto* base = static_cast<UCHAR*>(u.TransferBuffer);
        const ULONG total = u.TransferBufferLength;
        // Each packet's room in the buffer runs to the next packet's offset (the last to the end
        // of the buffer; the offsets were checked to rise at submission). The device may send
        // up to the endpoint's maximum packet; a packet longer than its room is received into
        // scratch memory and reported as a buffer overrun, as a host controller does, so it
        // never reaches the next packet's bytes.
        scratch.resize(static_cast<size_t>(n) * bytesPer);
        ULONG first = 0;
        for (ULONG i = 0; i < n; ++i) {
            const ULONG off = u.IsoPacket[i].Offset;
            const ULONG end = i + 1 < n ? u.IsoPacket[i + 1].Offset : total;
            slotRoom[i] = end - off;
            UCHAR* where = slotRoom[i] >= bytesPer ? base + off : scratch.data() + static_cast<size_t>(i) * bytesPer;
            slots[i] = IsoPacketSlot{where, bytesPer, 0, USBD_STATUS_SUCCESS};
            // Packets of frames already given to an overlapping transfer are not accessed; the
            // rest go to the device in one call.
            if (r->startFrame + i < servedUpTo) {
                slots[i].status = USBD_STATUS_ISO_NOT_ACCESSED_BY_HW;
                first = i + 1;
            }
        }
        if (first < n && p->enabled)
            p->device->isochronousIn(endpoint, r->startFrame + first,
                                     std::span<IsoPacketSlot>(slots.data() + first, n - first));
        ULONG errors = 0;
        ULONGLONG bytes = 0;
        for (ULONG i = 0; i < n; ++i) {
            auto& s = slots[i];
            if (!p->enabled && i >= first) s.status = USBD_STATUS_DEV_NOT_RESPONDING;
            const ULONG len = std::min(s.length, s.capacity);
            if (USBD_SUCCESS(s.status) && len > slotRoom[i]) {
                s.status = USBD_STATUS_BUFFER_OVERRUN;
            } else if (USBD_SUCCESS(s.status) && len && s.data != base + u.IsoPacket[i].Offset) {
                std::memcpy(base + u.IsoPacket[i].Offset, s.data, len);
            }
            u.IsoPacket[i].Length = USBD_SUCCESS(s.status) ? len : 0;
            u.IsoPacket[i].Status = s.status;
            if (!USBD_SUCCESS(s.status)) ++errors;
            bytes += u.IsoPacket[i].Length;
        }
        u.ErrorCount = errors;
        const bool failed = errors == n;
        {
            std::lock_guard lock(mutex);
            stats.isoTransfersCompleted++;
            stats.isoPackets += n;
            stats.isoBytes += bytes;
        }
        if (p->removalRequested.load() || p->removed) {
            finish(r, p->removedStatus, USBD_STATUS_DEVICE_GONE);
            return;
        }
        finish(r, failed ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS,
               failed ? USBD_STATUS_ISOCH_REQUEST_FAILED : USBD_STATUS_SUCCESS);
    }

    void processBulk(Request* r) {
        Port* p = r->port;
        auto& u = r->urb->UrbBulkOrInterruptTransfer;
        UCHAR endpoint = 0;
        ULONG pollFrames = 1;
        {
            std::lock_guard lock(mutex);
            PipeState* pipe = findPipe(p, r->pipe);
            if (!pipe || pipe->halted) {
                const bool halted = pipe && pipe->halted;
                forgetLocked(r);
                IRP* irp = r->irp;
                delete r;
                CompleteIrp(irp, reinterpret_cast<URB*>(&u), halted ? STATUS_UNSUCCESSFUL : STATUS_CANCELLED,
                            halted ? USBD_STATUS_ENDPOINT_HALTED : USBD_STATUS_CANCELED);
                return;
            }
            endpoint = pipe->endpointAddress;
            pollFrames = pipe->pollFrames;
        }
        const ULONGLONG frame = currentFrame(p);
        auto* buffer = static_cast<UCHAR*>(u.TransferBuffer);
        const ULONG want = u.TransferBufferLength;
        BulkResult res{USBD_STATUS_DEV_NOT_RESPONDING, 0, false};
        if (p->enabled)
            res = p->device->bulkOrInterrupt(endpoint, frame,
                                             std::span<UCHAR>(buffer + r->transferred, want - r->transferred));
        if (!USBD_SUCCESS(res.status)) {
            {
                std::lock_guard lock(mutex);
                if (PipeState* pipe = findPipe(p, r->pipe); pipe && res.status == USBD_STATUS_STALL_PID)
                    pipe->halted = true;
            }
            u.TransferBufferLength = r->transferred;
            finish(r, NtStatusFor(res.status), res.status);
            return;
        }
        if (!res.nak) {
            r->transferred += std::min(res.length, want - r->transferred);
            const bool in = USB_ENDPOINT_DIRECTION_IN(endpoint);
            // An IN transfer ends with its first data (a packet shorter than asked is the end);
            // an OUT transfer when everything went.
            if (in || r->transferred >= want) {
                u.TransferBufferLength = r->transferred;
                {
                    std::lock_guard lock(mutex);
                    stats.bulkTransfersCompleted++;
                }
                finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
                return;
            }
        }
        const LONGLONG due = timeOfFrame(p, frame + pollFrames);
        if (!requeue(r, due)) {
            IRP* irp = r->irp;
            URB* urb = r->urb;
            delete r;
            CompleteIrp(irp, urb, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        }
    }

    void processControl(Request* r) {
        if (r->ioctl == IOCTL_INTERNAL_USB_RESET_PORT) {
            resetPort(r->port);
            finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
            return;
        }
        if (r->ioctl == IOCTL_INTERNAL_USB_ENABLE_PORT) {
            r->port->enabled = true;
            finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
            return;
        }
        if (!r->urb) {  // power request
            processPower(r);
            return;
        }
        if (!r->port->enabled) {
            // A disabled port passes no traffic until it is enabled or reset again.
            finish(r, NtStatusFor(USBD_STATUS_DEV_NOT_RESPONDING), USBD_STATUS_DEV_NOT_RESPONDING);
            return;
        }
        {
            std::lock_guard lock(mutex);
            stats.controlRequests++;
        }
        URB* urb = r->urb;
        switch (urb->UrbHeader.Function) {
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
            auto& d = urb->UrbControlDescriptorRequest;
            auto res = r->port->device->getDescriptor(
                d.DescriptorType, d.Index, d.LanguageId,
                std::span<UCHAR>(static_cast<UCHAR*>(d.TransferBuffer), d.TransferBufferLength));
            if (res.status == USBD_STATUS_PENDING) {
                hang(r);
                return;
            }
            d.TransferBufferLength = USBD_SUCCESS(res.status) ? std::min(res.length, d.TransferBufferLength) : 0;
            finish(r, NtStatusFor(res.status), res.status);
            return;
        }
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CONTROL_TRANSFER: {
            auto& v = urb->UrbControlVendorClassRequest;
            USB_DEFAULT_PIPE_SETUP_PACKET setup{};
            if (urb->UrbHeader.Function == URB_FUNCTION_CONTROL_TRANSFER) {
                std::memcpy(&setup, urb->UrbControlTransfer.SetupPacket, sizeof(setup));
            } else {
                const USHORT f = urb->UrbHeader.Function;
                const UCHAR type = f == URB_FUNCTION_CLASS_DEVICE ? 0x20 : 0x40;
                const UCHAR recipient = f == URB_FUNCTION_VENDOR_INTERFACE ? 1 : f == URB_FUNCTION_VENDOR_ENDPOINT ? 2 : 0;
                setup.bmRequestType = static_cast<UCHAR>(
                    ((v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0) | type | recipient);
                setup.bRequest = v.Request;
                setup.wValue = v.Value;
                setup.wIndex = v.Index;
            }
            setup.wLength = static_cast<USHORT>(v.TransferBufferLength);
            auto res = r->port->device->controlRequest(
                setup, std::span<UCHAR>(static_cast<UCHAR*>(v.TransferBuffer), v.TransferBufferLength));
            if (res.status == USBD_STATUS_PENDING) {
                hang(r);
                return;
            }
            v.TransferBufferLength = USBD_SUCCESS(res.status) ? std::min<ULONG>(res.length, v.TransferBufferLength) : 0;
            finish(r, NtStatusFor(res.status), res.status);
            return;
        }
        case URB_FUNCTION_SELECT_CONFIGURATION: {
            const USBD_STATUS s = selectConfiguration(r->port, urb);
            finish(r, NtStatusFor(s), s);
            return;
        }
        case URB_FUNCTION_SELECT_INTERFACE: {
            const USBD_STATUS s = selectInterface(r->port, urb);
            finish(r, NtStatusFor(s), s);
            return;
        }
        case URB_FUNCTION_ABORT_PIPE: {
            abortPipe(r->port, urb->UrbPipeRequest.PipeHandle, false);
            finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
            return;
        }
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL: {
            UCHAR endpoint = 0;
            bool found = false;
            {
                std::lock_guard lock(mutex);
                if (PipeState* pipe = findPipe(r->port, urb->UrbPipeRequest.PipeHandle)) {
                    found = true;
                    pipe->halted = false;
                    endpoint = pipe->endpointAddress;
                }
            }
            if (!found) {
                finish(r, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
                return;
            }
            r->port->device->clearHalt(endpoint);
            finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
            return;
        }
        default:
            finish(r, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_URB_FUNCTION);
            return;
        }
    }

    // The device does not answer: the request stays until it is cancelled, aborted or the device
    // goes away.
    void hang(Request* r) {
        if (!requeue(r, kNever)) {
            IRP* irp = r->irp;
            URB* urb = r->urb;
            delete r;
            CompleteIrp(irp, urb, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        }
    }

    void processPower(Request* r) {
        Port* p = r->port;
        IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(r->irp);
        if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
            const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
            const bool suspend = state != PowerDeviceD0;
            const bool wasSuspended = p->suspendedByPower;
            p->power = state;
            if (suspend != wasSuspended) {
                p->suspendedByPower = suspend;
                p->device->suspend(suspend);
            }
            PoSetPowerState(p->pdo, DevicePowerState, stack->Parameters.Power.State);
            if (wasSuspended && !suspend) completeIdle(p, STATUS_SUCCESS);
        }
        finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }

    void completeIdle(Port* p, NTSTATUS status) {
        Request* idleReq = nullptr;
        {
            std::lock_guard lock(mutex);
            if (p->idleRequest && takeLocked(p->idleRequest)) idleReq = p->idleRequest;
        }
        if (idleReq) finish(idleReq, status, USBD_STATUS_SUCCESS);
    }

    USBD_STATUS selectConfiguration(Port* p, URB* urb) {
        auto& sc = urb->UrbSelectConfiguration;
        if (!sc.ConfigurationDescriptor) {
            // Unconfigure: close every pipe.
            for (auto& i : p->interfaces)
                for (auto& pipe : i.pipes) abortPipe(p, pipe.handle, false);
            p->device->setConfiguration(0);
            std::lock_guard lock(mutex);
            releaseBandwidthLocked(p);
            p->interfaces.clear();
            p->configurationValue = 0;
            p->configurationHandle = 0;
            return USBD_STATUS_SUCCESS;
        }
        // The device's own configuration is the truth; the caller's copy only names it.
        std::vector<UCHAR> config(9);
        auto head = p->device->getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, std::span<UCHAR>(config));
        if (!USBD_SUCCESS(head.status) || head.length < 9) return USBD_STATUS_SET_CONFIG_FAILED;
        const USHORT total = static_cast<USHORT>(config[2] | config[3] << 8);
        if (total < 9) return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
        config.resize(total);
        auto full = p->device->getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, std::span<UCHAR>(config));
        if (!USBD_SUCCESS(full.status)) return USBD_STATUS_SET_CONFIG_FAILED;
        config.resize(std::min<size_t>(full.length, total));
        if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
        const UCHAR value = config[5];
        const UCHAR numInterfaces = config[4];

        // Walk the caller's interface records within the URB's length.
        const size_t urbLength = sc.Hdr.Length;
        size_t offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
        std::vector<InterfaceState> chosen;
        std::vector<USBD_INTERFACE_INFORMATION*> infos;
        for (UCHAR k = 0; k < numInterfaces; ++k) {
            if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > urbLength) return USBD_STATUS_BUFFER_TOO_SMALL;
            auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<char*>(urb) + offset);
            ParsedInterface parsed;
            if (!FindInterface(config, info->InterfaceNumber, info->AlternateSetting, &parsed))
                return USBD_STATUS_INTERFACE_NOT_FOUND;
            const ULONG need = GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(parsed.endpoints.size()));
            if (info->Length < need || offset + info->Length > urbLength) return USBD_STATUS_BUFFER_TOO_SMALL;
            chosen.push_back(stateFor(p, parsed));
            infos.push_back(info);
            offset += info->Length;
        }
        ULONG bandwidth = 0;
        for (auto& s : chosen) bandwidth += s.periodicBytes;
        {
            std::lock_guard lock(mutex);
            ULONG current = 0;
            for (auto& i : p->interfaces) current += i.periodicBytes;
            if (reservedFor(p) - current + bandwidth > budgetFor(p)) return USBD_STATUS_NO_BANDWIDTH;
        }
        for (auto& i : p->interfaces)
            for (auto& pipe : i.pipes) abortPipe(p, pipe.handle, false);
        USBD_STATUS s = p->device->setConfiguration(value);
        if (!USBD_SUCCESS(s)) return s;
        for (auto& c : chosen)
            if (c.alternate != 0) {
                s = p->device->setInterface(c.number, c.alternate);
                if (!USBD_SUCCESS(s)) return s;
            }
        std::lock_guard lock(mutex);
        releaseBandwidthLocked(p);
        p->configDescriptor = std::move(config);
        p->configurationValue = value;
        p->configurationHandle = nextHandle++;
        p->interfaces = std::move(chosen);
        for (size_t k = 0; k < p->interfaces.size(); ++k) fillInfoLocked(p, p->interfaces[k], infos[k]);
        reservedFor(p) += bandwidth;
        sc.ConfigurationHandle = p->configurationHandle;
        return USBD_STATUS_SUCCESS;
    }

    USBD_STATUS selectInterface(Port* p, URB* urb) {
        auto& si = urb->UrbSelectInterface;
        USBD_INTERFACE_INFORMATION* info = &si.Interface;
        InterfaceState* current = nullptr;
        ParsedInterface parsed;
        {
            std::lock_guard lock(mutex);
            if (!p->configurationHandle || si.ConfigurationHandle != p->configurationHandle)
                return USBD_STATUS_INVALID_PARAMETER;
            for (auto& i : p->interfaces)
                if (i.number == info->InterfaceNumber) current = &i;
            if (!current) return USBD_STATUS_INTERFACE_NOT_FOUND;
            if (!FindInterface(p->configDescriptor, info->InterfaceNumber, info->AlternateSetting, &parsed))
                return USBD_STATUS_INTERFACE_NOT_FOUND;
            const ULONG need = GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(parsed.endpoints.size()));
            if (info->Length < need || si.Hdr.Length < offsetof(_URB_SELECT_INTERFACE, Interface) + need)
                return USBD_STATUS_BUFFER_TOO_SMALL;
        }
        InterfaceState next = stateFor(p, parsed);
        {
            std::lock_guard lock(mutex);
            if (reservedFor(p) - current->periodicBytes + next.periodicBytes > budgetFor(p))
                return USBD_STATUS_NO_BANDWIDTH;
        }
        // The old pipes close: whatever is pending on them is cancelled.
        std::vector<USBD_PIPE_HANDLE> old;
        for (auto& pipe : current->pipes) old.push_back(pipe.handle);
        for (auto h : old) abortPipe(p, h, false);
        const USBD_STATUS s = p->device->setInterface(info->InterfaceNumber, info->AlternateSetting);
        if (!USBD_SUCCESS(s)) return s;
        std::lock_guard lock(mutex);
        reservedFor(p) -= current->periodicBytes;
        reservedFor(p) += next.periodicBytes;
        *current = std::move(next);
        fillInfoLocked(p, *current, info);
        return USBD_STATUS_SUCCESS;
    }

    InterfaceState stateFor(Port* p, const ParsedInterface& parsed) {
        InterfaceState s;
        s.number = parsed.descriptor->bInterfaceNumber;
        s.alternate = parsed.descriptor->bAlternateSetting;
        s.cls = parsed.descriptor->bInterfaceClass;
        s.subClass = parsed.descriptor->bInterfaceSubClass;
        s.protocol = parsed.descriptor->bInterfaceProtocol;
        for (const auto* e : parsed.endpoints) {
            PipeState pipe;
            pipe.endpointAddress = e->bEndpointAddress;
            pipe.interval = e->bInterval;
            pipe.type = static_cast<USBD_PIPE_TYPE>(e->bmAttributes & USB_ENDPOINT_TYPE_MASK);
            const bool periodic = pipe.type == UsbdPipeTypeIsochronous || pipe.type == UsbdPipeTypeInterrupt;
            pipe.bytesPerInterval = periodic && p->speed == LinkSpeed::High ? UsbEndpointBytesPerInterval(e->wMaxPacketSize)
                                                                            : (e->wMaxPacketSize & 0x7FFu);
            if (pipe.type == UsbdPipeTypeInterrupt) {
                const UCHAR b = std::max<UCHAR>(e->bInterval, 1);
                pipe.pollFrames = p->speed == LinkSpeed::High ? (1u << std::min<UCHAR>(b - 1, 15)) : b;
            }
            s.pipes.push_back(pipe);
        }
        s.periodicBytes = PeriodicBytesOf(s);
        return s;
    }

    void fillInfoLocked(Port* p, InterfaceState& s, USBD_INTERFACE_INFORMATION* info) {
        s.handle = nextHandle++;
        info->Class = s.cls;
        info->SubClass = s.subClass;
        info->Protocol = s.protocol;
        info->Reserved = 0;
        info->InterfaceHandle = s.handle;
        info->NumberOfPipes = static_cast<ULONG>(s.pipes.size());
        const ULONGLONG frame = currentFrame(p);
        for (size_t j = 0; j < s.pipes.size(); ++j) {
            auto& pipe = s.pipes[j];
            pipe.handle = nextHandle++;
            pipe.nextAsapFrame = frame;
            pipe.servedUpTo = 0;
            USBD_PIPE_INFORMATION& pi = info->Pipes[j];
            pi.MaximumPacketSize = static_cast<USHORT>(pipe.bytesPerInterval);
            pi.EndpointAddress = pipe.endpointAddress;
            pi.Interval = pipe.interval;
            pi.PipeType = pipe.type;
            pi.PipeHandle = pipe.handle;
            if (pi.MaximumTransferSize == 0) pi.MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
            pipe.maximumTransferSize = pi.MaximumTransferSize;
        }
    }

    void releaseBandwidthLocked(Port* p) {
        for (auto& i : p->interfaces) reservedFor(p) -= std::min(reservedFor(p), i.periodicBytes);
        for (auto& i : p->interfaces) i.periodicBytes = 0;
    }

    // Completes every pending transfer of a pipe (all pipes with `all`) as cancelled.
    void abortPipe(Port* p, USBD_PIPE_HANDLE handle, bool all) {
        abortPipeWith(p, handle, all, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    void abortPipeWith(Port* p, USBD_PIPE_HANDLE handle, bool all, NTSTATUS status, USBD_STATUS usbd) {
        std::vector<Request*> victims;
        {
            std::lock_guard lock(mutex);
            for (Request* r : requests)
                if (r->port == p && (r->kind == Kind::Iso || r->kind == Kind::Bulk) && (all || r->pipe == handle) &&
                    takeLocked(r))
                    victims.push_back(r);
            if (PipeState* pipe = findPipe(p, handle)) pipe->nextAsapFrame = currentFrame(p);
        }
        for (Request* r : victims) finish(r, status, usbd);
    }

    void resetPort(Port* p) {
        abortPipe(p, 0, true);
        p->device->portReset();
        if (p->configurationValue) {
            p->device->setConfiguration(p->configurationValue);
            for (auto& i : p->interfaces)
                if (i.alternate) p->device->setInterface(i.number, i.alternate);
        }
        std::lock_guard lock(mutex);
        for (auto& i : p->interfaces)
            for (auto& pipe : i.pipes) {
                pipe.halted = false;
                pipe.nextAsapFrame = currentFrame(p);
            }
        p->enabled = true;
    }

    void removePort(Port* p) {
        std::vector<Request*> victims;
        {
            std::lock_guard lock(mutex);
            // The port may have been unplugged since the service thread noted the request.
            if (std::none_of(ports.begin(), ports.end(), [&](const auto& q) { return q.get() == p; })) return;
            if (p->removed) return;
            p->removed = true;
            p->enabled = false;
            releaseBandwidthLocked(p);
            for (Request* r : requests)
                if (r->port == p && takeLocked(r)) victims.push_back(r);
        }
        for (Request* r : victims) finish(r, p->removedStatus, USBD_STATUS_DEVICE_GONE);
        // The operating system tells the device's stack that it is gone.
        RemovalListener listener = nullptr;
        PVOID context = nullptr;
        {
            std::lock_guard lock(mutex);
            listener = p->removalListener;
            context = p->removalListenerContext;
        }
        if (listener) listener(context);
    }

    void disablePort(Port* p) {
        {
            std::lock_guard lock(mutex);
            if (p->removed) return;
            p->enabled = false;
        }
        // What was in flight ends as a host controller ends it on a disabled port.
        abortPipeWith(p, 0, true, STATUS_DEVICE_NOT_READY, USBD_STATUS_DEV_NOT_RESPONDING);
    }

    // ---- Submission (caller's thread) -----------------------------------------------------

    NTSTATUS refuse(IRP* irp, URB* urb, NTSTATUS status, USBD_STATUS usbd) {
        CompleteIrp(irp, urb, status, usbd);
        return status;
    }

    NTSTATUS submit(Port* p, IRP* irp, Request* r) {
        bool queued = false, removed = false;
        const LONGLONG due = r->due;  // once queued, the service thread may finish it at any time
        {
            std::lock_guard lock(mutex);
            removed = p->removed;
            if (!removed) queued = enqueueLocked(r);
        }
        if (removed) {
            URB* urb = r->urb;
            delete r;
            return refuse(irp, urb, p->removedStatus, USBD_STATUS_DEVICE_GONE);
        }
        if (!queued) {
            URB* urb = r->urb;
            delete r;
            CompleteIrp(irp, urb, STATUS_CANCELLED, USBD_STATUS_CANCELED);
            return STATUS_PENDING;
        }
        wakeFor(due);
        return STATUS_PENDING;
    }

    NTSTATUS submitUrb(Port* p, IRP* irp, URB* urb) {
        if (!urb || urb->UrbHeader.Length < sizeof(_URB_HEADER))
            return refuse(irp, nullptr, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        if (p->removed) return refuse(irp, urb, p->removedStatus, USBD_STATUS_DEVICE_GONE);
        const USHORT f = urb->UrbHeader.Function;
        const USHORT len = urb->UrbHeader.Length;
        const LONGLONG now = KeQueryInterruptTime();
        auto* r = new Request;
        r->irp = irp;
        r->urb = urb;
        r->port = p;
        r->kind = Kind::Control;
        r->ioctl = IOCTL_INTERNAL_USB_SUBMIT_URB;
        r->due = timeOfFrame(p, frameOf(p, now) + std::max<ULONG>(options.controlLatencyFrames, 1));
        auto bad = [&](USBD_STATUS s) {
            delete r;
            return refuse(irp, urb, NtStatusFor(s), s);
        };
        switch (f) {
        case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: {
            delete r;
            if (len < sizeof(_URB_GET_CURRENT_FRAME_NUMBER))
                return refuse(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
            urb->UrbGetCurrentFrameNumber.FrameNumber = static_cast<ULONG>(frameOf(p, now));
            return refuse(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
        }
        case URB_FUNCTION_ISOCH_TRANSFER: {
            auto& u = urb->UrbIsochronousTransfer;
            if (len < offsetof(_URB_ISOCH_TRANSFER, IsoPacket)) return bad(USBD_STATUS_INVALID_PARAMETER);
            const ULONG n = u.NumberOfPackets;
            if (n == 0 || n > kMaxIsoPackets || len < GET_ISO_URB_SIZE(n)) return bad(USBD_STATUS_INVALID_PARAMETER);
            if (!u.TransferBuffer || u.TransferBufferLength == 0) return bad(USBD_STATUS_INVALID_PARAMETER);
            // Packets lie in the buffer in order, each inside it.
            for (ULONG i = 0; i < n; ++i) {
                const ULONG off = u.IsoPacket[i].Offset;
                if (off >= u.TransferBufferLength || (i && off < u.IsoPacket[i - 1].Offset))
                    return bad(USBD_STATUS_INVALID_PARAMETER);
            }
            r->kind = Kind::Iso;
            r->pipe = u.PipeHandle;
            LONGLONG due = kNever;
            USBD_STATUS verdict = scheduleIso(p, r, now, &due);
            if (verdict == USBD_STATUS_PENDING) {
                wakeFor(due);
                return STATUS_PENDING;
            }
            delete r;
            if (verdict == USBD_STATUS_BAD_START_FRAME) {
                for (ULONG i = 0; i < n; ++i) {
                    u.IsoPacket[i].Length = 0;
                    u.IsoPacket[i].Status = USBD_STATUS_NOT_ACCESSED;
                }
                u.ErrorCount = n;
            }
            if (verdict == USBD_STATUS_CANCELED) {
                CompleteIrp(irp, urb, STATUS_CANCELLED, verdict);
                return STATUS_PENDING;  // the IRP was marked pending when it was queued
            }
            return refuse(irp, urb, verdict == USBD_STATUS_BAD_START_FRAME ? STATUS_UNSUCCESSFUL : NtStatusFor(verdict),
                          verdict);
        }
        case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
            auto& u = urb->UrbBulkOrInterruptTransfer;
            if (len < sizeof(_URB_BULK_OR_INTERRUPT_TRANSFER)) return bad(USBD_STATUS_INVALID_PARAMETER);
            if (u.TransferBufferLength && !u.TransferBuffer) return bad(USBD_STATUS_INVALID_PARAMETER);
            r->kind = Kind::Bulk;
            r->pipe = u.PipeHandle;
            {
                std::lock_guard lock(mutex);
                PipeState* pipe = findPipe(p, u.PipeHandle);
                if (!pipe || (pipe->type != UsbdPipeTypeBulk && pipe->type != UsbdPipeTypeInterrupt)) {
                    delete r;
                    return refuse(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PIPE_HANDLE);
                }
                if (pipe->halted) {
                    delete r;
                    return refuse(irp, urb, STATUS_UNSUCCESSFUL, USBD_STATUS_ENDPOINT_HALTED);
                }
                if (u.TransferBufferLength > pipe->maximumTransferSize) {
                    delete r;
                    return refuse(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
                }
                // The endpoint decides the direction: the port driver sets the flag from it.
                if (USB_ENDPOINT_DIRECTION_IN(pipe->endpointAddress))
                    u.TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
                else
                    u.TransferFlags &= ~USBD_TRANSFER_DIRECTION_IN;
            }
            r->due = timeOfFrame(p, frameOf(p, now) + 1);
            return submit(p, irp, r);
        }
        case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
        case URB_FUNCTION_VENDOR_DEVICE:
        case URB_FUNCTION_VENDOR_INTERFACE:
        case URB_FUNCTION_VENDOR_ENDPOINT:
        case URB_FUNCTION_CLASS_DEVICE:
        case URB_FUNCTION_CONTROL_TRANSFER: {
            auto& v = urb->UrbControlVendorClassRequest;
            if (len < sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) return bad(USBD_STATUS_INVALID_PARAMETER);
            if (v.TransferBufferLength > 0xFFFF || (v.TransferBufferLength && !v.TransferBuffer))
                return bad(USBD_STATUS_INVALID_PARAMETER);
            return submit(p, irp, r);
        }
        case URB_FUNCTION_SELECT_CONFIGURATION:
            if (len < offsetof(_URB_SELECT_CONFIGURATION, Interface)) return bad(USBD_STATUS_INVALID_PARAMETER);
            return submit(p, irp, r);
        case URB_FUNCTION_SELECT_INTERFACE:
            if (len < sizeof(_URB_SELECT_INTERFACE)) return bad(USBD_STATUS_INVALID_PARAMETER);
            return submit(p, irp, r);
        case URB_FUNCTION_ABORT_PIPE:
        case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
            if (len < sizeof(_URB_PIPE_REQUEST)) return bad(USBD_STATUS_INVALID_PARAMETER);
            return submit(p, irp, r);
        default:
            return bad(USBD_STATUS_INVALID_URB_FUNCTION);
        }
    }

    // Picks the transfer's frames and queues it: USBD_STATUS_PENDING when queued, else why not.
    USBD_STATUS scheduleIso(Port* p, Request* r, LONGLONG now, LONGLONG* due) {
        auto& u = r->urb->UrbIsochronousTransfer;
        const ULONG n = u.NumberOfPackets;
        std::lock_guard lock(mutex);
        if (p->removed) return USBD_STATUS_DEVICE_GONE;
        PipeState* pipe = findPipe(p, u.PipeHandle);
        if (!pipe || pipe->type != UsbdPipeTypeIsochronous) return USBD_STATUS_INVALID_PIPE_HANDLE;
        // The transfer's direction must be the endpoint's; only IN endpoints stream here.
        const bool inFlag = (u.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
        if (!USB_ENDPOINT_DIRECTION_IN(pipe->endpointAddress) || !inFlag) return USBD_STATUS_INVALID_PARAMETER;
        const ULONGLONG cur = frameOf(p, now);
        ULONGLONG start;
        if (u.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
            bool queued = false;
            for (Request* q : requests)
                if (q->port == p && q->kind == Kind::Iso && q->pipe == u.PipeHandle) queued = true;
            start = queued ? pipe->nextAsapFrame : std::max(pipe->nextAsapFrame, cur + options.asapLeadFrames);
            u.StartFrame = static_cast<ULONG>(start);
        } else {
            // Widen the 32-bit frame to the counter value nearest the current frame.
            const LONGLONG delta = static_cast<LONG>(u.StartFrame - static_cast<ULONG>(cur));
            const LONGLONG ahead = static_cast<LONGLONG>(kMaxFutureMs) * (p->speed == LinkSpeed::High ? 8 : 1);
            if (delta <= 0 || delta > ahead) return USBD_STATUS_BAD_START_FRAME;
            start = cur + static_cast<ULONGLONG>(delta);
        }
        pipe->nextAsapFrame = start + n;
        r->startFrame = start;
        r->due = timeOfFrame(p, start + n);
        *due = r->due;
        u.ErrorCount = 0;
        return enqueueLocked(r) ? USBD_STATUS_PENDING : USBD_STATUS_CANCELED;
    }

    NTSTATUS submitIdle(Port* p, IRP* irp, const USB_IDLE_CALLBACK_INFO* info) {
        if (!info || !info->IdleCallback) return refuse(irp, nullptr, STATUS_INVALID_PARAMETER, 0);
        auto* r = new Request;
        r->irp = irp;
        r->port = p;
        r->kind = Kind::Idle;
        r->ioctl = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
        r->due = kNever;
        {
            std::lock_guard lock(mutex);
            if (p->removed) {
                delete r;
                return refuse(irp, nullptr, STATUS_DEVICE_NOT_CONNECTED, 0);
            }
            if (p->idleRequest) {
                delete r;
                return refuse(irp, nullptr, STATUS_DEVICE_BUSY, 0);
            }
            if (!enqueueLocked(r)) {
                delete r;
                irp->IoStatus.Status = STATUS_CANCELLED;
                r = nullptr;
            } else {
                p->idleRequest = r;
                p->idleInfo = *info;
            }
        }
        if (!r) {
            CompleteAtDispatch(irp);
            return STATUS_PENDING;
        }
        // The device has a single function, so the bus is ready to suspend it at once. A work
        // item still queued from an earlier request serves this one (it reads the request when
        // it runs); the item is never queued twice.
        int expected = 0;
        if (p->idleWorkQueued.compare_exchange_strong(expected, 1)) {
            ExInitializeWorkItem(&p->idleWork, &Impl::idleWorkRoutine, p);
            ExQueueWorkItem(&p->idleWork, DelayedWorkQueue);
        }
        return STATUS_PENDING;
    }

    static void idleWorkRoutine(PVOID context) {
        auto* p = static_cast<Port*>(context);
        USB_IDLE_CALLBACK_INFO info{};
        bool call = false;
        {
            std::lock_guard lock(p->bus->mutex);
            if (p->idleRequest && !p->removed) {
                info = p->idleInfo;
                call = true;
            }
        }
        if (call) info.IdleCallback(info.IdleContext);
        p->idleWorkQueued--;
    }
};

namespace {

void PortLinkImpl::requestSurpriseRemoval() {
    port_->removalRequested = true;
    port_->bus->wakeFor(0);
}
void PortLinkImpl::requestPortDisable() {
    port_->disableRequested = true;
    port_->bus->wakeFor(0);
}
ULONGLONG PortLinkImpl::currentFrame() const { return port_->bus->currentFrame(port_); }

void BusCancel(DEVICE_OBJECT* pdo, IRP* irp) {
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* port = static_cast<Port*>(pdo->BusContext);
    auto* r = static_cast<Request*>(irp->DriverContext[0]);
    UsbBus::Impl* bus = port->bus;
    {
        std::lock_guard lock(bus->mutex);
        r->taken = true;
        bus->forgetLocked(r);
    }
    URB* urb = r->urb;
    delete r;
    CompleteIrp(irp, urb, STATUS_CANCELLED, USBD_STATUS_CANCELED);
    bus->idle.notify_all();
}

NTSTATUS BusDispatchInternal(DEVICE_OBJECT* pdo, IRP* irp) {
    auto* port = static_cast<Port*>(pdo->BusContext);
    UsbBus::Impl* bus = port->bus;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    switch (code) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        return bus->submitUrb(port, irp, static_cast<URB*>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* out = static_cast<ULONG*>(stack->Parameters.Others.Argument1);
        if (!out) return bus->refuse(irp, nullptr, STATUS_INVALID_PARAMETER, 0);
        ULONG bits = 0;
        {
            std::lock_guard lock(bus->mutex);
            if (!port->removed) bits = USBD_PORT_CONNECTED | (port->enabled ? USBD_PORT_ENABLED : 0);
        }
        *out = bits;
        return bus->refuse(irp, nullptr, STATUS_SUCCESS, 0);
    }
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_ENABLE_PORT:
    case IOCTL_INTERNAL_USB_CYCLE_PORT: {
        auto* r = new Request;
        r->irp = irp;
        r->port = port;
        r->kind = Kind::Control;
        r->ioctl = code == IOCTL_INTERNAL_USB_CYCLE_PORT ? IOCTL_INTERNAL_USB_RESET_PORT : code;
        r->due = bus->timeOfFrame(port, bus->currentFrame(port) + 1);
        return bus->submit(port, irp, r);
    }
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        return bus->submitIdle(port, irp, static_cast<const USB_IDLE_CALLBACK_INFO*>(stack->Parameters.Others.Argument1));
    default:
        return bus->refuse(irp, nullptr, STATUS_NOT_SUPPORTED, 0);
    }
}

NTSTATUS BusDispatchPower(DEVICE_OBJECT* pdo, IRP* irp) {
    auto* port = static_cast<Port*>(pdo->BusContext);
    UsbBus::Impl* bus = port->bus;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    if (stack->MinorFunction != IRP_MN_SET_POWER || stack->Parameters.Power.Type != DevicePowerState)
        return bus->refuse(irp, nullptr, STATUS_SUCCESS, 0);
    auto* r = new Request;
    r->irp = irp;
    r->port = port;
    r->kind = Kind::Control;
    r->ioctl = 0;
    r->due = bus->timeOfFrame(port, bus->currentFrame(port) + 1);
    return bus->submit(port, irp, r);
}

NTSTATUS BusDispatchOther(DEVICE_OBJECT*, IRP* irp) {
    // A bus device answers requests it does not know with the status already in the IRP.
    const NTSTATUS status = irp->IoStatus.Status;
    CompleteAtDispatch(irp);
    return status;
}

}  // namespace

// ---- UsbBus ---------------------------------------------------------------------------------

UsbBus::UsbBus(BusOptions options) : impl_(std::make_unique<Impl>()) {
    std::call_once(g_busDriverOnce, [] {
        IoInitializeDriverObject(&g_busDriver, "usbbus");
        g_busDriver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusDispatchInternal;
        g_busDriver.MajorFunction[IRP_MJ_POWER] = BusDispatchPower;
        g_busDriver.MajorFunction[IRP_MJ_PNP] = BusDispatchOther;
        g_busDriver.MajorFunction[IRP_MJ_SYSTEM_CONTROL] = BusDispatchOther;
    });
    impl_->options = options;
    impl_->t0 = KeQueryInterruptTime();
    KeInitializeEvent(&impl_->wake, SynchronizationEvent, FALSE);
    impl_->service = std::thread([this] { impl_->serviceLoop(); });
}

UsbBus::~UsbBus() {
    std::vector<DEVICE_OBJECT*> pdos;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& p : impl_->ports) pdos.push_back(p->pdo);
    }
    for (auto* pdo : pdos) unplug(pdo);
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    KeSetEvent(&impl_->wake, 0, FALSE);
    impl_->service.join();
}

DEVICE_OBJECT* UsbBus::plugIn(UsbFunction& device) {
    DEVICE_OBJECT* pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(&g_busDriver, 0, &pdo))) return nullptr;
    auto port = std::make_unique<Port>();
    port->bus = impl_.get();
    port->pdo = pdo;
    port->device = &device;
    port->speed = device.linkSpeed();
    port->frameDuration = FrameDuration100ns(port->speed);
    port->link = std::make_unique<PortLinkImpl>(port.get());
    pdo->BusContext = port.get();
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        std::lock_guard lock(impl_->mutex);
        port->deviceHandle = impl_->nextHandle++;
        impl_->ports.push_back(std::move(port));
    }
    device.attached(static_cast<Port*>(pdo->BusContext)->link.get());
    return pdo;
}

void UsbBus::surpriseRemove(DEVICE_OBJECT* pdo, NTSTATUS answer) {
    Port* p = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& q : impl_->ports)
            if (q->pdo == pdo) {
                p = q.get();
                if (!p->removed) p->removedStatus = answer;
            }
    }
    if (p) impl_->removePort(p);
}

void UsbBus::setRemovedStatus(DEVICE_OBJECT* pdo, NTSTATUS answer) {
    std::lock_guard lock(impl_->mutex);
    for (auto& q : impl_->ports)
        if (q->pdo == pdo) q->removedStatus = answer;
}

void UsbBus::disablePort(DEVICE_OBJECT* pdo) {
    Port* p = nullptr;
    {
        std::lock_guard lock(impl_->mutex);
        for (auto& q : impl_->ports)
            if (q->pdo == pdo) p = q.get();
    }
    if (p) impl_->disablePort(p);
}

void SetRemovalListener(DEVICE_OBJECT* pdo, RemovalListener listener, PVOID context) {
    if (!pdo || !pdo->BusContext) return;
    auto* port = static_cast<Port*>(pdo->BusContext);
    std::lock_guard lock(port->bus->mutex);
    port->removalListener = listener;
    port->removalListenerContext = context;
}

void UsbBus::unplug(DEVICE_OBJECT* pdo) {
    surpriseRemove(pdo);
    std::unique_ptr<Port> victim;
    {
        std::unique_lock lock(impl_->mutex);
        auto it = std::find_if(impl_->ports.begin(), impl_->ports.end(), [&](auto& q) { return q->pdo == pdo; });
        if (it == impl_->ports.end()) return;
        Port* p = it->get();
        // Requests whose cancel routine is running finish on their own; wait for them.
        impl_->idle.wait_for(lock, std::chrono::seconds(5), [&] { return p->pending == 0; });
        while (p->idleWorkQueued.load() != 0) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
        victim = std::move(*it);
        impl_->ports.erase(it);
    }
    pdo->BusContext = nullptr;
    IoDeleteDevice(pdo);
}

ULONGLONG UsbBus::currentFrame(DEVICE_OBJECT* pdo) const {
    if (!pdo || !pdo->BusContext) return 0;
    return impl_->currentFrame(static_cast<Port*>(pdo->BusContext));
}

ULONG UsbBus::reservedHighSpeedBytes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->reservedHigh;
}
ULONG UsbBus::reservedFullSpeedBytes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->reservedFull;
}
BusStatistics UsbBus::statistics() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stats;
}
UsbFunction* UsbBus::deviceOf(DEVICE_OBJECT* pdo) const {
    if (!pdo || !pdo->BusContext) return nullptr;
    return static_cast<Port*>(pdo->BusContext)->device;
}
size_t UsbBus::pendingRequests(DEVICE_OBJECT* pdo) const {
    if (!pdo || !pdo->BusContext) return 0;
    std::lock_guard lock(impl_->mutex);
    return static_cast<Port*>(pdo->BusContext)->pending;
}

}  // namespace platform::usb
