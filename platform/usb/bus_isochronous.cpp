// Isochronous transfers on the emulated bus: their frames picked at submission, their packets asked
// of the device once their last (micro)frame has passed.
#include "platform/usb/bus_impl.h"

#include <cstring>

namespace platform::usb {

namespace {

constexpr ULONG kMaxIsoPackets = 1024;
constexpr ULONG kMaxFutureMs = 1024;  // a start frame further ahead than this is refused

}  // namespace

NTSTATUS UsbBus::Impl::submitIso(Port* p, IRP* irp, URB* urb, Request* r, LONGLONG now) {
    const USHORT len = urb->UrbHeader.Length;
    auto bad = [&](USBD_STATUS s) { return refuseRequest(r, s); };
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

USBD_STATUS UsbBus::Impl::scheduleIso(Port* p, Request* r, LONGLONG now, LONGLONG* due) {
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

void UsbBus::Impl::processIso(Request* r) {
    Port* p = r->port;
    auto& u = r->urb->UrbIsochronousTransfer;
    const ULONG n = u.NumberOfPackets;
    UCHAR endpoint = 0;
    ULONG bytesPer = 0;
    ULONGLONG servedUpTo = 0;
    bool gone = false;
    {
        std::lock_guard lock(mutex);
        PipeState* pipe = findPipe(p, r->pipe);
        gone = !pipe;
        if (pipe) {
            endpoint = pipe->endpointAddress;
            bytesPer = pipe->bytesPerInterval;
            servedUpTo = pipe->servedUpTo;
            pipe->servedUpTo = std::max(pipe->servedUpTo, r->startFrame + n);
        }
    }
    if (gone) {
        // The pipe went away with a new selection while the transfer waited.
        finish(r, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        return;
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

}  // namespace platform::usb
