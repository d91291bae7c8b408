/*
 * Helper routines over raw descriptor and URB memory: finding descriptors or interfaces in a
 * configuration, building a select-configuration URB for a list of interfaces, filling an
 * isochronous IN URB, and naming USBD status codes. Both parse routines go through
 * WalkDescriptors, which steps from one descriptor to the next by bLength and stops at the first
 * malformed one. The parse routines therefore return null rather than read past the buffer.
 * USBD_CreateConfigurationRequestEx sizes the request in a first pass, then lays out one interface
 * block per list entry in a zeroed pool block and points each entry at its block.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/pool.h"
#include "platform/usb/usb.h"

namespace {

constexpr ULONG TAG_USBD = PoolTag("USBD");

// Descriptors between `start` and the end of the configuration, visited while well formed.
template <class F>
void WalkDescriptors(UCHAR* base, ULONG total, UCHAR* start, F&& visit) {
    // At least one bLength/bDescriptorType pair is needed; a null base or a total below 2 visits
    // nothing.
    if (!base || total < 2) return;
    UCHAR* end = base + total;
    // A start at (or past) the end has nothing after it; only a missing start means "from the
    // beginning", so a "next descriptor" loop always ends.
    if (start && (start < base || start >= end)) return;
    UCHAR* pos = start ? start : base;
    while (pos + 2 <= end) {
        const UCHAR len = pos[0];
        // A bLength below 2 would leave pos where it is and loop forever, and one running past the
        // end would read outside the buffer, so either ends the walk. Example: total 9, a
        // descriptor at offset 7 claiming length 4 gives 7+4 = 11 > 9 and stops.
        if (len < 2 || pos + len > end) return;
        // The visitor returns true once it has found what it wants, which ends the walk early.
        if (visit(reinterpret_cast<USB_COMMON_DESCRIPTOR*>(pos))) return;
        pos += len;
    }
}

}  // namespace

const char* UsbdStatusName(USBD_STATUS status) {
// Expands the status list into one comparison per known status, returning its name as a literal.
#define TARNOCAM_USBD_NAME(name, value) \
    if (status == static_cast<USBD_STATUS>(value)) return #name;
    TARNOCAM_USBD_STATUS_LIST(TARNOCAM_USBD_NAME)
#undef TARNOCAM_USBD_NAME
    static thread_local char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%08X", static_cast<unsigned>(status));
    return buffer;
}

USB_COMMON_DESCRIPTOR* USBD_ParseDescriptors(PVOID descriptorBuffer, ULONG totalLength, PVOID startPosition,
                                              LONG descriptorType) {
    USB_COMMON_DESCRIPTOR* found = nullptr;
    WalkDescriptors(static_cast<UCHAR*>(descriptorBuffer), totalLength, static_cast<UCHAR*>(startPosition),
                    [&](USB_COMMON_DESCRIPTOR* d) {
                        // -1 matches any type. The start descriptor itself is visited, so passing
                        // a found descriptor back as the start returns it again; a caller stepping
                        // onward passes a position past it.
                        if (descriptorType == -1 || d->bDescriptorType == descriptorType) {
                            found = d;
                            return true;
                        }
                        return false;
                    });
    return found;
}

USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(USB_CONFIGURATION_DESCRIPTOR* config, ULONG bufferLength,
                                                              PVOID startPosition, LONG interfaceNumber,
                                                              LONG alternateSetting, LONG interfaceClass,
                                                              LONG interfaceSubClass, LONG interfaceProtocol) {
    // Both the caller's buffer and the descriptor's own bLength must cover a whole configuration
    // header.
    if (!config || bufferLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        config->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return nullptr;
    // A wTotalLength larger than the buffer the caller has cannot lead the walk outside that
    // buffer.
    const ULONG total = std::min<ULONG>(config->wTotalLength, bufferLength);
    USB_INTERFACE_DESCRIPTOR* found = nullptr;
    WalkDescriptors(reinterpret_cast<UCHAR*>(config), total, static_cast<UCHAR*>(startPosition),
                    [&](USB_COMMON_DESCRIPTOR* d) {
                        // Other descriptors, and interface descriptors too short for the
                        // structure, are skipped and the walk continues.
                        if (d->bDescriptorType != USB_INTERFACE_DESCRIPTOR_TYPE ||
                            d->bLength < sizeof(USB_INTERFACE_DESCRIPTOR))
                            return false;
                        auto* i = reinterpret_cast<USB_INTERFACE_DESCRIPTOR*>(d);
                        // Each criterion of -1 matches any value of that field.
                        if ((interfaceNumber == -1 || i->bInterfaceNumber == interfaceNumber) &&
                            (alternateSetting == -1 || i->bAlternateSetting == alternateSetting) &&
                            (interfaceClass == -1 || i->bInterfaceClass == interfaceClass) &&
                            (interfaceSubClass == -1 || i->bInterfaceSubClass == interfaceSubClass) &&
                            (interfaceProtocol == -1 || i->bInterfaceProtocol == interfaceProtocol)) {
                            found = i;
                            return true;
                        }
                        return false;
                    });
    return found;
}

URB* USBD_CreateConfigurationRequestEx(USB_CONFIGURATION_DESCRIPTOR* config, USBD_INTERFACE_LIST_ENTRY* list) {
    if (!config || !list) return nullptr;
    ULONG count = 0;
    // First pass: the header up to the Interface array, plus one variable-size block per interface
    // sized by its endpoint count.
    size_t size = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (USBD_INTERFACE_LIST_ENTRY* e = list; e->InterfaceDescriptor; ++e) {
        size += GET_USBD_INTERFACE_SIZE(e->InterfaceDescriptor->bNumEndpoints);
        // The list ends at the first entry without a descriptor; more than
        // USBD_MAX_CONFIGURATION_INTERFACES entries yields null.
        if (++count > USBD_MAX_CONFIGURATION_INTERFACES) return nullptr;  // more than one request carries
    }
    if (count == 0) return nullptr;
    // The block is never smaller than the structure itself, so all its fields lie inside the
    // allocation.
    size = std::max(size, sizeof(_URB_SELECT_CONFIGURATION));
    // Hdr.Length is a USHORT, so a size it cannot record yields null.
    if (size > 0xFFFF) return nullptr;
    auto* urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, size, TAG_USBD));
    if (!urb) return nullptr;
    // Zeroing leaves every field not set below, such as the pipe handles, at zero.
    std::memset(urb, 0, size);
    UsbBuildSelectConfigurationRequest(urb, static_cast<USHORT>(size), config);
    size_t offset = offsetof(_URB_SELECT_CONFIGURATION, Interface);
    for (USBD_INTERFACE_LIST_ENTRY* e = list; e->InterfaceDescriptor; ++e) {
        // Second pass: each block starts where the previous ended, and its Length is the same size
        // the first pass counted, so the layout fits the allocation.
        auto* info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<char*>(urb) + offset);
        const ULONG pipes = e->InterfaceDescriptor->bNumEndpoints;
        info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(pipes));
        info->InterfaceNumber = e->InterfaceDescriptor->bInterfaceNumber;
        info->AlternateSetting = e->InterfaceDescriptor->bAlternateSetting;
        info->NumberOfPipes = pipes;
        for (ULONG j = 0; j < pipes; ++j) info->Pipes[j].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        // The list entry points into the URB, so the caller finds each interface's pipes through
        // its list entry after the request completes.
        e->Interface = info;
        offset += info->Length;
    }
    return urb;
}

void UsbBuildIsochronousInRequest(URB* urb, ULONG urbLength, USBD_PIPE_HANDLE pipeHandle, PVOID transferBuffer,
                                  ULONG packets, ULONG packetSize, bool asap, ULONG startFrame) {
    // A block too small for one packet is left untouched.
    if (urbLength < GET_ISO_URB_SIZE(1)) return;
    std::memset(urb, 0, urbLength);
    // Never more packets than the caller's block holds.
    packets = std::min<ULONG>(packets, (urbLength - GET_ISO_URB_SIZE(0)) / sizeof(USBD_ISO_PACKET_DESCRIPTOR));
    auto& u = urb->UrbIsochronousTransfer;
    // The header length is clamped to what a USHORT holds.
    u.Hdr.Length = static_cast<USHORT>(std::min<ULONG>(urbLength, 0xFFFF));
    u.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    u.PipeHandle = pipeHandle;
    u.TransferFlags = USBD_TRANSFER_DIRECTION_IN | (asap ? USBD_START_ISO_TRANSFER_ASAP : 0);
    // With ASAP, StartFrame stays 0.
    u.StartFrame = asap ? 0 : startFrame;
    u.NumberOfPackets = packets;
    u.TransferBuffer = transferBuffer;
    // Packets are packed back to back. Example: 3 packets of 1024 bytes give offsets 0, 1024, 2048
    // and a buffer length of 3072.
    u.TransferBufferLength = packets * packetSize;
    for (ULONG i = 0; i < packets; ++i) u.IsoPacket[i].Offset = i * packetSize;
}
