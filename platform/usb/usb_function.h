// The device side of the emulated USB bus: what a USB device (the virtual camera, or a test's
// scripted device) answers when the bus carries a driver's requests to it. The platform never
// depends on a particular device; a device implements this interface and is plugged into a
// platform::usb::UsbBus port (usb_bus.h).
//
// Threading: the bus calls a device from its own service thread only, one call at a time,
// never while holding a lock the driver can see; a device therefore needs no locking for the
// state these calls touch (only for what its own owner changes from other threads).
#pragma once
#include <span>

#include "platform/usb/usb.h"

namespace platform::usb {

enum class LinkSpeed {
    Full,  // 12 Mbit/s, 1000 frames a second
    High,  // 480 Mbit/s, 8000 microframes a second
};

// (Micro)frames per second and the duration of one in 100 ns units.
constexpr ULONG FramesPerSecond(LinkSpeed s) { return s == LinkSpeed::High ? 8000 : 1000; }
constexpr LONGLONG FrameDuration100ns(LinkSpeed s) { return s == LinkSpeed::High ? 1250 : 10000; }

struct ControlResult {
    // USBD_STATUS_PENDING: the device never answers; the request stays pending until it is
    // cancelled or the device is removed.
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    ULONG length = 0;  // bytes of the data stage actually moved
};

// Outcome of one bulk or interrupt transaction attempt.
struct BulkResult {
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    ULONG length = 0;    // bytes moved
    bool nak = false;    // nothing to move now: the bus keeps the transfer and asks again later
};

// One isochronous IN packet slot: the device writes up to `capacity` bytes at `data` and sets
// `length` and `status` (a packet-level error: the driver sees it in the packet descriptor).
struct IsoPacketSlot {
    UCHAR* data;
    ULONG capacity;
    ULONG length;
    USBD_STATUS status;
};

class UsbFunction;

// Given to a device when it is plugged in, so that it can act on the bus by itself.
class UsbPortLink {
public:
    virtual ~UsbPortLink() = default;
    // The device disappears from the bus (cable pulled); takes effect after the current call.
    virtual void requestSurpriseRemoval() = 0;
    // The port is disabled (as a hub does after a port error); takes effect after the current call.
    virtual void requestPortDisable() {}
    // Current (micro)frame number of this port.
    virtual ULONGLONG currentFrame() const = 0;
};

class UsbFunction {
public:
    virtual ~UsbFunction() = default;

    virtual LinkSpeed linkSpeed() const = 0;
    virtual void attached(UsbPortLink* link) { (void)link; }

    // GET_DESCRIPTOR from the device: copies at most out.size() bytes.
    virtual ControlResult getDescriptor(UCHAR type, UCHAR index, USHORT languageId,
                                        std::span<UCHAR> out) = 0;

    // Any other request on the default pipe. For a host-to-device request `data` holds the
    // wLength bytes sent; for device-to-host the device fills at most data.size() bytes.
    virtual ControlResult controlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                         std::span<UCHAR> data) = 0;

    // SET_CONFIGURATION (0: unconfigured) and SET_INTERFACE. The bus has already checked the
    // descriptors and the periodic bandwidth; a device may still refuse (a stall).
    virtual USBD_STATUS setConfiguration(UCHAR configurationValue) = 0;
    virtual USBD_STATUS setInterface(UCHAR interfaceNumber, UCHAR alternateSetting) = 0;

    // Isochronous IN on `endpointAddress`: the packets of packets.size() consecutive
    // (micro)frames starting at `firstFrame`. Frames between calls passed without a host
    // listening; a streaming device keeps its own time by the frame numbers.
    virtual void isochronousIn(UCHAR endpointAddress, ULONGLONG firstFrame,
                               std::span<IsoPacketSlot> packets) = 0;

    // One bulk or interrupt transaction attempt at (micro)frame `frame`. IN: fill at most
    // data.size() bytes; OUT: consume `data`.
    virtual BulkResult bulkOrInterrupt(UCHAR endpointAddress, ULONGLONG frame, std::span<UCHAR> data) {
        (void)endpointAddress;
        (void)frame;
        (void)data;
        return BulkResult{USBD_STATUS_SUCCESS, 0, true};
    }

    // Clears a halt on an endpoint (URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).
    virtual void clearHalt(UCHAR endpointAddress) { (void)endpointAddress; }
    // A bus reset of the port: back to the default state. The bus restores the configuration
    // and alternate settings afterwards with setConfiguration / setInterface.
    virtual void portReset() {}
    // Suspended (device power D2 or D3) or resumed (D0).
    virtual void suspend(bool suspended) { (void)suspended; }
};

}  // namespace platform::usb
