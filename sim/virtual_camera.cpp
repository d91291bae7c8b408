#include "sim/virtual_camera.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "sim/renderer.h"

namespace sim {

using platform::usb::BulkResult;
using platform::usb::ControlResult;
using platform::usb::IsoPacketSlot;
using platform::usb::LinkSpeed;

namespace {

constexpr uint8_t kIsoEndpoint = 0x81;
constexpr uint8_t kInterruptEndpoint = 0x82;
constexpr uint8_t kBridgeRequest = 0x04;
constexpr size_t kEepromSize = 4096;

// Bytes per (micro)frame of the video endpoint, by alternate setting.
constexpr std::array<uint16_t, 4> kHighSpeedPacket = {0, 0x1400, 0x0C00, 0x0400};  // 3x, 2x, 1x 1024
constexpr std::array<uint16_t, 4> kFullSpeedPacket = {0, 1023, 768, 512};

std::vector<uint8_t> BuildConfiguration(LinkSpeed speed) {
    std::vector<uint8_t> d;
    auto put16 = [&](uint16_t v) {
        d.push_back(static_cast<uint8_t>(v & 0xFF));
        d.push_back(static_cast<uint8_t>(v >> 8));
    };
    d.insert(d.end(), {9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 1, 1, 0, 0x80, 250});
    for (uint8_t alt = 0; alt < 4; ++alt) {
        d.insert(d.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, 0, alt, 2, 0xFF, 0xFF, 0xFF, 0});
        d.insert(d.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, kIsoEndpoint, USB_ENDPOINT_TYPE_ISOCHRONOUS});
        put16(speed == LinkSpeed::High ? kHighSpeedPacket[alt] : kFullSpeedPacket[alt]);
        d.push_back(1);
        d.insert(d.end(), {7, USB_ENDPOINT_DESCRIPTOR_TYPE, kInterruptEndpoint, USB_ENDPOINT_TYPE_INTERRUPT});
        put16(1);
        d.push_back(speed == LinkSpeed::High ? 8 : 16);  // every 16 ms
    }
    d[2] = static_cast<uint8_t>(d.size() & 0xFF);
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

}  // namespace

std::string FormatLogEntry(const ControlLogEntry& e) {
    char head[96];
    std::snprintf(head, sizeof head, "%s req=%02X val=%04X idx=%04X len=%u", e.in ? "IN " : "OUT", e.request, e.value,
                  e.index, e.length);
    std::string s = head;
    s += " [";
    for (size_t i = 0; i < e.data.size(); ++i) {
        char b[4];
        std::snprintf(b, sizeof b, i ? " %02x" : "%02x", e.data[i]);
        s += b;
    }
    s += "] ";
    s += USBD_SUCCESS(e.status) ? "ok" : UsbdStatusName(e.status);
    return s;
}

std::string FormatSensorWrite(const SensorWrite& w) {
    char line[96];
    std::snprintf(line, sizeof line, "reg 0x%02X = 0x%0*X (page %u): %s", w.reg, w.width == 2 ? 4 : 2, w.value,
                  w.page, WriteFateName(w.fate));
    return line;
}

struct VirtualCamera::Impl {
    explicit Impl(const CameraConfig& c)
        : config(c), sensor(c.sensor), renderer(c.seed), faultRng(c.seed ^ 0xFA17) {
        renderer.setScene(c.scene);
        configDescriptor = BuildConfiguration(c.speed);
        regs.fill(0);
        eeprom.fill(0xFF);
        ext8176 = c.pins8176 | 0x40;
        ext8170 = c.pins8170;
    }

    CameraConfig config;
    mutable std::mutex mutex;
    std::array<uint8_t, 0x10000> regs{};
    std::array<uint8_t, kEepromSize> eeprom{};
    uint8_t ext8176 = 0x40, ext8170 = 0;
    bool buttonPressed = false;
    std::vector<uint8_t> sensorFifo;
    int windowAxis = 0;  // 1 rows, 2 columns
    int windowIndex = 0;
    // Bytes as they arrive, and the window in force: a table takes effect when its axis is
    // closed (0x810A = 0) after all its bytes.
    std::array<uint8_t, 8> rowStage{};
    std::array<uint8_t, 4> colStage{};
    std::array<uint8_t, 8> rowBytes{};
    std::array<uint8_t, 4> colBytes{};
    bool rowsSet = false, colsSet = false;
    SensorModel sensor;
    FrameRenderer renderer;
    Faults faults;
    std::mt19937_64 faultRng;
    std::vector<uint8_t> configDescriptor;
    std::vector<ControlLogEntry> log;
    std::vector<ProtocolError> protocolErrors;
    std::vector<SensorWrite> sensorWrites;
    std::function<void(const ControlLogEntry&)> observer;
    std::function<void(uint64_t, const std::vector<uint8_t>&)> frameObserver;
    platform::usb::UsbPortLink* link = nullptr;
    uint8_t configuration = 0;
    uint8_t alternate = 0;
    bool suspended = false;
    bool removalRequested = false;
    bool disableRequested = false;

    // Sensor timeline (bus seconds).
    bool running = false;
    double nextFrameEnd = 0;
    uint64_t completed = 0;
    ExposureParams latest;  // the last completed sensor frame
    // Transmitter.
    bool sending = false;
    bool gapSent = true;
    uint64_t sentUpTo = 0;  // sensor frames already taken for sending
    std::vector<uint8_t> frame;      // frame being sent: prefix + samples
    std::vector<uint8_t> lastSent;
    size_t offset = 0;
    bool corruptThisFrame = false;
    uint32_t packetInFrame = 0;
    uint64_t framesSent = 0;
    ULONGLONG lastBusFrame = 0;
    bool haveBusFrame = false;

    double busFrameSeconds() const { return config.speed == LinkSpeed::High ? 125e-6 : 1e-3; }
    uint32_t altCapacity() const {
        const uint16_t w = (config.speed == LinkSpeed::High ? kHighSpeedPacket : kFullSpeedPacket)[alternate & 3];
        return config.speed == LinkSpeed::High ? UsbEndpointBytesPerInterval(w) : (w & 0x7FFu);
    }

    // ---- Registers -------------------------------------------------------------------------

    uint8_t pinLevel8176() const {
        uint8_t ext = ext8176;
        if (buttonPressed) ext &= static_cast<uint8_t>(~0x40);
        if (config.buttonWiring == 1) ext = static_cast<uint8_t>(buttonPressed ? ext & ~0x08 : ext | 0x08);
        if (config.buttonWiring == 2) ext = static_cast<uint8_t>(buttonPressed ? ext | 0x08 : ext & ~0x08);
        const uint8_t dir = regs[0x8177];
        return static_cast<uint8_t>((regs[0x8176] & dir) | (ext & ~dir));
    }

    uint8_t readRegister(uint16_t a) const {
        switch (a) {
        case 0x8140: return config.speed == LinkSpeed::Full ? 0x40 : 0x00;
        case 0x8176: return pinLevel8176();
        case 0x8170: {
            const uint8_t dir = regs[0x8172];
            return static_cast<uint8_t>((regs[0x8170] & dir) | (ext8170 & ~dir));
        }
        case 0x8163:
            if (config.buttonWiring == 3)
                return static_cast<uint8_t>(buttonPressed ? regs[a] | 1 : regs[a] & ~1);
            return regs[a];
        default: return regs[a];
        }
    }

    void writeRegister(uint16_t a, uint8_t v) {
        switch (a) {
        case 0x8140: return;  // read-only speed strap
        case 0x810A:
            if (v == 0 && windowAxis == 1 && windowIndex == 8) {
                rowBytes = rowStage;
                rowsSet = true;
            } else if (v == 0 && windowAxis == 2 && windowIndex == 4) {
                colBytes = colStage;
                colsSet = true;
            }
            windowAxis = v;
            windowIndex = 0;
            break;
        case 0x8106:
            if (windowAxis == 1 && windowIndex < 8) rowStage[windowIndex++] = v;
            break;
        case 0x8107:
            if (windowAxis == 2 && windowIndex < 4) colStage[windowIndex++] = v;
            break;
        case 0x816C:
            if (sensorFifo.size() < 16) sensorFifo.push_back(v);
            break;
        case 0x8168: {
            regs[a] = v;
            const int n = std::min<int>(v & 0x07, static_cast<int>(sensorFifo.size()));
            sensorBusTransfer(regs[0x816A], regs[0x816B], sensorFifo.data(), n);
            sensorFifo.clear();
            return;
        }
        default: break;
        }
        regs[a] = v;
    }

    void sensorBusTransfer(uint8_t address, uint8_t reg, const uint8_t* bytes, int n) {
        if (n <= 0) return;
        // Only the fitted sensor answers its address; anything else is not acknowledged.
        if (sensor.family().busAddress == 0 || address != sensor.family().busAddress) return;
        uint16_t value = 0;
        for (int i = 0; i < n && i < 2; ++i) value = static_cast<uint16_t>(value << 8 | bytes[i]);
        const uint8_t page = sensor.page();
        // An unpowered sensor, or one held in reset, does not answer: the write is lost.
        const WriteFate fate = powered() ? sensor.busWrite(reg, bytes, n) : WriteFate::NotPowered;
        sensorWrites.push_back(SensorWrite{address, reg, value, n, fate, page});
    }

    // ---- Geometry and timing ----------------------------------------------------------------

    uint32_t rowFirst() const { return static_cast<uint32_t>(rowBytes[0]) << 8 | rowBytes[1]; }
    uint32_t rowEnd() const { return static_cast<uint32_t>(rowBytes[4]) << 8 | rowBytes[5]; }
    uint32_t colFirst() const { return static_cast<uint32_t>(colBytes[0]) << 8 | colBytes[1]; }
    uint32_t colEnd() const { return static_cast<uint32_t>(colBytes[2]) << 8 | colBytes[3]; }
    // The rows run from the first up to (not including) the end row; the columns include both
    // ends. Either is clipped by what the sensor outputs.
    uint32_t width() const {
        if (!colsSet) return 0;
        const uint32_t first = colFirst(), end = colEnd(), out = sensor.outputWidth();
        if (end < first || first >= out) return 0;
        return std::min(end - first + 1, out - first);
    }
    uint32_t height() const {
        if (!rowsSet) return 0;
        const uint32_t first = rowFirst(), end = rowEnd(), out = sensor.outputHeight();
        if (end <= first || first >= out) return 0;
        return std::min(end - first, out - first);
    }

    bool clockRunning() const { return (regs[0x8114] & 0xA0) == 0xA0; }
    bool powered() const {
        const uint8_t mask = sensor.family().pinMask;
        return (regs[0x8177] & mask) == mask && (pinLevel8176() & mask) == sensor.family().pinRun;
    }
    bool outputting() const {
        return clockRunning() && powered() && !sensor.softStandby() && width() > 0 && height() > 0;
    }
    bool canRun() const { return configuration != 0 && alternate != 0 && !suspended && outputting(); }
    double lineTime() const { return sensor.lineTime(regs[0x8115], regs[0x8114]); }
    double framePeriod() const { return lineTime() * sensor.frameLines(); }

    ExposureParams params(double frameEnd) const {
        ExposureParams p;
        p.width = width();
        p.height = height();
        // The lens images the scene onto the sensor's field of view; the window picks its part.
        const FieldOfView fov = sensor.fieldOfView();
        p.originX = static_cast<int32_t>(colFirst()) - fov.x;
        p.originY = static_cast<int32_t>(rowFirst()) - fov.y;
        p.arrayWidth = fov.width;
        p.arrayHeight = fov.height;
        p.lineTime = lineTime();
        p.shutterLines = std::max(sensor.shutterLines(), 1u);
        p.gain = sensor.gain();
        p.mirror = sensor.mirrored();
        p.flip = sensor.flipped();
        // Line y of the window finishes its exposure when it is read out.
        p.readoutStart = frameEnd - (static_cast<double>(rowFirst()) + p.height) * p.lineTime;
        p.sensitivity = sensor.family().sensitivity;
        p.blackLevel = sensor.family().blackLevel;
        const SensorCharacter& character = Character(sensor.family().kind);
        for (int c = 0; c < 3; ++c) {
            p.channel[c] = character.channel[c];
            for (int k = 0; k < 3; ++k) p.crosstalk[c][k] = character.crosstalk[c][k];
        }
        p.readNoise = character.readNoise;
        p.frameIndex = completed;
        return p;
    }

    void advanceSensor(double t) {
        if (!canRun()) {
            running = false;
            return;
        }
        if (!running) {
            running = true;
            sentUpTo = completed;  // frames from before a pause are stale
            nextFrameEnd = t + framePeriod();
            return;
        }
        int guard = 0;
        while (nextFrameEnd <= t) {
            ++completed;
            latest = params(nextFrameEnd);
            nextFrameEnd += framePeriod();
            if (++guard > 100000) {  // a very long silence: restart the timeline
                nextFrameEnd = t + framePeriod();
                break;
            }
        }
    }

    // ---- Packets ----------------------------------------------------------------------------

    void beginFrame() {
        const ExposureParams p = latest;
        sentUpTo = completed;
        const size_t samples = static_cast<size_t>(p.width) * p.height;
        frame.resize(2 + samples);
        frame[0] = 0x00;
        frame[1] = 0x00;
        renderer.render(p, frame.data() + 2);
        const FaultPlan plan = faults.get();
        if (plan.frameLengthDelta < 0) {
            frame.resize(frame.size() - std::min<size_t>(frame.size(), static_cast<size_t>(-plan.frameLengthDelta)));
        } else if (plan.frameLengthDelta > 0) {
            frame.resize(frame.size() + static_cast<size_t>(plan.frameLengthDelta), 0x10);
        }
        corruptThisFrame = plan.corruptHeaderRate > 0 &&
                           std::uniform_real_distribution<double>(0, 1)(faultRng) < plan.corruptHeaderRate;
        offset = 0;
        packetInFrame = 0;
        sending = !frame.empty();
        gapSent = false;
    }

    void endFrame() {
        sending = false;
        lastSent.swap(frame);
        if (frameObserver) frameObserver(framesSent, lastSent);
        ++framesSent;
        const FaultPlan plan = faults.get();
        const int64_t removeAt = plan.removeAfterFrames;
        if (removeAt >= 0 && framesSent >= static_cast<uint64_t>(removeAt) && link && !removalRequested) {
            removalRequested = true;
            link->requestSurpriseRemoval();
        }
        const int64_t disableAt = plan.disablePortAfterFrames;
        if (disableAt >= 0 && framesSent >= static_cast<uint64_t>(disableAt) && link && !disableRequested) {
            disableRequested = true;
            link->requestPortDisable();
        }
    }

    // One (micro)frame of the video endpoint. `slot` null: the host was not listening.
    void packet(ULONGLONG busFrame, IsoPacketSlot* slot) {
        advanceSensor((static_cast<double>(busFrame) + 1) * busFrameSeconds());
        uint32_t capacity = altCapacity();
        if (slot) capacity = std::min(capacity, slot->capacity);
        if (slot) {
            slot->length = 0;
            slot->status = USBD_STATUS_SUCCESS;
        }
        if (suspended) {
            if (slot) slot->status = USBD_STATUS_DEV_NOT_RESPONDING;
            return;
        }
        if (!sending) {
            if (gapSent && running && completed > sentUpTo && capacity > 4) {
                beginFrame();
            } else {
                gapSent = true;  // a zero-length packet between frames
                return;
            }
        }
        if (capacity <= 4) {
            gapSent = true;
            return;
        }
        const size_t chunk = std::min<size_t>(capacity - 4, frame.size() - offset);
        if (slot) {
            slot->data[0] = (corruptThisFrame && packetInFrame == 0) ? 0x00 : 0xFF;
            slot->data[1] = 0xFF;
            slot->data[2] = static_cast<uint8_t>(framesSent);
            slot->data[3] = static_cast<uint8_t>(packetInFrame);
            std::memcpy(slot->data + 4, frame.data() + offset, chunk);
            slot->length = static_cast<ULONG>(chunk + 4);
        }
        offset += chunk;
        ++packetInFrame;
        if (offset >= frame.size()) endFrame();
    }

    void isoIn(ULONGLONG firstFrame, std::span<IsoPacketSlot> packets) {
        // Frames nobody listened to still passed: the camera sent into the void.
        if (haveBusFrame && firstFrame > lastBusFrame + 1) {
            ULONGLONG missed = firstFrame - lastBusFrame - 1;
            ULONGLONG f = lastBusFrame + 1;
            if (missed > 200000) {  // over 25 s: start afresh rather than replay it
                f = firstFrame - 1;
                sending = false;
                gapSent = true;
                running = false;
            }
            for (; f < firstFrame; ++f) packet(f, nullptr);
        }
        const bool failAll = faults.take(&FaultPlan::failTransfers);
        const double errorRate = faults.get().packetErrorRate;
        std::uniform_real_distribution<double> uni(0, 1);
        for (size_t i = 0; i < packets.size(); ++i) {
            packet(firstFrame + i, &packets[i]);
            if (failAll || (errorRate > 0 && uni(faultRng) < errorRate)) {
                packets[i].length = 0;
                packets[i].status = failAll ? USBD_STATUS_DEV_NOT_RESPONDING : USBD_STATUS_CRC;
            }
        }
        lastBusFrame = firstFrame + packets.size() - 1;
        haveBusFrame = true;
    }

    void resetStream() {
        running = false;
        sending = false;
        gapSent = true;
        sentUpTo = completed;
    }

    // ---- Control requests -------------------------------------------------------------------

    // A request the bridge does not understand is stalled before any of it is carried out; the
    // reason is kept for tests. Returns an empty string when the request fits the protocol.
    static std::string checkBridgeRequest(uint8_t requestType, bool in, uint16_t op, uint16_t index,
                                          std::span<const UCHAR> data) {
        if ((requestType & 0x7F) != 0x40) return "not a vendor request to the device";
        switch (op) {
        case 0x12:
            if (!in) return "EEPROM read sent OUT";
            if (data.empty()) return "EEPROM read of no bytes";
            if (static_cast<size_t>(index) + data.size() > kEepromSize) return "EEPROM read past the end";
            return {};
        case 0x13:
            if (in) return "register write sent IN";
            if (data.empty()) return "register write of no bytes";
            // The sensor bus starts only from a whole sequence in one batch.
            if (index <= 0x8168 && static_cast<size_t>(index) + data.size() > 0x8168)
                return "sensor-bus control written outside a sensor write";
            return {};
        case 0x14:
            if (!in) return "register read sent OUT";
            if (data.empty()) return "register read of no bytes";
            return {};
        case 0x19: return checkBatch(in, index, data);
        default: return "unknown operation";
        }
    }

    static std::string checkBatch(bool in, uint16_t index, std::span<const UCHAR> data) {
        if (in) return "batch sent IN";
        if (index != 0) return "batch with a non-zero index";
        if (data.empty() || data.size() % 4 != 0) return "batch not made of whole records";
        const size_t records = data.size() / 4;
        auto cmd = [&](size_t i) { return data[4 * i]; };
        auto addr = [&](size_t i) { return static_cast<uint16_t>(data[4 * i + 1] | data[4 * i + 2] << 8); };
        auto val = [&](size_t i) { return data[4 * i + 3]; };
        bool sensorSequence = false;
        for (size_t i = 0; i < records; ++i) {
            const uint8_t c = cmd(i);
            if (c != 0x11 && c != 0x13 && c != 0x23) return "record with an unknown command";
            if (c == 0x11 && addr(i) >= kEepromSize) return "EEPROM record past the end";
            if (c == 0x23 || (c == 0x13 && addr(i) == 0x8168)) sensorSequence = true;
        }
        if (!sensorSequence) return {};
        // A sensor-bus write: the two prepare records, bus address, register index, 1 to 4 data
        // bytes, then the control byte that starts the transfer, and nothing else.
        if (records < 6 || records > 9) return "sensor write with a wrong number of records";
        const size_t n = records - 5;
        if (cmd(0) != 0x23 || addr(0) != 0x8174 || val(0) != 0x06 || cmd(1) != 0x23 || addr(1) != 0x8162 ||
            val(1) != 0x80)
            return "sensor write without its prepare records";
        if (cmd(2) != 0x13 || addr(2) != 0x816A) return "sensor write without its bus address";
        if (cmd(3) != 0x13 || addr(3) != 0x816B) return "sensor write without its register index";
        for (size_t i = 4; i < 4 + n; ++i)
            if (cmd(i) != 0x13 || addr(i) != 0x816C) return "sensor write with a misplaced data record";
        const size_t last = records - 1;
        if (cmd(last) != 0x13 || addr(last) != 0x8168) return "sensor write without its control record";
        if (val(last) != 0x10 + n && val(last) != 0x90 + n) return "sensor write with a wrong control byte";
        return {};
    }

    ControlResult bridgeRequest(uint16_t op, uint16_t index, std::span<UCHAR> data) {
        ControlResult r{USBD_STATUS_SUCCESS, static_cast<ULONG>(data.size())};
        switch (op) {
        case 0x12:  // EEPROM read
            for (size_t i = 0; i < data.size(); ++i) data[i] = eeprom[index + i];
            break;
        case 0x13:  // direct register write
            for (size_t i = 0; i < data.size(); ++i) writeRegister(static_cast<uint16_t>(index + i), data[i]);
            break;
        case 0x14:  // register read
            for (size_t i = 0; i < data.size(); ++i) data[i] = readRegister(static_cast<uint16_t>(index + i));
            break;
        case 0x19:  // batch of 4-byte records, already checked as a whole
            for (size_t i = 0; i + 4 <= data.size(); i += 4) {
                const uint8_t cmd = data[i];
                const uint16_t addr = static_cast<uint16_t>(data[i + 1] | data[i + 2] << 8);
                const uint8_t v = data[i + 3];
                if (cmd == 0x11) {
                    eeprom[addr] = v;
                } else {
                    // A sensor write's data bytes are only those of its own sequence.
                    if (cmd == 0x23) sensorFifo.clear();
                    writeRegister(addr, v);
                }
            }
            break;
        default: break;
        }
        return r;
    }
};

// ---- VirtualCamera ----------------------------------------------------------------------------

VirtualCamera::VirtualCamera(CameraConfig config) : impl_(std::make_unique<Impl>(config)) {}
VirtualCamera::~VirtualCamera() = default;

const CameraConfig& VirtualCamera::config() const { return impl_->config; }

std::vector<ControlLogEntry> VirtualCamera::requestLog() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}
void VirtualCamera::clearRequestLog() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}
std::vector<ProtocolError> VirtualCamera::protocolErrors() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->protocolErrors;
}
void VirtualCamera::clearProtocolErrors() {
    std::lock_guard lock(impl_->mutex);
    impl_->protocolErrors.clear();
}
std::string FormatProtocolError(const ProtocolError& e) { return e.reason + ": " + FormatLogEntry(e.request); }
void VirtualCamera::setRequestObserver(std::function<void(const ControlLogEntry&)> observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}
void VirtualCamera::setFrameObserver(std::function<void(uint64_t, const std::vector<uint8_t>&)> observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->frameObserver = std::move(observer);
}
std::vector<SensorWrite> VirtualCamera::sensorWrites() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sensorWrites;
}
std::vector<SensorWrite> VirtualCamera::strayWrites() const {
    std::lock_guard lock(impl_->mutex);
    std::vector<SensorWrite> stray;
    for (const SensorWrite& w : impl_->sensorWrites)
        if (w.fate == WriteFate::UnknownRegister || w.fate == WriteFate::WrongPage) stray.push_back(w);
    return stray;
}
bool VirtualCamera::sensorPowered() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->powered();
}
bool VirtualCamera::sensorInStandby() const {
    std::lock_guard lock(impl_->mutex);
    return !impl_->powered() || impl_->sensor.softStandby();
}
bool VirtualCamera::windowProgrammed() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->rowsSet && impl_->colsSet;
}
bool VirtualCamera::sensorOutputting() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->outputting();
}
void VirtualCamera::clearSensorWrites() {
    std::lock_guard lock(impl_->mutex);
    impl_->sensorWrites.clear();
}
uint8_t VirtualCamera::bridgeRegister(uint16_t address) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->readRegister(address);
}
void VirtualCamera::setBridgeRegister(uint16_t address, uint8_t value) {
    std::lock_guard lock(impl_->mutex);
    impl_->writeRegister(address, value);
}
void VirtualCamera::writeSensorRegister(uint8_t reg, uint16_t value, int bytes) {
    std::lock_guard lock(impl_->mutex);
    uint8_t b[2] = {static_cast<uint8_t>(bytes == 2 ? value >> 8 : value), static_cast<uint8_t>(value)};
    impl_->sensorBusTransfer(impl_->sensor.family().busAddress, reg, b, bytes == 2 ? 2 : 1);
}
uint16_t VirtualCamera::sensorRegister(uint16_t reg) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sensor.reg(reg);
}
uint8_t VirtualCamera::eepromByte(uint16_t address) const {
    std::lock_guard lock(impl_->mutex);
    return address < kEepromSize ? impl_->eeprom[address] : 0xFF;
}
void VirtualCamera::setEeprom(uint16_t address, uint8_t value) {
    std::lock_guard lock(impl_->mutex);
    if (address < kEepromSize) impl_->eeprom[address] = value;
}
uint8_t VirtualCamera::selectedAlternateSetting() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->alternate;
}
uint8_t VirtualCamera::configurationValue() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->configuration;
}
bool VirtualCamera::suspended() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->suspended;
}
uint32_t VirtualCamera::frameWidth() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->width();
}
uint32_t VirtualCamera::frameHeight() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->height();
}
uint64_t VirtualCamera::framesSent() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->framesSent;
}
uint64_t VirtualCamera::sensorFrames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->completed;
}
bool VirtualCamera::sensorRunning() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->canRun();
}
double VirtualCamera::sensorFramePeriod() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->framePeriod();
}
uint32_t VirtualCamera::shutterLines() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sensor.shutterLines();
}
double VirtualCamera::sensorGain() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sensor.gain();
}
double VirtualCamera::lineTime() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lineTime();
}
std::vector<uint8_t> VirtualCamera::renderFrame(double readoutStart) {
    std::lock_guard lock(impl_->mutex);
    ExposureParams p = impl_->params(0);
    p.readoutStart = readoutStart;
    std::vector<uint8_t> out(static_cast<size_t>(p.width) * p.height);
    impl_->renderer.render(p, out.data());
    return out;
}
std::vector<uint8_t> VirtualCamera::lastSentFrame() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lastSent;
}
void VirtualCamera::pressButton(bool pressed) {
    std::lock_guard lock(impl_->mutex);
    impl_->buttonPressed = pressed;
}
bool VirtualCamera::indicatorLit() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pinLevel8176() & 0x10;
}
void VirtualCamera::setScene(const SceneConfig& scene) { setScene(scene, nullptr); }
bool VirtualCamera::setScene(const SceneConfig& scene, std::string* error) {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->renderer.setScene(scene, error)) return false;
    impl_->config.scene = scene;
    return true;
}
SceneConfig VirtualCamera::scene() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->renderer.scene();
}
Faults& VirtualCamera::faults() { return impl_->faults; }

LinkSpeed VirtualCamera::linkSpeed() const { return impl_->config.speed; }

void VirtualCamera::attached(platform::usb::UsbPortLink* link) {
    std::lock_guard lock(impl_->mutex);
    impl_->link = link;
    impl_->removalRequested = false;
    impl_->disableRequested = false;
}

ControlResult VirtualCamera::getDescriptor(UCHAR type, UCHAR index, USHORT, std::span<UCHAR> out) {
    std::lock_guard lock(impl_->mutex);
    if (impl_->faults.take(&FaultPlan::failDescriptorReads)) return {USBD_STATUS_STALL_PID, 0};
    std::vector<uint8_t> d;
    if (type == USB_DEVICE_DESCRIPTOR_TYPE && index == 0) {
        const auto& c = impl_->config;
        d = {18, USB_DEVICE_DESCRIPTOR_TYPE, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 64,
             static_cast<uint8_t>(c.vendorId), static_cast<uint8_t>(c.vendorId >> 8),
             static_cast<uint8_t>(c.productId), static_cast<uint8_t>(c.productId >> 8), 0x01, 0x01, 0, 0, 0, 1};
    } else if (type == USB_CONFIGURATION_DESCRIPTOR_TYPE && index == 0) {
        d = impl_->configDescriptor;
    } else {
        return {USBD_STATUS_STALL_PID, 0};
    }
    const size_t n = std::min(d.size(), out.size());
    std::memcpy(out.data(), d.data(), n);
    return {USBD_STATUS_SUCCESS, static_cast<ULONG>(n)};
}

ControlResult VirtualCamera::controlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup, std::span<UCHAR> data) {
    ControlLogEntry entry;
    std::function<void(const ControlLogEntry&)> observer;
    ControlResult result;
    {
        std::lock_guard lock(impl_->mutex);
        const bool in = setup.bmRequestType & 0x80;
        entry.in = in;
        entry.requestType = setup.bmRequestType;
        entry.request = setup.bRequest;
        entry.value = setup.wValue;
        entry.index = setup.wIndex;
        entry.length = static_cast<uint16_t>(data.size());
        entry.frame = impl_->link ? impl_->link->currentFrame() : 0;
        if (!in) entry.data.assign(data.begin(), data.end());
        const bool vendor = (setup.bmRequestType & 0x60) == 0x40;
        if (impl_->faults.take(&FaultPlan::failControlRequests)) {
            result = {USBD_STATUS_STALL_PID, 0};
        } else if (impl_->faults.take(&FaultPlan::hangControlRequests)) {
            result = {USBD_STATUS_PENDING, 0};
        } else if (vendor && setup.bRequest == kBridgeRequest) {
            std::string why = Impl::checkBridgeRequest(setup.bmRequestType, in, setup.wValue, setup.wIndex, data);
            if (why.empty()) {
                result = impl_->bridgeRequest(setup.wValue, setup.wIndex, data);
            } else {
                result = {USBD_STATUS_STALL_PID, 0};
                ControlLogEntry refused = entry;
                refused.status = result.status;
                impl_->protocolErrors.push_back(ProtocolError{std::move(refused), std::move(why)});
            }
        } else if (!vendor && setup.bRequest == 0x00 && in) {  // GET_STATUS
            std::fill(data.begin(), data.end(), 0);
            result = {USBD_STATUS_SUCCESS, static_cast<ULONG>(std::min<size_t>(2, data.size()))};
        } else {
            result = {USBD_STATUS_STALL_PID, 0};
        }
        if (in && USBD_SUCCESS(result.status)) entry.data.assign(data.begin(), data.begin() + result.length);
        entry.status = result.status;
        impl_->log.push_back(entry);
        observer = impl_->observer;
    }
    if (observer) observer(entry);
    return result;
}

USBD_STATUS VirtualCamera::setConfiguration(UCHAR value) {
    std::lock_guard lock(impl_->mutex);
    if (value > 1) return USBD_STATUS_STALL_PID;
    impl_->configuration = value;
    impl_->alternate = 0;
    impl_->resetStream();
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS VirtualCamera::setInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
    std::lock_guard lock(impl_->mutex);
    if (interfaceNumber != 0 || alternateSetting > 3 || impl_->configuration == 0) return USBD_STATUS_STALL_PID;
    if (impl_->faults.get().refuseAlternateMask & (1u << alternateSetting)) return USBD_STATUS_STALL_PID;
    impl_->alternate = alternateSetting;
    impl_->resetStream();
    return USBD_STATUS_SUCCESS;
}

void VirtualCamera::isochronousIn(UCHAR endpointAddress, ULONGLONG firstFrame, std::span<IsoPacketSlot> packets) {
    std::lock_guard lock(impl_->mutex);
    if (endpointAddress != kIsoEndpoint) {
        for (auto& p : packets) {
            p.length = 0;
            p.status = USBD_STATUS_STALL_PID;
        }
        return;
    }
    impl_->isoIn(firstFrame, packets);
}

BulkResult VirtualCamera::bulkOrInterrupt(UCHAR endpointAddress, ULONGLONG, std::span<UCHAR>) {
    // The interrupt endpoint has nothing to report (the button is read through 0x8176); a
    // stall is given on request.
    if (endpointAddress == kInterruptEndpoint && impl_->faults.take(&FaultPlan::stallInterrupt))
        return {USBD_STATUS_STALL_PID, 0, false};
    return {USBD_STATUS_SUCCESS, 0, true};
}

void VirtualCamera::clearHalt(UCHAR) {}

void VirtualCamera::portReset() {
    std::lock_guard lock(impl_->mutex);
    impl_->configuration = 0;
    impl_->alternate = 0;
    impl_->resetStream();
}

void VirtualCamera::suspend(bool suspended) {
    std::lock_guard lock(impl_->mutex);
    impl_->suspended = suspended;
    if (suspended) impl_->resetStream();
}

}  // namespace sim
