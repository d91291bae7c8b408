/*
 * Simulates the camera behind a USB device: most VirtualCamera entry points take one mutex and
 * then work on the Impl state. Vendor control requests become bridge register reads and writes,
 * and register writes may pass on to the sensor model as bus transfers. Each isochronous packet
 * first advances the sensor timeline to the end of its bus (micro)frame. It then starts a waiting
 * frame in the transmitter or sends that frame's next slice. Fault plans, a request log, protocol
 * errors and sensor writes are kept for inspection.
 */
#include "sim/virtual_camera.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "sim/bounded_log.h"
#include "sim/bridge_protocol.h"
#include "sim/bridge_registers.h"
#include "sim/lens.h"
#include "sim/renderer.h"
#include "sim/snapshot_button.h"
#include "sim/sensor_timeline.h"
#include "sim/transmitter.h"
#include "sim/usb_descriptors.h"

namespace sim {

using platform::usb::BulkResult;
using platform::usb::ControlResult;
using platform::usb::IsoPacketSlot;
using platform::usb::LinkSpeed;

// Direction is padded to three characters so IN and OUT align. Data bytes are space-separated, and
// the line ends in ok or the status name.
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

// A 2-byte write shows four hex digits and a 1-byte write two, so value 0x12 of width 2 prints
// 0x0012.
std::string FormatSensorWrite(const SensorWrite& w) {
    char line[96];
    std::snprintf(line, sizeof line, "reg 0x%02X = 0x%0*X (page %u): %s", w.reg, w.width == 2 ? 4 : 2, w.value,
                  w.page, WriteFateName(w.fate));
    return line;
}

// Impl methods take no lock themselves; the VirtualCamera methods lock mutex around calls into
// them.
struct VirtualCamera::Impl {
    // The fault generator gets the same seed mixed with a constant, so runs with one seed repeat
    // the same faults. The configuration descriptor is built once, for the configured speed.
    explicit Impl(const CameraConfig& c)
        : config(c),
          registers(c.speed, c.pins8176, c.pins8170, c.buttonWiring),
          sensor(c.sensor),
          renderer(c.seed),
          faultRng(c.seed ^ 0xFA17),
          configDescriptor(ConfigurationDescriptor(c.speed)),
          log(c.logCapacity),
          protocolErrors(c.logCapacity),
          sensorWrites(c.logCapacity) {
        renderer.setScene(c.scene);
    }

    CameraConfig config;
    mutable std::mutex mutex;
    BridgeRegisters registers;
    SnapshotButton button;
    SensorModel sensor;
    SensorTimeline timeline;
    Transmitter transmitter;
    FrameRenderer renderer;
    Faults faults;
    std::mt19937_64 faultRng;
    std::vector<uint8_t> configDescriptor;
    BoundedLog<ControlLogEntry> log;
    BoundedLog<ProtocolError> protocolErrors;
    BoundedLog<SensorWrite> sensorWrites;
    std::function<void(const ControlLogEntry&)> observer;
    std::function<void(uint64_t, const std::vector<uint8_t>&)> frameObserver;
    // Null until attached. Without a link, no removal or disable fault is raised and logged
    // requests get frame 0.
    platform::usb::UsbPortLink* link = nullptr;
    uint8_t configuration = 0;
    uint8_t alternate = 0;
    bool suspended = false;
    bool removalRequested = false;
    // Each request is made at most once per attachment; attached clears both flags.
    bool disableRequested = false;
    // The last bus (micro)frame the video endpoint was polled for.
    ULONGLONG lastBusFrame = 0;
    // False until the first isochronous call, so that call does not replay frames before it.
    bool haveBusFrame = false;

    double busFrameSeconds() const { return config.speed == LinkSpeed::High ? 125e-6 : 1e-3; }

    // ---- Registers and the sensor bus -------------------------------------------------------

    void writeRegister(uint16_t address, uint8_t value) {
        // Power is sampled before and after, so only the write that turns the sensor on resets it.
        // A bus transfer caused by the same write is delivered before that reset.
        const bool wasPowered = powered();
        if (const auto transfer = registers.write(address, value))
            sensorBusTransfer(transfer->busAddress, transfer->reg, transfer->bytes.data(), transfer->count);
        // A sensor that comes out of power-down or reset starts from its power-on registers.
        if (!wasPowered && powered()) sensor.reset();
    }

    void sensorBusTransfer(uint8_t address, uint8_t reg, const uint8_t* bytes, int n) {
        if (n <= 0) return;
        // Only the fitted sensor answers its address; anything else is not acknowledged.
        if (sensor.family().busAddress == 0 || address != sensor.family().busAddress) return;
        uint16_t value = 0;
        // The first one or two bytes form the logged value, most significant first: bytes 0x12
        // 0x34 give 0x1234. Further bytes reach the sensor but not the value.
        for (int i = 0; i < n && i < 2; ++i) value = static_cast<uint16_t>(value << 8 | bytes[i]);
        // Read before the write, so a write that switches pages is logged under the page it was
        // sent to.
        const uint8_t page = sensor.page();
        // An unpowered sensor, or one held in reset, does not answer: the write is lost.
        const WriteFate fate = powered() ? sensor.busWrite(reg, bytes, n) : WriteFate::NotPowered;
        sensorWrites.push(SensorWrite{address, reg, value, n, fate, page});
    }

    // ---- Geometry and timing ----------------------------------------------------------------

    // The rows run from the first up to (not including) the end row; the columns include both
    // ends. Either is clipped by what the sensor outputs.
    uint32_t width() const {
        const CaptureWindowTables& w = registers.window();
        if (!w.colsSet) return 0;
        const uint32_t out = sensor.outputWidth();
        // Example: columns 4 to 355 give 352. If the sensor outputs only 300 columns, the width is
        // clipped to 296. A reversed range, or one starting past the output, gives 0, which stops
        // output.
        if (w.colEnd < w.colFirst || w.colFirst >= out) return 0;
        return std::min(w.colEnd - w.colFirst + 1, out - w.colFirst);
    }
    uint32_t height() const {
        const CaptureWindowTables& w = registers.window();
        if (!w.rowsSet) return 0;
        const uint32_t out = sensor.outputHeight();
        // Rows 2 to 290 give 288 lines. rowEnd equal to rowFirst is an empty window.
        if (w.rowEnd <= w.rowFirst || w.rowFirst >= out) return 0;
        return std::min(w.rowEnd - w.rowFirst, out - w.rowFirst);
    }

    bool powered() const {
        const uint8_t mask = sensor.family().pinMask;
        // Every pin in the family's mask must be an output, and their levels must equal pinRun
        // exactly. Pins outside the mask do not matter.
        return (registers.pinDirection() & mask) == mask && (registers.pinLevels() & mask) == sensor.family().pinRun;
    }
    bool outputting() const {
        return registers.clockRunning() && powered() && !sensor.softStandby() && width() > 0 && height() > 0;
    }
    // Besides an outputting sensor, the host must have configured the device, chosen a nonzero
    // alternate setting and not suspended it.
    bool canRun() const { return configuration != 0 && alternate != 0 && !suspended && outputting(); }
    double lineTime() const { return sensor.lineTime(registers.clockDivider(), registers.clockControl()); }
    double framePeriod() const { return lineTime() * sensor.frameLines(); }

    // Reads the registers and sensor as they stand when called, not as they were while the frame
    // was exposed.
    ExposureParams params(double frameEnd, uint64_t frameIndex) const {
        const CaptureWindowTables& w = registers.window();
        ExposureParams p;
        p.width = width();
        p.height = height();
        // The lens images the scene onto the sensor's field of view; the window picks its part.
        const FieldOfView fov = sensor.fieldOfView();
        // Origin and active edges are relative to the window's first row and column, so a window
        // starting left of the active area gets a positive activeLeft.
        p.originX = static_cast<int32_t>(w.colFirst) - fov.x;
        p.originY = static_cast<int32_t>(w.rowFirst) - fov.y;
        p.arrayWidth = fov.width;
        p.arrayHeight = fov.height;
        p.lens = LensSpreadInSamples(sensor.family().kind, fov.width);
        const ActiveWindow active = sensor.activeWindow();
        p.activeLeft = active.x0 - static_cast<int32_t>(w.colFirst);
        p.activeRight = active.x1 - static_cast<int32_t>(w.colFirst);
        p.activeTop = active.y0 - static_cast<int32_t>(w.rowFirst);
        p.activeBottom = active.y1 - static_cast<int32_t>(w.rowFirst);
        p.lineTime = lineTime();
        // At least one line, so a shutter value of 0 still exposes.
        p.shutterLines = std::max(sensor.shutterLines(), 1u);
        p.gain = sensor.gain();
        p.mirror = sensor.mirrored();
        p.flip = sensor.flipped();
        // Line y of the window finishes its exposure when it is read out.
        p.readoutStart = frameEnd - (static_cast<double>(w.rowFirst) + p.height) * p.lineTime;
        p.sensitivity = sensor.family().sensitivity;
        p.blackLevel = sensor.family().blackLevel;
        const SensorCharacter& character = Character(sensor.family().kind);
        for (int c = 0; c < 3; ++c) {
            p.channel[c] = character.channel[c];
            p.wavelength[c] = character.wavelength[c];
            for (int k = 0; k < 3; ++k) p.crosstalk[c][k] = character.crosstalk[c][k];
        }
        p.overlap = character.overlap;
        p.readNoise = character.readNoise;
        p.frameIndex = frameIndex;
        return p;
    }

    void advanceSensor(double t) {
        // canRun and framePeriod are taken at this call. The lambda lets the timeline build
        // parameters for a frame end and index when it needs them.
        timeline.advance(t, canRun(), framePeriod(),
                         [this](double frameEnd, uint64_t index) { return params(frameEnd, index); });
    }

    // ---- Packets ----------------------------------------------------------------------------

    // Renders the newest sensor frame with its 2-byte prefix and hands it to the transmitter,
    // spoiled as the fault plan says.
    void beginFrame() {
        const ExposureParams p = timeline.take();
        const size_t samples = static_cast<size_t>(p.width) * p.height;
        std::vector<uint8_t> frame(2 + samples);
        frame[0] = 0x00;
        frame[1] = 0x00;
        renderer.render(p, frame.data() + 2);
        const FaultPlan plan = faults.get();
        if (plan.frameLengthDelta < 0) {
            frame.resize(frame.size() - std::min<size_t>(frame.size(), static_cast<size_t>(-plan.frameLengthDelta)));
        } else if (plan.frameLengthDelta > 0) {
            frame.resize(frame.size() + static_cast<size_t>(plan.frameLengthDelta), 0x10);
        }
        // Drawn once per frame, so the rate is the chance that a frame's first header is spoiled.
        // A rate of 0 draws nothing, which leaves the generator's sequence untouched.
        const bool corrupt = plan.corruptHeaderRate > 0 &&
                             std::uniform_real_distribution<double>(0, 1)(faultRng) < plan.corruptHeaderRate;
        // The window's lines leave the sensor one line time apart: that is how long the frame
        // takes to send.
        const double readout = static_cast<double>(p.height) * p.lineTime;
        // The pace follows the window's height, not the frame period: 288 lines of 63.5 µs take
        // 18.288 ms, which is 146 packets at high speed or 18 at full speed. At full speed, 101378
        // bytes over 18 packets would need 5633 each, more than 1023 − 4, so the bus's rate limits
        // it. The 1e6 cap keeps the cast in range.
        const auto packets = static_cast<uint32_t>(std::min(readout / busFrameSeconds(), 1e6));
        transmitter.begin(std::move(frame), corrupt, packets);
    }

    void endFrame() {
        const uint64_t sent = transmitter.framesSent();
        // The transmitter already counted the frame, so sent − 1 numbers the one just finished,
        // starting at 0.
        if (frameObserver) frameObserver(sent - 1, transmitter.lastSent());
        // When the button reports a change for this frame count, the bridge's button register
        // takes it.
        if (auto pressed = button.onFramesSent(sent)) registers.pressButton(*pressed);
        const FaultPlan plan = faults.get();
        const int64_t removeAt = plan.removeAfterFrames;
        // A negative count turns the fault off. Otherwise it fires at the first frame end that
        // reaches the count, only with a link, and once per attachment.
        if (removeAt >= 0 && sent >= static_cast<uint64_t>(removeAt) && link && !removalRequested) {
            removalRequested = true;
            link->requestSurpriseRemoval();
        }
        const int64_t disableAt = plan.disablePortAfterFrames;
        if (disableAt >= 0 && sent >= static_cast<uint64_t>(disableAt) && link && !disableRequested) {
            disableRequested = true;
            link->requestPortDisable();
        }
    }

    // One (micro)frame of the video endpoint. `slot` null: the host was not listening.
    void packet(ULONGLONG busFrame, IsoPacketSlot* slot) {
        // Sensor time is the end of this bus frame: bus frame 7 at high speed advances it to 1 ms.
        // Frames therefore keep finishing while nobody polls.
        advanceSensor((static_cast<double>(busFrame) + 1) * busFrameSeconds());
        uint32_t capacity = VideoBytesPerInterval(config.speed, alternate);
        // The host's slot can only lower the capacity. Alternate 0 gives 0, so only gaps go out.
        if (slot) capacity = std::min(capacity, slot->capacity);
        if (slot) {
            slot->length = 0;
            slot->status = USBD_STATUS_SUCCESS;
        }
        // Nothing is sent and the transmitter is left as is; suspend already reset the stream.
        if (suspended) {
            if (slot) slot->status = USBD_STATUS_DEV_NOT_RESPONDING;
            return;
        }
        if (!transmitter.sending()) {
            // A new frame starts only after a gap, with a frame waiting and room for more than the
            // header. This puts a zero-length packet between consecutive frames.
            if (transmitter.gapSent() && timeline.frameWaiting() && capacity > Transmitter::kHeaderBytes) {
                beginFrame();
            } else {
                transmitter.gap();  // a zero-length packet between frames
                return;
            }
        }
        // A mid-frame packet with no room past the header carries nothing. The frame resumes when
        // the capacity returns.
        if (capacity <= Transmitter::kHeaderBytes) {
            transmitter.gap();
            return;
        }
        if (transmitter.next(slot, capacity)) endFrame();
    }

    void isoIn(ULONGLONG firstFrame, std::span<IsoPacketSlot> packets) {
        // Frames nobody listened to still passed: the camera sent into the void.
        if (haveBusFrame && firstFrame > lastBusFrame + 1) {
            // Missed frames are replayed with null slots, so the sensor and transmitter reach
            // firstFrame as if that time had passed. With last 100 and first 104, frames 101 to
            // 103 are replayed.
            ULONGLONG missed = firstFrame - lastBusFrame - 1;
            ULONGLONG f = lastBusFrame + 1;
            // Past 200000 missed frames the stream restarts instead. One null packet at firstFrame
            // − 1 then brings the sensor clock up to date in a single step.
            if (missed > 200000) {  // over 25 s: start afresh rather than replay it
                f = firstFrame - 1;
                transmitter.abandon();
                timeline.stop();
            }
            for (; f < firstFrame; ++f) packet(f, nullptr);
        }
        // Taken once per call; when set, it spoils every packet of this call.
        const bool failAll = faults.take(&FaultPlan::failTransfers);
        const double errorRate = faults.get().packetErrorRate;
        std::uniform_real_distribution<double> uni(0, 1);
        for (size_t i = 0; i < packets.size(); ++i) {
            // The packet is produced before it is spoiled, so a failed packet's data is consumed
            // and lost, not sent again.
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
        // abandon marks the gap as sent, so the next frame may start without a zero-length packet
        // first.
        timeline.stop();
        transmitter.abandon();
    }

    // ---- Control requests -------------------------------------------------------------------

    ControlResult bridgeRequest(uint16_t operation, uint16_t index, std::span<UCHAR> data) {
        // Replies with the full data length whatever the operation. Each byte addresses index + i,
        // which wraps at 16 bits.
        ControlResult r{USBD_STATUS_SUCCESS, static_cast<ULONG>(data.size())};
        switch (static_cast<bridge::Operation>(operation)) {
        case bridge::Operation::EepromRead:
            for (size_t i = 0; i < data.size(); ++i) data[i] = registers.eeprom(static_cast<uint16_t>(index + i));
            break;
        case bridge::Operation::RegisterWrite:
            for (size_t i = 0; i < data.size(); ++i) writeRegister(static_cast<uint16_t>(index + i), data[i]);
            break;
        case bridge::Operation::RegisterRead:
            for (size_t i = 0; i < data.size(); ++i) data[i] = registers.read(static_cast<uint16_t>(index + i));
            break;
        case bridge::Operation::Batch:  // already checked as a whole
            // Records are 4 bytes each; trailing bytes short of a record are ignored.
            for (size_t i = 0; i < data.size() / 4; ++i) {
                const bridge::BatchRecord record = bridge::RecordAt(data, i);
                if (record.command == bridge::BatchCommand::EepromWrite) {
                    registers.setEeprom(record.address, record.value);
                } else {
                    // A Prepare record discards pending sensor data before its register write.
                    // Every record that is not an EEPROM write writes a register, which may reach
                    // the sensor bus.
                    if (record.command == bridge::BatchCommand::Prepare) registers.discardSensorData();
                    writeRegister(record.address, record.value);
                }
            }
            break;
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
    return impl_->log.entries();
}
void VirtualCamera::clearRequestLog() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}
uint64_t VirtualCamera::requestsDropped() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log.dropped();
}
std::vector<ProtocolError> VirtualCamera::protocolErrors() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->protocolErrors.entries();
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
    return impl_->sensorWrites.entries();
}
// Only writes the sensor rejected as an unknown register or on a wrong page count here. Writes
// lost to power-off do not.
std::vector<SensorWrite> VirtualCamera::strayWrites() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sensorWrites.entriesWhere(
        [](const SensorWrite& w) { return w.fate == WriteFate::UnknownRegister || w.fate == WriteFate::WrongPage; });
}
bool VirtualCamera::sensorPowered() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->powered();
}
bool VirtualCamera::sensorInStandby() const {
    std::lock_guard lock(impl_->mutex);
    // An unpowered sensor counts as in standby too.
    return !impl_->powered() || impl_->sensor.softStandby();
}
bool VirtualCamera::windowProgrammed() const {
    std::lock_guard lock(impl_->mutex);
    // True once both ranges were set, even if the resulting window is empty.
    return impl_->registers.window().rowsSet && impl_->registers.window().colsSet;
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
    return impl_->registers.read(address);
}
void VirtualCamera::setBridgeRegister(uint16_t address, uint8_t value) {
    std::lock_guard lock(impl_->mutex);
    impl_->writeRegister(address, value);
}
void VirtualCamera::writeSensorRegister(uint8_t reg, uint16_t value, int bytes) {
    std::lock_guard lock(impl_->mutex);
    // A 2-byte write sends the high byte then the low byte. Any other size sends only the low
    // byte: 0x1234 with 1 byte sends 0x34. The write goes to the fitted sensor's address, is
    // logged, and is lost if the sensor is unpowered.
    uint8_t b[2] = {static_cast<uint8_t>(bytes == 2 ? value >> 8 : value), static_cast<uint8_t>(value)};
    impl_->sensorBusTransfer(impl_->sensor.family().busAddress, reg, b, bytes == 2 ? 2 : 1);
}
uint16_t VirtualCamera::sensorRegister(uint16_t reg) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sensor.reg(reg);
}
uint8_t VirtualCamera::eepromByte(uint16_t address) const {
    std::lock_guard lock(impl_->mutex);
    return impl_->registers.eeprom(address);
}
void VirtualCamera::setEeprom(uint16_t address, uint8_t value) {
    std::lock_guard lock(impl_->mutex);
    impl_->registers.setEeprom(address, value);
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
    return impl_->transmitter.framesSent();
}
uint64_t VirtualCamera::sensorFrames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->timeline.completed();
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
    // Parameters come from the current state, numbered with the count of completed sensor frames.
    // The caller's readoutStart replaces the one derived from frameEnd 0. The result has no prefix
    // and leaves the transmitter untouched.
    ExposureParams p = impl_->params(0, impl_->timeline.completed());
    p.readoutStart = readoutStart;
    std::vector<uint8_t> out(static_cast<size_t>(p.width) * p.height);
    impl_->renderer.render(p, out.data());
    return out;
}
std::vector<uint8_t> VirtualCamera::lastSentFrame() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->transmitter.lastSent();
}
void VirtualCamera::pressButton(bool pressed) {
    std::lock_guard lock(impl_->mutex);
    // The bridge register gets the button's resulting state rather than the argument.
    impl_->button.set(pressed);
    impl_->registers.pressButton(impl_->button.pressed());
}
void VirtualCamera::scheduleButtonPress(uint64_t atFrame, uint64_t holdFrames) {
    std::lock_guard lock(impl_->mutex);
    impl_->button.schedule(atFrame, holdFrames);
}
uint64_t VirtualCamera::buttonPresses() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->button.presses();
}
bool VirtualCamera::indicatorLit() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->registers.pinLevels() & bridge::kPinIndicator;
}
void VirtualCamera::setScene(const SceneConfig& scene) { setScene(scene, nullptr); }
bool VirtualCamera::setScene(const SceneConfig& scene, std::string* error) {
    std::lock_guard lock(impl_->mutex);
    // The config keeps the scene only when the renderer accepts it; the one-argument overload
    // discards the error.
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
    // A new link rearms the removal and disable faults.
    impl_->link = link;
    impl_->removalRequested = false;
    impl_->disableRequested = false;
}

ControlResult VirtualCamera::getDescriptor(UCHAR type, UCHAR index, USHORT, std::span<UCHAR> out) {
    std::lock_guard lock(impl_->mutex);
    // Only index 0 of the device and configuration descriptors is served, and the third argument
    // is ignored. The reply is cut to the host's buffer, so a 9-byte request gets just the
    // configuration header.
    if (impl_->faults.take(&FaultPlan::failDescriptorReads)) return {USBD_STATUS_STALL_PID, 0};
    std::vector<uint8_t> d;
    if (type == USB_DEVICE_DESCRIPTOR_TYPE && index == 0) {
        const USB_DEVICE_DESCRIPTOR device = DeviceDescriptor(impl_->config.vendorId, impl_->config.productId);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&device);
        d.assign(bytes, bytes + sizeof device);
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
        // Bit 7 of bmRequestType is the direction, set for IN. Bits 6–5 are the type, and 01 means
        // vendor.
        const bool in = setup.bmRequestType & 0x80;
        entry.in = in;
        entry.requestType = setup.bmRequestType;
        entry.request = setup.bRequest;
        entry.value = setup.wValue;
        entry.index = setup.wIndex;
        entry.length = static_cast<uint16_t>(data.size());
        entry.frame = impl_->link ? impl_->link->currentFrame() : 0;
        // OUT data is logged as received. IN data is logged after handling, and only the bytes
        // actually returned.
        if (!in) entry.data.assign(data.begin(), data.end());
        const bool vendor = (setup.bmRequestType & 0x60) == 0x40;
        // Faults are checked in this order, so a hang is considered only when no stall fault
        // fired. A hang answers PENDING with no data.
        if (impl_->faults.take(&FaultPlan::failControlRequests)) {
            result = {USBD_STATUS_STALL_PID, 0};
        } else if (impl_->faults.take(&FaultPlan::hangControlRequests)) {
            result = {USBD_STATUS_PENDING, 0};
        } else if (vendor && setup.bRequest == bridge::kVendorRequest) {
            // A request that fails CheckRequest stalls and is also stored with its reason among
            // the protocol errors.
            std::string why = bridge::CheckRequest(setup.bmRequestType, in, setup.wValue, setup.wIndex, data);
            if (why.empty()) {
                result = impl_->bridgeRequest(setup.wValue, setup.wIndex, data);
            } else {
                result = {USBD_STATUS_STALL_PID, 0};
                ControlLogEntry refused = entry;
                refused.status = result.status;
                impl_->protocolErrors.push(ProtocolError{std::move(refused), std::move(why)});
            }
        } else if (!vendor && setup.bRequest == 0x00 && in) {  // GET_STATUS
            // Answers zeros, at most 2 bytes, for any recipient.
            std::fill(data.begin(), data.end(), 0);
            result = {USBD_STATUS_SUCCESS, static_cast<ULONG>(std::min<size_t>(2, data.size()))};
        } else {
            result = {USBD_STATUS_STALL_PID, 0};
        }
        if (in && USBD_SUCCESS(result.status)) entry.data.assign(data.begin(), data.begin() + result.length);
        entry.status = result.status;
        impl_->log.push(entry);
        // The observer is copied under the lock and called after release, so it may call back into
        // the camera without deadlocking on the non-recursive mutex.
        observer = impl_->observer;
    }
    if (observer) observer(entry);
    return result;
}

USBD_STATUS VirtualCamera::setConfiguration(UCHAR value) {
    std::lock_guard lock(impl_->mutex);
    // Only values 0 and 1 are accepted. Either one resets the alternate setting to 0 and the
    // stream, so video stops until setInterface.
    if (value > 1) return USBD_STATUS_STALL_PID;
    impl_->configuration = value;
    impl_->alternate = 0;
    impl_->resetStream();
    return USBD_STATUS_SUCCESS;
}

USBD_STATUS VirtualCamera::setInterface(UCHAR interfaceNumber, UCHAR alternateSetting) {
    std::lock_guard lock(impl_->mutex);
    // The device must be configured, and only interface 0 with an alternate below
    // kAlternateSettings is accepted.
    if (interfaceNumber != 0 || alternateSetting >= kAlternateSettings || impl_->configuration == 0) return USBD_STATUS_STALL_PID;
    // Bit n of the mask refuses alternate n: 0x8 refuses alternate 3 but still allows 1 and 2.
    if (impl_->faults.get().refuseAlternateMask & (1u << alternateSetting)) return USBD_STATUS_STALL_PID;
    impl_->alternate = alternateSetting;
    impl_->resetStream();
    return USBD_STATUS_SUCCESS;
}

void VirtualCamera::isochronousIn(UCHAR endpointAddress, ULONGLONG firstFrame, std::span<IsoPacketSlot> packets) {
    std::lock_guard lock(impl_->mutex);
    // Every packet sent to any other endpoint stalls.
    if (endpointAddress != kVideoEndpoint) {
        for (auto& p : packets) {
            p.length = 0;
            p.status = USBD_STATUS_STALL_PID;
        }
        return;
    }
    impl_->isoIn(firstFrame, packets);
}

BulkResult VirtualCamera::bulkOrInterrupt(UCHAR endpointAddress, ULONGLONG, std::span<UCHAR> data) {
    // The interrupt endpoint has nothing to report (the button is read through 0x8176); a
    // stall is given on request.
    if (endpointAddress == kInterruptEndpoint && impl_->faults.take(&FaultPlan::stallInterrupt))
        return {USBD_STATUS_STALL_PID, 0, false};
    // The stall fault is checked before the lock is taken. Otherwise the interrupt endpoint
    // answers from the button, and any other endpoint succeeds with no data.
    if (endpointAddress == kInterruptEndpoint) {
        std::lock_guard lock(impl_->mutex);
        return impl_->button.interruptIn(data);
    }
    return {USBD_STATUS_SUCCESS, 0, true};
}

// No halt state is kept, so there is nothing to clear.
void VirtualCamera::clearHalt(UCHAR) {}

void VirtualCamera::portReset() {
    std::lock_guard lock(impl_->mutex);
    // Unconfiguring stops the sensor through canRun until the host configures the device again.
    impl_->configuration = 0;
    impl_->alternate = 0;
    impl_->resetStream();
}

void VirtualCamera::suspend(bool suspended) {
    std::lock_guard lock(impl_->mutex);
    impl_->suspended = suspended;
    // Only entering suspend resets the stream. After resume, video restarts once a sensor frame is
    // waiting and a gap has gone out.
    if (suspended) impl_->resetStream();
}

}  // namespace sim
