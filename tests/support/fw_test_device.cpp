/*
 * Implements the scripted camera. The constructor builds the configuration descriptor once from
 * the script, and getDescriptor serves it along with a fixed device descriptor, recording each
 * length asked for. controlRequest runs the vendor register protocol over the register map and
 * EEPROM, spends the counted faults and logs each request. The mutex guards registers, EEPROM, the
 * log and the read list, so a test can inspect them while the bus calls in. Isochronous reads
 * return empty packets.
 */
#include "fw_test_device.h"

#include <algorithm>
#include <cstring>

namespace fwtest {

TestBridgeDevice::TestBridgeDevice(DeviceScript script) : script_(std::move(script)) {
    // Bit 6 of 0x8140 tells the link speed: clear at high speed.
    regs_[0x8140] = script_.speed == platform::usb::LinkSpeed::High ? 0x00 : 0x40;
    std::vector<UCHAR>& c = config_;
    // Bytes 2-3 (total length) and 4 (interface count) are placeholders, filled in once every
    // descriptor has been appended.
    c = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0x80, 250};
    for (size_t alt = 0; alt < script_.alternates.size(); ++alt) {
        const auto& eps = script_.alternates[alt];
        // Each alternate setting becomes an interface descriptor for interface 0 that carries its
        // alternate number and endpoint count.
        c.insert(c.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, static_cast<UCHAR>(alt), static_cast<UCHAR>(eps.size()),
                           0xFF, 0, 0, 0});
        for (const EndpointSpec& e : eps)
            c.insert(c.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, e.address, e.attributes,
                               static_cast<UCHAR>(e.maxPacket & 0xFF), static_cast<UCHAR>(e.maxPacket >> 8), e.interval});
    }
    for (UCHAR i = 1; i <= script_.extraInterfaces; ++i)
        c.insert(c.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, i, 0, 0, 0xFF, 0, 0, 0});
    // Interface 0 counts once, however many alternate settings it has.
    c[4] = static_cast<UCHAR>(1 + script_.extraInterfaces);
    // Extra bytes are cut into descriptors of at most 255 bytes. A remainder of 1 is padded to 2,
    // so 256 extra bytes become 255 + 2 = 257.
    for (size_t left = script_.extraDescriptorBytes; left > 0;) {
        size_t n = std::min<size_t>(left, 255);
        if (n < 2) n = 2;
        std::vector<UCHAR> d(n, 0);
        d[0] = static_cast<UCHAR>(n);
        d[1] = 0x24;  // class-specific interface descriptor
        c.insert(c.end(), d.begin(), d.end());
        left = left > n ? left - n : 0;
    }
    c[2] = static_cast<UCHAR>(c.size() & 0xFF);
    c[3] = static_cast<UCHAR>(c.size() >> 8);
    // Patches come last so they can override the computed lengths and counts; offsets past the end
    // are ignored.
    for (auto [offset, value] : script_.configurationPatches)
        if (offset < c.size()) c[offset] = value;
}

std::vector<LogEntry> TestBridgeDevice::log() const {
    std::lock_guard<std::mutex> g(mutex_);
    return log_;
}

void TestBridgeDevice::clearLog() {
    std::lock_guard<std::mutex> g(mutex_);
    log_.clear();
}

std::vector<size_t> TestBridgeDevice::configurationReads() const {
    std::lock_guard<std::mutex> g(mutex_);
    return configReads_;
}

UCHAR TestBridgeDevice::reg(USHORT address) const {
    std::lock_guard<std::mutex> g(mutex_);
    return regs_[address];
}

void TestBridgeDevice::setReg(USHORT address, UCHAR value) {
    std::lock_guard<std::mutex> g(mutex_);
    regs_[address] = value;
}

UCHAR TestBridgeDevice::eeprom(USHORT address) const {
    std::lock_guard<std::mutex> g(mutex_);
    // Addresses wrap at the EEPROM size (4096), so 0x1005 reaches byte 5.
    return eeprom_[address % eeprom_.size()];
}

void TestBridgeDevice::setEeprom(USHORT address, UCHAR value) {
    std::lock_guard<std::mutex> g(mutex_);
    eeprom_[address % eeprom_.size()] = value;
}

platform::usb::ControlResult TestBridgeDevice::getDescriptor(UCHAR type, UCHAR, USHORT, std::span<UCHAR> out) {
    if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
        if (failDeviceDescriptorReads > 0) {
            // Each stalled read spends one count.
            failDeviceDescriptorReads--;
            return {USBD_STATUS_STALL_PID, 0};
        }
        const UCHAR d[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x4C, 0x7A, 0x01, 0x0C, 0x01, 0x01, 1, 2, 0, 1};  // 0x7A4C / 0x0C01
        // The reply is cut to the caller's buffer, so a short request gets the leading bytes.
        size_t n = std::min(out.size(), sizeof d);
        std::memcpy(out.data(), d, n);
        return {USBD_STATUS_SUCCESS, static_cast<ULONG>(n)};
    }
    if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        {
            std::lock_guard<std::mutex> g(mutex_);
            // The requested length is recorded, not the returned one.
            configReads_.push_back(out.size());
        }
        size_t n = std::min(out.size(), config_.size());
        std::memcpy(out.data(), config_.data(), n);
        return {USBD_STATUS_SUCCESS, static_cast<ULONG>(n)};
    }
    // Any other descriptor type stalls.
    return {USBD_STATUS_STALL_PID, 0};
}

platform::usb::ControlResult TestBridgeDevice::controlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                              std::span<UCHAR> data) {
    bool in = (setup.bmRequestType & 0x80) != 0;
    std::lock_guard<std::mutex> g(mutex_);
    LogEntry entry{in, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength, {}};
    // The length defaults to the whole buffer, so writes and full reads report every byte.
    platform::usb::ControlResult result{USBD_STATUS_SUCCESS, static_cast<ULONG>(data.size())};
    // Only vendor-type requests with request code 0x04 are served, and only these spend a
    // `failRequestsWith` count.
    if (setup.bRequest != 0x04 || (setup.bmRequestType & 0x60) != 0x40) {
        result = {USBD_STATUS_STALL_PID, 0};
    } else if (failRequestsWith > 0) {
        --failRequestsWith;
        result = {failStatus.load(), 0};
    } else if (in) {
        if (failRegisterReads) {
            result = {USBD_STATUS_STALL_PID, 0};
        } else if (setup.wValue == 0x0014) {
            // Consecutive registers from wIndex are read, with the address wrapping at 16 bits;
            // EEPROM reads below wrap at the EEPROM size.
            for (size_t i = 0; i < data.size(); ++i) data[i] = regs_[static_cast<USHORT>(setup.wIndex + i)];
        } else if (setup.wValue == 0x0012) {
            for (size_t i = 0; i < data.size(); ++i) data[i] = eeprom_[(setup.wIndex + i) % eeprom_.size()];
        } else {
            result = {USBD_STATUS_STALL_PID, 0};
        }
        // A short read is spent only on an otherwise successful read, and it answers 0 bytes, so
        // the log keeps no data for it.
        if (USBD_SUCCESS(result.status) && shortReads > 0) {
            --shortReads;
            result.length = 0;
        }
        if (USBD_SUCCESS(result.status)) entry.data.assign(data.begin(), data.begin() + result.length);
    } else {
        entry.data.assign(data.begin(), data.end());
        if (setup.wValue == 0x0013 && !data.empty()) {
            // A single-register write uses only the first data byte.
            regs_[setup.wIndex] = data[0];
        } else if (setup.wValue == 0x0019) {
            // The batch holds 4-byte records of code, address low, address high and value. Codes
            // 0x13 and 0x23 set a register, 0x11 sets an EEPROM byte, and other codes and a
            // trailing partial record are ignored. For example, {0x13, 0x40, 0x81, 0x07} sets
            // register 0x8140 to 7.
            for (size_t i = 0; i + 4 <= data.size(); i += 4) {
                USHORT address = static_cast<USHORT>(data[i + 1] | data[i + 2] << 8);
                if (data[i] == 0x13 || data[i] == 0x23)
                    regs_[address] = data[i + 3];
                else if (data[i] == 0x11)
                    eeprom_[address % eeprom_.size()] = data[i + 3];
            }
        }
    }
    // Every request is logged, stalled ones included.
    log_.push_back(std::move(entry));
    return result;
}

void TestBridgeDevice::isochronousIn(UCHAR, ULONGLONG, std::span<platform::usb::IsoPacketSlot> packets) {
    for (auto& p : packets) {
        // Each packet completes successfully with no bytes.
        p.length = 0;
        p.status = USBD_STATUS_SUCCESS;
    }
}

}  // namespace fwtest
