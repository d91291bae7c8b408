// The virtual camera's video transmitter: cuts a frame (2-byte prefix and samples) into the
// isochronous packets of the video endpoint, each with its 4-byte header, with a zero-length
// packet between frames.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/usb/usb_function.h"

namespace sim {

class Transmitter {
public:
    static constexpr uint32_t kHeaderBytes = 4;

    // Whether a frame is being sent, and whether the gap after the last one has been sent.
    bool sending() const { return sending_; }
    bool gapSent() const { return gapSent_; }
    // Starts sending `frame`; `corruptHeader`: its first packet's header is spoiled.
    void begin(std::vector<uint8_t> frame, bool corruptHeader);
    // The (micro)frame passes without a frame's packet: a gap.
    void gap() { gapSent_ = true; }
    // The next packet of the frame into `slot` (null: nobody listened, the packet is lost all the
    // same), at most `capacity` bytes. True when it was the frame's last.
    bool next(platform::usb::IsoPacketSlot* slot, uint32_t capacity);
    // Stops mid-frame (the stream restarts).
    void abandon();

    uint64_t framesSent() const { return framesSent_; }
    const std::vector<uint8_t>& lastSent() const { return lastSent_; }

private:
    bool sending_ = false;
    bool gapSent_ = true;
    bool corruptHeader_ = false;
    std::vector<uint8_t> frame_;  // frame being sent: prefix + samples
    std::vector<uint8_t> lastSent_;
    size_t offset_ = 0;
    uint32_t packetInFrame_ = 0;
    uint64_t framesSent_ = 0;
};

}  // namespace sim
