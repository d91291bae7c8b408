/*
 * Builds the camera's device descriptor and its configuration descriptor blob from constant
 * tables, and gives the bytes the video endpoint moves per (micro)frame for a speed and alternate
 * setting. ConfigurationDescriptor appends the configuration header, then an interface with both
 * endpoints for each alternate setting, and patches the total length in last. One packet table
 * feeds both the descriptors and VideoBytesPerInterval, so what the host reads and the capacity
 * used for sending come from the same row.
 */
#include "sim/usb_descriptors.h"

#include <array>
#include <cstddef>
#include <cstring>

namespace sim {

using platform::usb::LinkSpeed;

namespace {

// Class, subclass and protocol code given to the device and to every interface setting.
constexpr uint8_t kVendorSpecific = 0xFF;

// The video endpoint's packet size per alternate setting: at high speed 3, 2 and 1
// transactions of 1024 bytes per microframe, at full speed one packet per frame.
struct AlternateSettingRow {
    // Raw wMaxPacketSize at high speed. VideoBytesPerInterval turns it into bytes per microframe.
    uint16_t highSpeedPacket;
    // wMaxPacketSize at full speed, a plain byte count.
    uint16_t fullSpeedPacket;
};
// Indexed by alternate setting. Row 0 is zero at both speeds, so that setting moves no video.
constexpr std::array<AlternateSettingRow, kAlternateSettings> kVideoPacket = {{
    {0x0000, 0},
    {0x1400, 1023},
    {0x0C00, 768},
    {0x0400, 512},
}};

// The interrupt endpoint: one byte every 16 ms (bInterval counts microframes as 2^(n-1) at
// high speed, frames at full speed).
constexpr uint16_t kInterruptPacket = 1;
constexpr uint8_t kInterruptIntervalHigh = 8;
constexpr uint8_t kInterruptIntervalFull = 16;

// A shared template for both speeds, which ConfigurationDescriptor copies first into the blob.
constexpr USB_CONFIGURATION_DESCRIPTOR kConfiguration = {
    .bLength = sizeof(USB_CONFIGURATION_DESCRIPTOR),
    .bDescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE,
    .wTotalLength = 0,  // filled in once the descriptor is complete
    .bNumInterfaces = 1,
    .bConfigurationValue = 1,
    .iConfiguration = 0,
    .bmAttributes = 0x80,  // bus powered
    .MaxPower = 250,       // 500 mA
};

// bmAttributes carries only the transfer type, so the endpoints get no synchronization or usage
// bits.
constexpr USB_ENDPOINT_DESCRIPTOR Endpoint(uint8_t address, uint8_t type, uint16_t packet, uint8_t interval) {
    return {.bLength = sizeof(USB_ENDPOINT_DESCRIPTOR),
            .bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE,
            .bEndpointAddress = address,
            .bmAttributes = type,
            .wMaxPacketSize = packet,
            .bInterval = interval};
}

// Copies the struct's bytes as they lie in memory onto the end of `out`. sizeof d decides how
// many, the same figure each descriptor puts in bLength.
template <typename Descriptor>
void Append(std::vector<uint8_t>& out, const Descriptor& d) {
    const size_t at = out.size();
    out.resize(at + sizeof d);
    std::memcpy(out.data() + at, &d, sizeof d);
}

}  // namespace

// All string indices are 0 and there is one configuration, which matches getDescriptor answering
// only device and configuration requests.
USB_DEVICE_DESCRIPTOR DeviceDescriptor(uint16_t vendorId, uint16_t productId) {
    return USB_DEVICE_DESCRIPTOR{
        .bLength = sizeof(USB_DEVICE_DESCRIPTOR),
        .bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE,
        .bcdUSB = 0x0200,
        .bDeviceClass = kVendorSpecific,
        .bDeviceSubClass = kVendorSpecific,
        .bDeviceProtocol = kVendorSpecific,
        .bMaxPacketSize0 = 64,
        .idVendor = vendorId,
        .idProduct = productId,
        .bcdDevice = 0x0101,
        .iManufacturer = 0,
        .iProduct = 0,
        .iSerialNumber = 0,
        .bNumConfigurations = 1,
    };
}

// The modulo keeps out-of-range settings inside the table: alternate 5 reads row 1.
uint16_t VideoPacketSize(LinkSpeed speed, uint8_t alternateSetting) {
    const AlternateSettingRow& row = kVideoPacket[alternateSetting % kAlternateSettings];
    return speed == LinkSpeed::High ? row.highSpeedPacket : row.fullSpeedPacket;
}

uint32_t VideoBytesPerInterval(LinkSpeed speed, uint8_t alternateSetting) {
    const uint16_t packet = VideoPacketSize(speed, alternateSetting);
    // At full speed only bits 10..0 are the packet size, so 1023 stays 1023. At high speed the
    // conversion is left to UsbEndpointBytesPerInterval.
    return speed == LinkSpeed::High ? UsbEndpointBytesPerInterval(packet) : (packet & 0x7FFu);
}

std::vector<uint8_t> ConfigurationDescriptor(LinkSpeed speed) {
    std::vector<uint8_t> d;
    Append(d, kConfiguration);
    // Every setting repeats both endpoints. Only the video endpoint's packet size changes between
    // them, and its bInterval stays 1.
    for (uint8_t alt = 0; alt < kAlternateSettings; ++alt) {
        Append(d, USB_INTERFACE_DESCRIPTOR{
                      .bLength = sizeof(USB_INTERFACE_DESCRIPTOR),
                      .bDescriptorType = USB_INTERFACE_DESCRIPTOR_TYPE,
                      .bInterfaceNumber = 0,
                      .bAlternateSetting = alt,
                      .bNumEndpoints = 2,
                      .bInterfaceClass = kVendorSpecific,
                      .bInterfaceSubClass = kVendorSpecific,
                      .bInterfaceProtocol = kVendorSpecific,
                      .iInterface = 0,
                  });
        Append(d, Endpoint(kVideoEndpoint, USB_ENDPOINT_TYPE_ISOCHRONOUS, VideoPacketSize(speed, alt), 1));
        Append(d, Endpoint(kInterruptEndpoint, USB_ENDPOINT_TYPE_INTERRUPT, kInterruptPacket,
                           speed == LinkSpeed::High ? kInterruptIntervalHigh : kInterruptIntervalFull));
    }
    // Patched only after every append, since only then is the size known. A 9-byte header plus
    // four settings of 9+7+7 bytes gives 101.
    const uint16_t total = static_cast<uint16_t>(d.size());
    std::memcpy(d.data() + offsetof(USB_CONFIGURATION_DESCRIPTOR, wTotalLength), &total, sizeof total);
    return d;
}

}  // namespace sim
