// The virtual camera's video transmitter: cuts a frame (2-byte prefix and samples) into the
// isochronous packets of the video endpoint, each with its 4-byte header, with a zero-length
// packet between frames. The bridge is clocked by the sensor: a frame goes out at the rate its
// lines are read out, spread over the readout time, not in one burst at the bus's full rate;
// what the bus cannot carry at that rate goes out at the bus's rate.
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
    // Starts sending `frame` over `packets` (micro)frames (its readout time; at least 1);
    // `corruptHeader`: its first packet's header is spoiled.
    void begin(std::vector<uint8_t> frame, bool corruptHeader, uint32_t packets);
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
    size_t pace_ = 0;  // frame bytes per packet at the sensor's rate
    uint32_t packetInFrame_ = 0;
    uint64_t framesSent_ = 0;
};

}  // namespace sim
