/*
 * Cuts one frame into paced packets: begin sets the bytes per packet, then each call to next
 * copies one slice behind a 4-byte header until the frame runs out and becomes lastSent.
 */
#include "sim/transmitter.h"

#include <algorithm>
#include <cstring>

namespace sim {

void Transmitter::begin(std::vector<uint8_t> frame, bool corruptHeader, uint32_t packets) {
    frame_ = std::move(frame);
    packets = std::max<uint32_t>(packets, 1);
    // Rounds up, so 10002 bytes over 8 packets gives 1251 bytes each and the frame fits.
    pace_ = (frame_.size() + packets - 1) / packets;
    corruptHeader_ = corruptHeader;
    offset_ = 0;
    packetInFrame_ = 0;
    sending_ = !frame_.empty();
    gapSent_ = false;
}

bool Transmitter::next(platform::usb::IsoPacketSlot* slot, uint32_t capacity) {
    // Callers must pass a capacity above kHeaderBytes. With a null slot, the slice still counts as
    // sent.
    const size_t chunk = std::min({pace_, static_cast<size_t>(capacity - kHeaderBytes), frame_.size() - offset_});
    if (slot) {
        slot->data[0] = (corruptHeader_ && packetInFrame_ == 0) ? 0x00 : 0xFF;
        slot->data[1] = 0xFF;
        slot->data[2] = static_cast<uint8_t>(framesSent_);
        slot->data[3] = static_cast<uint8_t>(packetInFrame_);
        std::memcpy(slot->data + kHeaderBytes, frame_.data() + offset_, chunk);
        slot->length = static_cast<ULONG>(chunk + kHeaderBytes);
    }
    offset_ += chunk;
    ++packetInFrame_;
    if (offset_ < frame_.size()) return false;
    sending_ = false;
    lastSent_.swap(frame_);
    ++framesSent_;
    return true;
}

void Transmitter::abandon() {
    sending_ = false;
    gapSent_ = true;
}

}  // namespace sim
