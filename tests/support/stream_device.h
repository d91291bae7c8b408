// A scripted USB camera for the streaming tests: it answers descriptors and vendor requests
// well enough for the framework's configuration (one interface, alternate setting 0 without
// bandwidth and 1 with an isochronous IN endpoint), and sends isochronous packets in the
// bridge's packet format from a deterministic frame generator, so that a test can compute every
// byte of every frame it should receive.
//
// Frames follow the bus's (micro)frame numbers: with `dataPackets` data packets and
// `emptyPackets` zero-length packets per cycle, the packet of bus frame f belongs to frame
// f / cycle. Frames the host does not listen to are simply not seen, as with a real camera.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/usb/usb_function.h"

namespace streamtest {

struct ScriptedPacket {
    std::vector<uint8_t> bytes;  // the whole packet as sent (header included); empty: zero-length
    USBD_STATUS status = USBD_STATUS_SUCCESS;
};

struct GeneratorConfig {
    uint32_t dataPackets = 3;     // data packets per frame
    uint32_t packetBytes = 1024;  // bytes per data packet, 4-byte header included
    uint32_t lastPacketBytes = 0; // bytes of the last data packet (0: packetBytes)
    uint32_t emptyPackets = 2;    // zero-length packets after each frame
};

class ScriptedCamera : public platform::usb::UsbFunction {
public:
    // `maxPacket`: the endpoint's bytes per (micro)frame in alternate setting 1.
    ScriptedCamera(platform::usb::LinkSpeed speed, uint32_t maxPacket, GeneratorConfig generator);

    // Expected assembled raw frame of frame `sequence`: the first packet whole, then every later
    // packet without its 4-byte header.
    std::vector<uint8_t> expectedFrame(uint64_t sequence) const;
    // Frame sequence number written into an assembled frame's header (bytes 1..3).
    static uint64_t SequenceOf(const uint8_t* frame);
    uint32_t frameBytes() const;  // size of every assembled frame

    // Replaces the generator: packets are taken from the script in order; once it runs out,
    // zero-length packets follow. With `hold` the device sends only zero-length packets until
    // the script is given.
    void setScript(std::vector<ScriptedPacket> packets);
    void holdScript();
    size_t scriptRemaining() const;

    // Isochronous transfers the device has served, packets handed out.
    uint64_t isoCalls() const { return isoCalls_.load(); }
    uint64_t lastFrameSeen() const { return lastFrame_.load(); }

    // ---- UsbFunction ----
    platform::usb::LinkSpeed linkSpeed() const override { return speed_; }
    platform::usb::ControlResult getDescriptor(UCHAR type, UCHAR index, USHORT languageId,
                                               std::span<UCHAR> out) override;
    platform::usb::ControlResult controlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                std::span<UCHAR> data) override;
    USBD_STATUS setConfiguration(UCHAR configurationValue) override;
    USBD_STATUS setInterface(UCHAR interfaceNumber, UCHAR alternateSetting) override;
    void isochronousIn(UCHAR endpointAddress, ULONGLONG firstFrame,
                       std::span<platform::usb::IsoPacketSlot> packets) override;

private:
    void generate(ULONGLONG frame, platform::usb::IsoPacketSlot& slot) const;
    static uint8_t PayloadByte(uint64_t sequence, uint32_t index);

    platform::usb::LinkSpeed speed_;
    uint32_t maxPacket_;
    GeneratorConfig gen_;
    std::vector<uint8_t> configuration_;
    mutable std::mutex mutex_;
    bool scripted_ = false;
    std::deque<ScriptedPacket> script_;
    std::atomic<uint64_t> isoCalls_{0};
    std::atomic<uint64_t> lastFrame_{0};
};

}  // namespace streamtest
