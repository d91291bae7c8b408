// The camera's snapshot button as the bus sees it: pressed and released by a test or a tool, now
// or once the camera has sent a given number of frames, and reported on the interrupt endpoint
// (one report per press, as a camera with an interrupt endpoint does) besides its pin.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "platform/usb/usb_function.h"

namespace sim {

// The interrupt report of a press.
constexpr uint8_t kButtonPressReport = 0x01;

class SnapshotButton {
public:
    // Pressed or released now.
    void set(bool pressed);
    // Pressed once `atFrame` frames were sent, released `holdFrames` frames later.
    void schedule(uint64_t atFrame, uint64_t holdFrames);
    // A frame left the camera (`framesSent` in all): a scheduled press or release falls due.
    // Returns the new state when it changed.
    std::optional<bool> onFramesSent(uint64_t framesSent);
    bool pressed() const { return pressed_; }
    uint64_t presses() const { return presses_; }
    // One interrupt transaction: a press not yet reported goes out, otherwise a NAK.
    platform::usb::BulkResult interruptIn(std::span<UCHAR> data);

private:
    bool pressed_ = false;
    uint64_t presses_ = 0;
    uint64_t unreported_ = 0;
    std::optional<uint64_t> pressAt_;
    std::optional<uint64_t> releaseAt_;
    uint64_t hold_ = 0;
};

}  // namespace sim
