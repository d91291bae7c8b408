// A scripted USB camera for the framework and bridge tests: descriptors built from a small
// script (endpoints per alternate setting, extra descriptor bytes), the bridge's vendor
// request protocol over a plain register map and EEPROM, a log of every control request and a
// few faults. It is deliberately simpler than the virtual camera: what it answers is exactly
// what a test set up.
#pragma once
#include <array>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/usb/usb_function.h"

namespace fwtest {

struct EndpointSpec {
    UCHAR address;     // bit 7: IN
    UCHAR attributes;  // transfer type in bits 0-1
    USHORT maxPacket;
    UCHAR interval = 1;
};

struct DeviceScript {
    platform::usb::LinkSpeed speed = platform::usb::LinkSpeed::High;
    // Alternate settings of interface 0, each with its endpoints. Setting 0 usually has none
    // with bandwidth; the default is a camera with an isochronous IN data pipe and a second pipe.
    std::vector<std::vector<EndpointSpec>> alternates = {
        {{0x81, 0x01, 0}, {0x82, 0x03, 8, 8}},
        {{0x81, 0x01, 1024}, {0x82, 0x03, 8, 8}},
    };
    // Interfaces after interface 0 (alternate setting 0 each, no endpoints).
    UCHAR extraInterfaces = 0;
    // Bytes of class-specific descriptors appended after the interfaces (makes the
    // configuration descriptor longer).
    size_t extraDescriptorBytes = 0;
    // Bytes of the finished configuration descriptor overwritten afterwards (offset, value):
    // a camera that lies about its lengths and counts.
    std::vector<std::pair<size_t, UCHAR>> configurationPatches;
};

struct LogEntry {
    bool in;
    UCHAR request;
    USHORT value;
    USHORT index;
    USHORT length;
    std::vector<UCHAR> data;
};

class TestBridgeDevice : public platform::usb::UsbFunction {
public:
    explicit TestBridgeDevice(DeviceScript script = {});

    std::vector<LogEntry> log() const;
    void clearLog();
    // Lengths asked for by configuration-descriptor reads, in order.
    std::vector<size_t> configurationReads() const;
    const std::vector<UCHAR>& configurationDescriptor() const { return config_; }

    UCHAR reg(USHORT address) const;
    void setReg(USHORT address, UCHAR value);
    UCHAR eeprom(USHORT address) const;
    void setEeprom(USHORT address, UCHAR value);

    // Faults.
    std::atomic<int> failDeviceDescriptorReads{0};  // the next N reads stall
    std::atomic<bool> failRegisterReads{false};     // vendor IN requests stall
    std::atomic<int> shortReads{0};                 // the next N vendor IN requests answer no bytes
    std::atomic<int> failRequestsWith{0};           // the next N vendor requests end with `failStatus`
    std::atomic<USBD_STATUS> failStatus{USBD_STATUS_STALL_PID};
    std::atomic<int> portResets{0};

    platform::usb::LinkSpeed linkSpeed() const override { return script_.speed; }
    platform::usb::ControlResult getDescriptor(UCHAR type, UCHAR index, USHORT languageId,
                                               std::span<UCHAR> out) override;
    platform::usb::ControlResult controlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                std::span<UCHAR> data) override;
    USBD_STATUS setConfiguration(UCHAR) override { return USBD_STATUS_SUCCESS; }
    USBD_STATUS setInterface(UCHAR, UCHAR) override { return USBD_STATUS_SUCCESS; }
    void isochronousIn(UCHAR, ULONGLONG, std::span<platform::usb::IsoPacketSlot> packets) override;
    void portReset() override { portResets++; }

private:
    DeviceScript script_;
    std::vector<UCHAR> config_;
    mutable std::mutex mutex_;
    std::vector<LogEntry> log_;
    std::vector<size_t> configReads_;
    std::array<UCHAR, 65536> regs_{};
    std::array<UCHAR, 4096> eeprom_{};
};

}  // namespace fwtest
