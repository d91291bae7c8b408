// Ports of the emulated bus: plugging in and out, surprise removal, disable and reset, aborts,
// power and the idle notification.
#include "platform/usb/bus_impl.h"

#include <chrono>

#include "platform/power.h"

namespace platform::usb {

// Only raises the flag and wakes the service thread at once (due 0); the removal itself happens
// later on that thread, which is why removePort checks that the port still exists.
void PortLinkImpl::requestSurpriseRemoval() {
    port_->removalRequested = true;
    port_->bus->wakeFor(0);
}
void PortLinkImpl::requestPortDisable() {
    port_->disableRequested = true;
    port_->bus->wakeFor(0);
}
// Counted from the bus's start time in this port's frame duration: 8000 a second on a high-speed
// link, 1000 on full speed.
ULONGLONG PortLinkImpl::currentFrame() const { return port_->bus->currentFrame(port_); }

void UsbBus::Impl::abortPipe(Port* p, USBD_PIPE_HANDLE handle, bool all) {
    abortPipeWith(p, handle, all, STATUS_CANCELLED, USBD_STATUS_CANCELED);
}

// Only isochronous and bulk requests are collected here; control and idle requests stay queued. A
// request whose cancel routine is already running fails takeLocked and is left for that routine to
// complete. The taken requests are finished after the mutex is released.
void UsbBus::Impl::abortPipeWith(Port* p, USBD_PIPE_HANDLE handle, bool all, NTSTATUS status, USBD_STATUS usbd) {
    std::vector<Request*> victims;
    {
        std::lock_guard lock(mutex);
        for (Request* r : requests)
            if (r->port == p && (r->kind == Kind::Iso || r->kind == Kind::Bulk) && (all || r->pipe == handle) &&
                takeLocked(r))
                victims.push_back(r);
        // Without this, the next ASAP transfer would start after the frames of the transfers just
        // aborted, which may lie far ahead.
        if (PipeState* pipe = findPipe(p, handle)) pipe->nextAsapFrame = currentFrame(p);
    }
    for (Request* r : victims) finish(r, status, usbd);
}

void UsbBus::Impl::resetPort(Port* p) {
    // Pending transfers end as cancelled before the device is reset, so none of them is served
    // across the reset.
    abortPipe(p, 0, true);
    p->device->portReset();
    if (p->configurationValue) {
        p->device->setConfiguration(p->configurationValue);
        // Only nonzero alternate settings are sent again; the kept pipe records and handles are
        // reused unchanged.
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

void UsbBus::Impl::removePort(Port* p) {
    std::vector<Request*> victims;
    NTSTATUS status;
    RemovalListener listener = nullptr;
    PVOID context = nullptr;
    {
        // Both early returns make a second removal, or one for a port already unplugged, do
        // nothing.
        std::lock_guard lock(mutex);
        // The port may have been unplugged since the service thread noted the request.
        if (std::none_of(ports.begin(), ports.end(), [&](const auto& q) { return q.get() == p; })) return;
        if (p->removed) return;
        p->removed = true;
        p->enabled = false;
        releaseBandwidthLocked(p);
        // Every queued request of the port is taken, whatever its kind, including a pending idle
        // request.
        for (Request* r : requests)
            if (r->port == p && takeLocked(r)) victims.push_back(r);
        // Read now: once the lock is let go, an unplug may free the port.
        status = p->removedStatus;
        listener = p->removalListener;
        context = p->removalListenerContext;
    }
    for (Request* r : victims) finish(r, status, USBD_STATUS_DEVICE_GONE);
    // The operating system tells the device's stack that it is gone.
    if (listener) listener(context);
}

void UsbBus::Impl::disablePort(Port* p) {
    {
        std::lock_guard lock(mutex);
        if (p->removed) return;
        p->enabled = false;
    }
    // What was in flight ends as a host controller ends it on a disabled port.
    abortPipeWith(p, 0, true, STATUS_DEVICE_NOT_READY, USBD_STATUS_DEV_NOT_RESPONDING);
}

void UsbBus::Impl::processPower(Request* r) {
    Port* p = r->port;
    IO_STACK_LOCATION* stack = IoGetCurrentIrpStackLocation(r->irp);
    if (stack->MinorFunction == IRP_MN_SET_POWER && stack->Parameters.Power.Type == DevicePowerState) {
        const DEVICE_POWER_STATE state = stack->Parameters.Power.State.DeviceState;
        const bool suspend = state != PowerDeviceD0;
        const bool wasSuspended = p->suspendedByPower;
        p->power = state;
        // The device is told only when the state crosses between D0 and a low-power state: going
        // from D2 to D3 updates power without a second suspend call.
        if (suspend != wasSuspended) {
            p->suspendedByPower = suspend;
            p->device->suspend(suspend);
        }
        PoSetPowerState(p->pdo, DevicePowerState, stack->Parameters.Power.State);
        // A pending idle request ends with success only on the return to D0 from suspension, as
        // its contract in usb.h says.
        if (wasSuspended && !suspend) completeIdle(p, STATUS_SUCCESS);
    }
    // Every power request, including ones not handled above, completes with success.
    finish(r, STATUS_SUCCESS, USBD_STATUS_SUCCESS);
}

void UsbBus::Impl::completeIdle(Port* p, NTSTATUS status) {
    Request* idleReq = nullptr;
    {
        std::lock_guard lock(mutex);
        // takeLocked fails when the idle request's cancel routine is already running; that routine
        // then completes it.
        if (p->idleRequest && takeLocked(p->idleRequest)) idleReq = p->idleRequest;
    }
    if (idleReq) finish(idleReq, status, USBD_STATUS_SUCCESS);
}

NTSTATUS UsbBus::Impl::submitIdle(Port* p, IRP* irp, const USB_IDLE_CALLBACK_INFO* info) {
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
        // When enqueueLocked reports the IRP already cancelled, the request is dropped and the IRP
        // is completed as cancelled, still returning STATUS_PENDING because queuing marked it
        // pending.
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
    // The counter goes from 0 to 1 here and back to 0 when the routine ends, so at most one work
    // item per port exists and unplug can wait for it.
    if (p->idleWorkQueued.compare_exchange_strong(expected, 1)) {
        ExInitializeWorkItem(&p->idleWork, &Impl::idleWorkRoutine, p);
        ExQueueWorkItem(&p->idleWork, DelayedWorkQueue);
    }
    return STATUS_PENDING;
}

void UsbBus::Impl::idleWorkRoutine(PVOID context) {
    auto* p = static_cast<Port*>(context);
    USB_IDLE_CALLBACK_INFO info{};
    bool call = false;
    {
        std::lock_guard lock(p->bus->mutex);
        // Copied under the mutex, but the callback runs without it, so the driver may submit
        // requests from inside the callback.
        if (p->idleRequest && !p->removed) {
            info = p->idleInfo;
            call = true;
        }
    }
    if (call) info.IdleCallback(info.IdleContext);
    p->idleWorkQueued--;
}

DEVICE_OBJECT* UsbBus::plugIn(UsbFunction& device) {
    DEVICE_OBJECT* pdo = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(BusDriver(), 0, &pdo))) return nullptr;
    auto port = std::make_unique<Port>();
    port->bus = impl_.get();
    port->pdo = pdo;
    port->device = &device;
    port->speed = device.linkSpeed();
    port->frameDuration = FrameDuration100ns(port->speed);
    port->link = std::make_unique<PortLinkImpl>(port.get());
    // BusContext is how the dispatch routines and SetRemovalListener get from the device object to
    // its port.
    pdo->BusContext = port.get();
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        std::lock_guard lock(impl_->mutex);
        port->deviceHandle = impl_->nextHandle++;
        impl_->ports.push_back(std::move(port));
    }
    // The unique_ptr was moved into the list, so the port is reached through BusContext.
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
                // Only the first removal's status sticks; setRemovedStatus can still change it
                // afterwards.
                if (!p->removed) p->removedStatus = answer;
            }
    }
    // Called after the lock is released because removePort takes the mutex itself.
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
    // A device object whose port was unplugged has a null BusContext, so the call does nothing.
    if (!pdo || !pdo->BusContext) return;
    auto* port = static_cast<Port*>(pdo->BusContext);
    std::lock_guard lock(port->bus->mutex);
    port->removalListener = listener;
    port->removalListenerContext = context;
}

void UsbBus::unplug(DEVICE_OBJECT* pdo) {
    // Removal first completes every request it can take; what remains is held by running cancel
    // routines.
    surpriseRemove(pdo);
    std::unique_ptr<Port> victim;
    {
        std::unique_lock lock(impl_->mutex);
        auto it = std::find_if(impl_->ports.begin(), impl_->ports.end(), [&](auto& q) { return q->pdo == pdo; });
        if (it == impl_->ports.end()) return;
        Port* p = it->get();
        // Requests whose cancel routine is running finish on their own; wait for them.
        impl_->idle.wait_for(lock, std::chrono::seconds(5), [&] { return p->pending == 0; });
        // A queued idle work item still holds the Port pointer, so the port is not freed until it
        // has run; the mutex is released between checks so the routine can take it.
        while (p->idleWorkQueued.load() != 0) {
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            lock.lock();
        }
        // The port is destroyed when victim leaves scope, after the device object is deleted.
        victim = std::move(*it);
        impl_->ports.erase(it);
    }
    pdo->BusContext = nullptr;
    IoDeleteDevice(pdo);
}

}  // namespace platform::usb
