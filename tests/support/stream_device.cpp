/*
 * Plays a USB camera for the streaming tests. The constructor builds a configuration descriptor
 * whose alternate setting 1 carries an isochronous IN endpoint, and getDescriptor and
 * controlRequest answer enumeration and vendor reads. Until setScript or holdScript is called,
 * isochronousIn fills each packet slot through generate from its bus frame number alone, so
 * expectedFrame and frameBytes can recompute any frame without shared state. After that, slots are
 * taken in order from a queue guarded by mutex_.
 */
#include "support/stream_device.h"

#include <algorithm>
#include <cstring>

namespace streamtest {

namespace {

constexpr uint8_t kMark = 0xFF;

void Put16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x & 0xFF));
    v.push_back(static_cast<uint8_t>(x >> 8));
}

// Encodes wMaxPacketSize. Above 1024 bytes on a high-speed link, bits 11..12 hold the extra
// transactions per microframe and the low bits hold the bytes per transaction. Example: 3072 bytes
// gives 3 transactions, (2 << 11) | 1024 = 0x1400.
uint16_t EndpointMaxPacket(platform::usb::LinkSpeed speed, uint32_t bytes) {
    if (speed == platform::usb::LinkSpeed::High && bytes > 1024) {
        const uint32_t transactions = (bytes + 1023) / 1024;
        return static_cast<uint16_t>(((transactions - 1) << 11) | (bytes / transactions));
    }
    return static_cast<uint16_t>(bytes);
}

}  // namespace

ScriptedCamera::ScriptedCamera(platform::usb::LinkSpeed speed, uint32_t maxPacket, GeneratorConfig generator)
    : speed_(speed), maxPacket_(maxPacket), gen_(generator) {
    if (gen_.lastPacketBytes == 0) gen_.lastPacketBytes = gen_.packetBytes;
    auto& c = configuration_;
    // Configuration, interface 0 alternate 0 (no bandwidth), alternate 1 (the video endpoint).
    c = {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0x80, 250};
    for (uint8_t alternate : {0, 1}) {
        c.insert(c.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, alternate, 1, 0xFF, 0, 0, 0});
        c.insert(c.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x81, 0x05});
        // Alternate 0 advertises a zero-byte endpoint, so selecting it reserves no bandwidth.
        Put16(c, alternate == 0 ? 0 : EndpointMaxPacket(speed_, maxPacket_));
        c.push_back(1);
    }
    // Patches wTotalLength, little-endian, once every descriptor is appended: 9 + 2 × (9 + 7) = 41
    // bytes.
    c[2] = static_cast<uint8_t>(c.size() & 0xFF);
    c[3] = static_cast<uint8_t>(c.size() >> 8);
}

uint8_t ScriptedCamera::PayloadByte(uint64_t sequence, uint32_t index) {
    // Mixes the frame sequence with the byte's offset in the frame's payload and keeps 8 bits.
    // Example: sequence 1, index 2 gives 151 + 62 = 213.
    return static_cast<uint8_t>(sequence * 151 + index * 31 + (index >> 7));
}

uint64_t ScriptedCamera::SequenceOf(const uint8_t* frame) {
    return uint64_t{frame[1]} | uint64_t{frame[2]} << 8 | uint64_t{frame[3]} << 16;
}

uint32_t ScriptedCamera::frameBytes() const {
    // The first packet's header plus each packet's payload after its own 4-byte header. With
    // kSmallFrames {3, 1024, 700, 2}: 4 + 2 × 1020 + 696 = 2740 bytes.
    return 4 + (gen_.dataPackets - 1) * (gen_.packetBytes - 4) + (gen_.lastPacketBytes - 4);
}

std::vector<uint8_t> ScriptedCamera::expectedFrame(uint64_t sequence) const {
    std::vector<uint8_t> frame = {kMark, static_cast<uint8_t>(sequence), static_cast<uint8_t>(sequence >> 8),
                                  static_cast<uint8_t>(sequence >> 16)};
    const uint32_t payload = frameBytes() - 4;
    for (uint32_t j = 0; j < payload; ++j) frame.push_back(PayloadByte(sequence, j));
    return frame;
}

void ScriptedCamera::generate(ULONGLONG busFrame, platform::usb::IsoPacketSlot& slot) const {
    const uint64_t cycle = gen_.dataPackets + gen_.emptyPackets;
    // The sequence is masked to 24 bits because the header holds three bytes for it. Example with
    // a cycle of 5: bus frame 12 gives sequence 2 and k = 2, the last data packet; frames 13 and
    // 14 stay empty.
    const uint64_t sequence = (busFrame / cycle) & 0xFFFFFF;
    const uint32_t k = static_cast<uint32_t>(busFrame % cycle);
    slot.status = USBD_STATUS_SUCCESS;
    slot.length = 0;
    if (k >= gen_.dataPackets) return;
    const uint32_t size = k + 1 == gen_.dataPackets ? gen_.lastPacketBytes : gen_.packetBytes;
    // A slot too small for the packet, or a size without room for the header, is reported as an
    // overrun carrying no data.
    if (size > slot.capacity || size < 4) {
        slot.status = USBD_STATUS_BUFFER_OVERRUN;
        return;
    }
    if (k == 0) {
        slot.data[0] = kMark;
        slot.data[1] = static_cast<uint8_t>(sequence);
        slot.data[2] = static_cast<uint8_t>(sequence >> 8);
        slot.data[3] = static_cast<uint8_t>(sequence >> 16);
    } else {
        // Later headers differ from the first, so a header that is not stripped shows.
        slot.data[0] = kMark;
        slot.data[1] = 0xEE;
        slot.data[2] = static_cast<uint8_t>(k);
        slot.data[3] = 0x77;
    }
    // Only the last packet may be shorter, so every earlier one carries packetBytes - 4 payload
    // bytes. Example: k = 2 with 1024-byte packets starts at payload byte 2040.
    const uint32_t first = k == 0 ? 0 : (gen_.packetBytes - 4) * k;
    for (uint32_t j = 0; j + 4 < size; ++j) slot.data[4 + j] = PayloadByte(sequence, first + j);
    slot.length = size;
}

void ScriptedCamera::setScript(std::vector<ScriptedPacket> packets) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripted_ = true;
    script_.assign(std::make_move_iterator(packets.begin()), std::make_move_iterator(packets.end()));
}

void ScriptedCamera::holdScript() {
    std::lock_guard<std::mutex> lock(mutex_);
    scripted_ = true;
    // Scripted mode with an empty queue: every slot goes out zero-length until setScript supplies
    // packets.
    script_.clear();
}

size_t ScriptedCamera::scriptRemaining() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return script_.size();
}

platform::usb::ControlResult ScriptedCamera::getDescriptor(UCHAR type, UCHAR, USHORT, std::span<UCHAR> out) {
    std::vector<uint8_t> d;
    if (type == USB_DEVICE_DESCRIPTOR_TYPE) {
        d = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64};
        Put16(d, 0x7A4C);
        Put16(d, 0x0C01);
        Put16(d, 0x0100);
        d.insert(d.end(), {0, 0, 0, 1});
    } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE) {
        d = configuration_;
    } else {
        return {USBD_STATUS_STALL_PID, 0};
    }
    // Answers are cut to the caller's buffer, so a short first read of the configuration still
    // returns its wTotalLength.
    const size_t n = std::min(out.size(), d.size());
    std::memcpy(out.data(), d.data(), n);
    return {USBD_STATUS_SUCCESS, static_cast<ULONG>(n)};
}

platform::usb::ControlResult ScriptedCamera::controlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                            std::span<UCHAR> data) {
    // Device-to-host requests read back zeros except for the speed bit below. Writes are accepted
    // and dropped, and both directions report the full length.
    if (setup.bmRequestType & 0x80) {
        std::fill(data.begin(), data.end(), 0);
        // The bridge's speed bit: bit 6 of register 0x8140 is clear on a high-speed link.
        if (setup.wIndex == 0x8140 && !data.empty() && speed_ != platform::usb::LinkSpeed::High) data[0] = 0x40;
    }
    return {USBD_STATUS_SUCCESS, static_cast<ULONG>(data.size())};
}

USBD_STATUS ScriptedCamera::setConfiguration(UCHAR) { return USBD_STATUS_SUCCESS; }
USBD_STATUS ScriptedCamera::setInterface(UCHAR, UCHAR) { return USBD_STATUS_SUCCESS; }

void ScriptedCamera::isochronousIn(UCHAR, ULONGLONG firstFrame, std::span<platform::usb::IsoPacketSlot> packets) {
    isoCalls_.fetch_add(1);
    lastFrame_.store(firstFrame + packets.size());
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = 0; i < packets.size(); ++i) {
        platform::usb::IsoPacketSlot& slot = packets[i];
        if (!scripted_) {
            generate(firstFrame + i, slot);
            continue;
        }
        slot.length = 0;
        slot.status = USBD_STATUS_SUCCESS;
        if (script_.empty()) continue;
        ScriptedPacket p = std::move(script_.front());
        script_.pop_front();
        // A scripted packet longer than the slot is truncated but keeps the status the script gave
        // it.
        const size_t n = std::min<size_t>(p.bytes.size(), slot.capacity);
        if (n) std::memcpy(slot.data, p.bytes.data(), n);
        slot.length = static_cast<ULONG>(n);
        slot.status = p.status;
    }
}

}  // namespace streamtest
