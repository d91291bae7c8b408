// Control transfers on the emulated bus: descriptors, vendor and class requests, selections and
// pipe requests, answered by the device one (micro)frame after submission.
#include "platform/usb/bus_impl.h"

#include <cstring>

namespace platform::usb {

// Port ioctls are handled first, then power requests without a URB, then the enabled check, then
// each URB function. The device answers at once; a PENDING answer parks the request instead of
// finishing it.
void UsbBus::Impl::processControl(Request* r) {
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
        // Length is clamped to the caller's buffer and is 0 on failure.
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
            // bmRequestType: 0x80 for IN, 0x20 class or 0x40 vendor, recipient 1 interface or 2
            // endpoint, 0 device. Vendor interface IN gives 0x80|0x40|1 = 0xC1.
            const UCHAR type = f == URB_FUNCTION_CLASS_DEVICE ? 0x20 : 0x40;
            const UCHAR recipient = f == URB_FUNCTION_VENDOR_INTERFACE ? 1 : f == URB_FUNCTION_VENDOR_ENDPOINT ? 2 : 0;
            setup.bmRequestType = static_cast<UCHAR>(
                ((v.TransferFlags & USBD_TRANSFER_DIRECTION_IN) ? 0x80 : 0) | type | recipient);
            setup.bRequest = v.Request;
            setup.wValue = v.Value;
            setup.wIndex = v.Index;
        }
        // Set from the buffer length, also overriding the caller's own setup packet in the
        // CONTROL_TRANSFER case.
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
    // The host-side halt flag is cleared first, then the device's endpoint; an unknown handle
    // fails without touching the device.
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

// Due time kNever keeps the request parked until it is cancelled.
void UsbBus::Impl::hang(Request* r) {
    requeueOrCancel(r, kNever);
}

}  // namespace platform::usb
