// Configuration and interface selection on the emulated bus, within the periodic bandwidth budget
// of the port's speed.
#include "platform/usb/bus_impl.h"

namespace platform::usb {

namespace {

// Only isochronous and interrupt pipes count toward the periodic budget. Example: isochronous
// 1024, interrupt 64, bulk 512 gives 1088.
ULONG PeriodicBytesOf(const InterfaceState& s) {
    ULONG sum = 0;
    for (const auto& p : s.pipes)
        if (p.type == UsbdPipeTypeIsochronous || p.type == UsbdPipeTypeInterrupt) sum += p.bytesPerInterval;
    return sum;
}

}  // namespace

// Walks descriptors by their own length bytes, stopping at a length under 2 or one running past
// the end. Endpoints are collected only after the matching interface descriptor and until the next
// interface descriptor of any number or alternate. Endpoints are appended to out, so callers pass
// an empty ParsedInterface; false means not found or a periodic endpoint with multiplier 3.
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
    // Extra endpoint descriptors beyond bNumEndpoints are dropped; fewer are kept as found.
    if (out->endpoints.size() > current->bNumEndpoints) out->endpoints.resize(current->bNumEndpoints);
    return true;
}

// A null descriptor unconfigures. Otherwise it reads the device's configuration in two steps,
// first 9 bytes for the total length, then all of it, walks one caller record per declared
// interface, checks bandwidth, aborts old pipes, sets the configuration and nonzero alternates,
// then swaps state under the mutex. Returns before setConfiguration leave the old configuration
// and its reservation in place.
USBD_STATUS UsbBus::Impl::selectConfiguration(Port* p, URB* urb) {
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
    // wTotalLength, little-endian: bytes 0x22, 0x00 give 34.
    const USHORT total = static_cast<USHORT>(config[2] | config[3] << 8);
    if (total < 9) return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
    config.resize(total);
    auto full = p->device->getDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, std::span<UCHAR>(config));
    if (!USBD_SUCCESS(full.status)) return USBD_STATUS_SET_CONFIG_FAILED;
    // A device answering with fewer bytes shrinks the copy to what arrived.
    config.resize(std::min<size_t>(full.length, total));
    if (config.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR)) return USBD_STATUS_INVALID_CONFIGURATION_DESCRIPTOR;
    // Byte 5 is bConfigurationValue, byte 4 bNumInterfaces.
    const UCHAR value = config[5];
    const UCHAR numInterfaces = config[4];

    // Walk the caller's interface records within the URB's length.
    const size_t urbLength = sc.Hdr.Length;
    size_t offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    std::vector<InterfaceState> chosen;
    std::vector<USBD_INTERFACE_INFORMATION*> infos;
    for (UCHAR k = 0; k < numInterfaces; ++k) {
        // The fixed part of a record must lie inside the URB before any of its fields are read.
        if (offset + offsetof(USBD_INTERFACE_INFORMATION, Pipes) > urbLength) return USBD_STATUS_BUFFER_TOO_SMALL;
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<char*>(urb) + offset);
        ParsedInterface parsed;
        if (!FindInterface(config, info->InterfaceNumber, info->AlternateSetting, &parsed))
            return USBD_STATUS_INTERFACE_NOT_FOUND;
        const ULONG need = GET_USBD_INTERFACE_SIZE(static_cast<ULONG>(parsed.endpoints.size()));
        // The record needs one pipe entry per endpoint; offset advances by the caller's Length, so
        // a record may be longer than needed.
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
        // The port's reservation with its current interfaces taken out, plus the new ones.
        // Example: reserved 3000, current 1000, new 2500, budget 4000 gives 4500 and is refused.
        if (reservedFor(p) - current + bandwidth > budgetFor(p)) return USBD_STATUS_NO_BANDWIDTH;
    }
    for (auto& i : p->interfaces)
        for (auto& pipe : i.pipes) abortPipe(p, pipe.handle, false);
    USBD_STATUS s = p->device->setConfiguration(value);
    if (!USBD_SUCCESS(s)) return s;
    // Alternate 0 comes with the configuration itself, so only others need a separate selection.
    for (auto& c : chosen)
        if (c.alternate != 0) {
            s = p->device->setInterface(c.number, c.alternate);
            if (!USBD_SUCCESS(s)) return s;
        }
    std::lock_guard lock(mutex);
    // Releasing first subtracts the old interfaces' bytes before the new total is added below.
    releaseBandwidthLocked(p);
    p->configDescriptor = std::move(config);
    p->configurationValue = value;
    p->configurationHandle = nextHandle++;
    p->interfaces = std::move(chosen);
    // infos[k] matches chosen[k]; fresh handles mean any old pipe handle no longer finds a pipe.
    for (size_t k = 0; k < p->interfaces.size(); ++k) fillInfoLocked(p, p->interfaces[k], infos[k]);
    reservedFor(p) += bandwidth;
    sc.ConfigurationHandle = p->configurationHandle;
    return USBD_STATUS_SUCCESS;
}

// Validates under the mutex, builds the new state outside it, then checks the budget with this
// interface's bytes swapped for the new setting's.
USBD_STATUS UsbBus::Impl::selectInterface(Port* p, URB* urb) {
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
        // Example: reserved 3000, current 1000, next 2500, budget 4000 gives 4500 and is refused.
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
    // Subtracted then added, so the other interfaces' share is unchanged.
    reservedFor(p) -= current->periodicBytes;
    reservedFor(p) += next.periodicBytes;
    *current = std::move(next);
    fillInfoLocked(p, *current, info);
    return USBD_STATUS_SUCCESS;
}

// Non-high-speed periodic and all bulk pipes take the low 11 bits of wMaxPacketSize, e.g. 0x0840
// gives 64. For interrupt pipes, high speed treats bInterval as an exponent, 2^(b-1) microframes
// with b at least 1 and the shift at most 15, so bInterval 4 gives 8; other speeds use bInterval
// frames, with 0 raised to 1.
InterfaceState UsbBus::Impl::stateFor(Port* p, const ParsedInterface& parsed) {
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

// Interface and pipe handles all come from the one nextHandle counter, so each is distinct. A
// caller MaximumTransferSize of 0 takes the default; the value used is written back and enforced
// by submitBulk.
void UsbBus::Impl::fillInfoLocked(Port* p, InterfaceState& s, USBD_INTERFACE_INFORMATION* info) {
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

void UsbBus::Impl::releaseBandwidthLocked(Port* p) {
    // Clamped at zero so the unsigned reservation cannot wrap; zeroing periodicBytes keeps a
    // second release from subtracting the same bytes again.
    for (auto& i : p->interfaces) reservedFor(p) -= std::min(reservedFor(p), i.periodicBytes);
    for (auto& i : p->interfaces) i.periodicBytes = 0;
}

}  // namespace platform::usb
