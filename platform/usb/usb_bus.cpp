// The emulated bus: its request queue and service thread, submission, and the dispatch routines.
#include "platform/usb/bus_impl.h"

#include <cstring>

#include "platform/clock.h"
#include "platform/irql.h"
#include "platform/thread.h"

namespace platform::usb {

// Builds the one shared driver object on the first call, with std::call_once guarding against
// concurrent first calls; every later call returns the same static. PnP and system-control IRPs
// both go to BusDispatchOther.
DRIVER_OBJECT* BusDriver() {
    static DRIVER_OBJECT driver{};
    static std::once_flag once;
    std::call_once(once, [] {
        IoInitializeDriverObject(&driver, "usbbus");
        driver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusDispatchInternal;
        driver.MajorFunction[IRP_MJ_POWER] = BusDispatchPower;
        driver.MajorFunction[IRP_MJ_PNP] = BusDispatchOther;
        driver.MajorFunction[IRP_MJ_SYSTEM_CONTROL] = BusDispatchOther;
    });
    return &driver;
}

// Every success code maps to STATUS_SUCCESS. Both bandwidth and resource shortages become
// STATUS_INSUFFICIENT_RESOURCES, and any unlisted error becomes STATUS_UNSUCCESSFUL.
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
    // IRQL is raised only around the IoCompleteRequest call. After this returns, the IRP belongs
    // to its owner again and must not be touched.
    RunAtIrql(DISPATCH_LEVEL, [&] { IoCompleteRequest(irp, IO_NO_INCREMENT); });
}

// Information is always reset to 0. The URB status is written only when a URB exists, so non-URB
// IOCTLs and a null URB pass nullptr.
void CompleteIrp(IRP* irp, URB* urb, NTSTATUS status, USBD_STATUS usbd) {
    if (urb) urb->UrbHeader.Status = usbd;
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    CompleteAtDispatch(irp);
}

// Searches every interface's pipes linearly, and a null handle never matches. The result points
// into the port's pipe vectors.
PipeState* UsbBus::Impl::findPipe(Port* p, USBD_PIPE_HANDLE h) {
    if (!h) return nullptr;
    for (auto& i : p->interfaces)
        for (auto& pipe : i.pipes)
            if (pipe.handle == h) return &pipe;
    return nullptr;
}

// Lowers plannedWake to due and signals only when due is earlier than what the service thread
// already plans. Example: planned 500, due 300 stores 300 and sets wake, while due 700 never
// enters the loop. A failed compare_exchange_weak reloads planned, so the test reruns against the
// newer value.
void UsbBus::Impl::wakeFor(LONGLONG due) {
    LONGLONG planned = plannedWake.load();
    while (due < planned) {
        if (plannedWake.compare_exchange_weak(planned, due)) {
            KeSetEvent(&wake, 0, FALSE);
            return;
        }
    }
}

// Caller holds mutex. seq breaks ties between equal due times, and DriverContext[0] is how
// BusCancel finds the request. If the IRP was already cancelled and the cancel routine can still
// be taken back, false tells the caller to complete it as cancelled. If it cannot be taken back,
// BusCancel is already running and waits on this mutex, then removes the queued request.
bool UsbBus::Impl::enqueueLocked(Request* r) {
    r->seq = nextSeq++;
    r->irp->DriverContext[0] = r;
    IoMarkIrpPending(r->irp);
    IoSetCancelRoutine(r->irp, BusCancel);
    if (IoIrpCancelled(r->irp) && IoSetCancelRoutine(r->irp, nullptr)) return false;
    requests.push_back(r);
    r->port->pending++;
    return true;
}

// Claims a request for the service thread. It fails if the request is already claimed, or if the
// cancel routine is gone because BusCancel owns completion. Claimed requests stay in requests and
// are skipped by later passes.
bool UsbBus::Impl::takeLocked(Request* r) {
    if (r->taken) return false;
    if (!IoSetCancelRoutine(r->irp, nullptr)) return false;
    r->taken = true;
    return true;
}

// Removes the request and decrements pending only if it is still listed, so a second call is
// harmless. A matching idleRequest is cleared as well.
void UsbBus::Impl::forgetLocked(Request* r) {
    auto it = std::find(requests.begin(), requests.end(), r);
    if (it != requests.end()) {
        requests.erase(it);
        r->port->pending--;
    }
    if (r->port->idleRequest == r) r->port->idleRequest = nullptr;
}

// Puts a claimed request back with a new due time, using the same cancel-rearm check as
// enqueueLocked. If a cancel arrived while it was claimed, the request completes here as cancelled
// instead.
void UsbBus::Impl::requeueOrCancel(Request* r, LONGLONG due) {
    {
        std::lock_guard lock(mutex);
        r->due = due;
        r->taken = false;
        IoSetCancelRoutine(r->irp, BusCancel);
        if (!IoIrpCancelled(r->irp) || !IoSetCancelRoutine(r->irp, nullptr)) return;
        r->taken = true;
        forgetLocked(r);
    }
    complete(r, STATUS_CANCELLED, USBD_STATUS_CANCELED);
}

// irp and urb are copied out before the delete. Each caller shown runs this outside the mutex,
// after the request has left the queue. notify_all wakes anyone waiting on idle.
void UsbBus::Impl::complete(Request* r, NTSTATUS status, USBD_STATUS usbd) {
    IRP* irp = r->irp;
    URB* urb = r->urb;
    delete r;
    CompleteIrp(irp, urb, status, usbd);
    idle.notify_all();
}

void UsbBus::Impl::finish(Request* r, NTSTATUS status, USBD_STATUS usbd) {
    {
        std::lock_guard lock(mutex);
        forgetLocked(r);
    }
    complete(r, status, usbd);
}

// ---- Service thread ----

void UsbBus::Impl::serviceLoop() {
    // Reused across passes so its storage is kept.
    std::vector<Request*> due;
    for (;;) {
        LONGLONG nextWake = kNever;
        due.clear();
        std::vector<Port*> removals;
        std::vector<Port*> disables;
        {
            std::lock_guard lock(mutex);
            // Checked under the lock on each pass; the destructor sets it and then signals wake.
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
                // exchange(false) consumes each flag once, and ports already removed are ignored.
                if (p->removalRequested.exchange(false) && !p->removed) removals.push_back(p.get());
                if (p->disableRequested.exchange(false) && !p->removed) disables.push_back(p.get());
            }
            // Orders the batch by due time, then by submission order. Example: two requests due
            // 100 with seq 7 and 4 run seq 4 first.
            std::sort(due.begin(), due.end(), [](const Request* a, const Request* b) {
                return a->due != b->due ? a->due < b->due : a->seq < b->seq;
            });
            // While work is due, storing now means wakeFor signals only for requests due before
            // now, since another pass follows immediately.
            plannedWake.store(due.empty() ? nextWake : KeQueryInterruptTime());
        }
        // Port disables and removals run outside the lock, disables first.
        for (Port* p : disables) disablePort(p);
        for (Port* p : removals) removePort(p);
        if (!due.empty()) {
            for (Request* r : due) process(r);
            // Loops again without waiting, so requests that became due during processing are
            // picked up at once.
            continue;
        }
        if (nextWake == kNever) {
            // No timed work is pending, so the thread sleeps until wakeFor or the destructor sets
            // the event.
            KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, nullptr);
        } else {
            const LONGLONG now = KeQueryInterruptTime();
            if (nextWake > now) {
                // A negative timeout is relative, in 100 ns units like interrupt time. Example:
                // nextWake 2,000,000 and now 1,990,000 wait 10,000 units, which is 1 ms. The
                // auto-reset event makes a signal set during a busy pass end this wait
                // immediately.
                LARGE_INTEGER timeout{-(nextWake - now)};
                KeWaitForSingleObject(&wake, Executive, KernelMode, FALSE, &timeout);
            }
        }
    }
}

void UsbBus::Impl::process(Request* r) {
    Port* p = r->port;
    // A port removed after queueing fails its requests with the port's removal status.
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

// ---- Submission (caller's thread) ----

NTSTATUS UsbBus::Impl::refuse(IRP* irp, URB* urb, NTSTATUS status, USBD_STATUS usbd) {
    // Completes the IRP synchronously and returns the same status. It is also used for immediate
    // successes.
    CompleteIrp(irp, urb, status, usbd);
    return status;
}

// Only for requests that were never queued: the request is freed and the NT status is derived from
// usbd.
NTSTATUS UsbBus::Impl::refuseRequest(Request* r, USBD_STATUS usbd) {
    IRP* irp = r->irp;
    URB* urb = r->urb;
    delete r;
    return refuse(irp, urb, NtStatusFor(usbd), usbd);
}

// The removed check and the enqueue share one lock, so a removal cannot slip between them. Once
// enqueueLocked has marked the IRP pending, STATUS_PENDING is returned even when it completes here
// as cancelled.
NTSTATUS UsbBus::Impl::submit(Port* p, IRP* irp, Request* r) {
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
        complete(r, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        return STATUS_PENDING;
    }
    wakeFor(due);
    return STATUS_PENDING;
}

NTSTATUS UsbBus::Impl::submitUrb(Port* p, IRP* irp, URB* urb) {
    // The header length is checked before Function is read. A null URB is completed without
    // writing a URB status.
    if (!urb || urb->UrbHeader.Length < sizeof(_URB_HEADER))
        return refuse(irp, nullptr, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
    // An early rejection only; submit repeats the check under the lock.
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
    // Due at the start of a frame at least one frame ahead, and a latency of 0 is treated as 1.
    // Example: now in frame 40 with latency 3 gives the time of frame 43.
    r->due = timeOfFrame(p, frameOf(p, now) + std::max<ULONG>(options.controlLatencyFrames, 1));
    auto bad = [&](USBD_STATUS s) { return refuseRequest(r, s); };
    switch (f) {
    case URB_FUNCTION_GET_CURRENT_FRAME_NUMBER: {
        // Answered synchronously, so the prepared request is freed first.
        delete r;
        if (len < sizeof(_URB_GET_CURRENT_FRAME_NUMBER))
            return refuse(irp, urb, STATUS_INVALID_PARAMETER, USBD_STATUS_INVALID_PARAMETER);
        // The frame count is truncated to 32 bits.
        urb->UrbGetCurrentFrameNumber.FrameNumber = static_cast<ULONG>(frameOf(p, now));
        return refuse(irp, urb, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
    }
    // submitIso and submitBulk take over r.
    case URB_FUNCTION_ISOCH_TRANSFER: return submitIso(p, irp, urb, r, now);
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: return submitBulk(p, irp, urb, r, now);
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE:
    case URB_FUNCTION_VENDOR_DEVICE:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_CLASS_DEVICE:
    case URB_FUNCTION_CONTROL_TRANSFER: {
        auto& v = urb->UrbControlVendorClassRequest;
        if (len < sizeof(_URB_CONTROL_VENDOR_OR_CLASS_REQUEST)) return bad(USBD_STATUS_INVALID_PARAMETER);
        // Lengths above 0xFFFF are rejected, and a nonzero length needs a buffer.
        if (v.TransferBufferLength > 0xFFFF || (v.TransferBufferLength && !v.TransferBuffer))
            return bad(USBD_STATUS_INVALID_PARAMETER);
        return submit(p, irp, r);
    }
    case URB_FUNCTION_SELECT_CONFIGURATION:
        // Only the part before the Interface array is required, so a URB without interface entries
        // passes.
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

void BusCancel(DEVICE_OBJECT* pdo, IRP* irp) {
    // The cancel spin lock is released first. This routine runs only while the cancel routine was
    // still armed, so the service thread has not claimed the request.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* port = static_cast<Port*>(pdo->BusContext);
    auto* r = static_cast<Request*>(irp->DriverContext[0]);
    UsbBus::Impl* bus = port->bus;
    {
        std::lock_guard lock(bus->mutex);
        // Marks the request claimed so no pass can take it after the lock is released.
        r->taken = true;
        bus->forgetLocked(r);
    }
    bus->complete(r, STATUS_CANCELLED, USBD_STATUS_CANCELED);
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
        // Port status needs an output pointer and completes synchronously.
        if (!out) return bus->refuse(irp, nullptr, STATUS_INVALID_PARAMETER, 0);
        ULONG bits = 0;
        {
            std::lock_guard lock(bus->mutex);
            // A removed port reports no bits at all.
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
        // A cycle is queued as a reset, due on the next frame.
        r->ioctl = code == IOCTL_INTERNAL_USB_CYCLE_PORT ? IOCTL_INTERNAL_USB_RESET_PORT : code;
        r->due = bus->timeOfFrame(port, bus->currentFrame(port) + 1);
        return bus->submit(port, irp, r);
    }
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
        return bus->submitIdle(port, irp, static_cast<const USB_IDLE_CALLBACK_INFO*>(stack->Parameters.Others.Argument1));
    default:
        // Unknown IOCTLs complete with STATUS_NOT_SUPPORTED.
        return bus->refuse(irp, nullptr, STATUS_NOT_SUPPORTED, 0);
    }
}

NTSTATUS BusDispatchPower(DEVICE_OBJECT* pdo, IRP* irp) {
    auto* port = static_cast<Port*>(pdo->BusContext);
    UsbBus::Impl* bus = port->bus;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(irp);
    // Only device set-power requests are queued; all other power IRPs succeed immediately.
    if (stack->MinorFunction != IRP_MN_SET_POWER || stack->Parameters.Power.Type != DevicePowerState)
        return bus->refuse(irp, nullptr, STATUS_SUCCESS, 0);
    auto* r = new Request;
    r->irp = irp;
    r->port = port;
    r->kind = Kind::Control;
    // An ioctl of 0 sets this apart from port IOCTLs and URBs queued with the same kind.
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

// ---- UsbBus ---------------------------------------------------------------------------------

UsbBus::UsbBus(BusOptions options) : impl_(std::make_unique<Impl>()) {
    // Ensures the shared driver object exists before any port uses it.
    BusDriver();
    impl_->options = options;
    impl_->t0 = KeQueryInterruptTime();
    KeInitializeEvent(&impl_->wake, SynchronizationEvent, FALSE);
    // The thread starts last because serviceLoop reads options, t0 and wake straight away.
    impl_->service = std::thread([this] { impl_->serviceLoop(); });
}

UsbBus::~UsbBus() {
    // The PDOs are copied under the lock, and unplug is then called without the mutex held. Ports
    // are unplugged before stopping, and only then is the thread woken and joined.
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

ULONGLONG UsbBus::currentFrame(DEVICE_OBJECT* pdo) const {
    // A null PDO or BusContext yields 0 instead of failing.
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
    // Reads the port without taking the mutex.
    return static_cast<Port*>(pdo->BusContext)->device;
}
size_t UsbBus::pendingRequests(DEVICE_OBJECT* pdo) const {
    if (!pdo || !pdo->BusContext) return 0;
    std::lock_guard lock(impl_->mutex);
    return static_cast<Port*>(pdo->BusContext)->pending;
}

}  // namespace platform::usb
