// The virtual camera's USB identity: its device and configuration descriptors, built from the
// tables in usb_descriptors.cpp (one interface with four alternate settings, each with the video
// endpoint and the interrupt endpoint).
#pragma once
#include <cstdint>
#include <vector>

#include "platform/usb/usb.h"
#include "platform/usb/usb_function.h"

namespace sim {

constexpr uint8_t kVideoEndpoint = 0x81;      // isochronous IN
constexpr uint8_t kInterruptEndpoint = 0x82;  // interrupt IN
constexpr uint8_t kAlternateSettings = 4;     // 0 moves nothing; 1 to 3 the video endpoint narrowing

USB_DEVICE_DESCRIPTOR DeviceDescriptor(uint16_t vendorId, uint16_t productId);
// The whole configuration: configuration, then per alternate setting its interface and endpoints.
std::vector<uint8_t> ConfigurationDescriptor(platform::usb::LinkSpeed speed);
// wMaxPacketSize of the video endpoint in an alternate setting at this speed.
uint16_t VideoPacketSize(platform::usb::LinkSpeed speed, uint8_t alternateSetting);
// Bytes the video endpoint moves per (micro)frame in an alternate setting.
uint32_t VideoBytesPerInterval(platform::usb::LinkSpeed speed, uint8_t alternateSetting);

}  // namespace sim
