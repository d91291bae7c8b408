// Bulk and interrupt transfers on the emulated bus: polled every interval until the device answers.
#include "platform/usb/bus_impl.h"

namespace platform::usb {

// Checks URB size and buffer, then under the mutex that the pipe exists, is bulk or interrupt, is
// not halted and the length fits maximumTransferSize. The first poll is due at the next frame
// after now, never in the current one.
NTSTATUS UsbBus::Impl::submitBulk(Port* p, IRP* irp, URB* urb, Request* r, LONGLONG now) {
    const USHORT len = urb->UrbHeader.Length;
    auto bad = [&](USBD_STATUS s) { return refuseRequest(r, s); };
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

// The pipe is looked up again on every poll because an abort or new selection may have replaced it
// while the request waited. The device is called outside the mutex, and transferred accumulates
// across polls.
void UsbBus::Impl::processBulk(Request* r) {
    Port* p = r->port;
    auto& u = r->urb->UrbBulkOrInterruptTransfer;
    UCHAR endpoint = 0;
    ULONG pollFrames = 1;
    bool gone = false, halted = false;
    {
        std::lock_guard lock(mutex);
        PipeState* pipe = findPipe(p, r->pipe);
        gone = !pipe;
        halted = pipe && pipe->halted;
        if (pipe) {
            endpoint = pipe->endpointAddress;
            pollFrames = pipe->pollFrames;
        }
    }
    if (gone || halted) {
        // The pipe went away with a new selection, or stalled, while the transfer waited.
        finish(r, halted ? STATUS_UNSUCCESSFUL : STATUS_CANCELLED,
               halted ? USBD_STATUS_ENDPOINT_HALTED : USBD_STATUS_CANCELED);
        return;
    }
    const ULONGLONG frame = currentFrame(p);
    auto* buffer = static_cast<UCHAR*>(u.TransferBuffer);
    const ULONG want = u.TransferBufferLength;
    BulkResult res{USBD_STATUS_DEV_NOT_RESPONDING, 0, false};
    // A disabled port answers as a device that does not respond.
    if (p->enabled)
        res = p->device->bulkOrInterrupt(endpoint, frame,
                                         std::span<UCHAR>(buffer + r->transferred, want - r->transferred));
    if (!USBD_SUCCESS(res.status)) {
        {
            std::lock_guard lock(mutex);
            // Only a stall halts the pipe; other errors leave it usable. The reported length is
            // what moved before the error.
            if (PipeState* pipe = findPipe(p, r->pipe); pipe && res.status == USBD_STATUS_STALL_PID)
                pipe->halted = true;
        }
        u.TransferBufferLength = r->transferred;
        finish(r, NtStatusFor(res.status), res.status);
        return;
    }
    if (!res.nak) {
        // Clamped so a device reporting more than asked cannot overrun the count.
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
    // A NAK or an unfinished OUT polls again pollFrames later: frame 100 with pollFrames 8 retries
    // at frame 108.
    requeueOrCancel(r, timeOfFrame(p, frame + pollFrames));
}

}  // namespace platform::usb
