// The virtual camera: a USB device (platform::usb::UsbFunction) made of the bridge with its
// register space, EEPROM and sensor bus, one sensor model, and a physical scene in front of the
// lens. Plug it into a platform::usb::UsbBus and drive it with the real driver:
//
//   platform::usb::UsbBus bus;
//   sim::VirtualCamera camera(sim::CameraConfig{.sensor = sim::SensorKind::OV7670});
//   DEVICE_OBJECT* lower = bus.plugIn(camera);   // the driver sends its IRPs here
//   ...                                          // run the driver against `lower`
//   bus.surpriseRemove(lower);                   // or let ~UsbBus do it
//
// The camera's accessors (logs, registers, faults, scene) may be called from any thread.
//
// Its rooms: usb_descriptors.* (what it says it is), bridge_protocol.* (the vendor requests it
// understands and the ones it stalls), bridge_registers.* (the register file, EEPROM and pins),
// sensor_timeline.* (when the sensor finishes frames), transmitter.* (frames into packets); this
// class ties them to the sensor model, the renderer and the faults.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb/usb_function.h"
#include "sim/faults.h"
#include "sim/scene.h"
#include "sim/sensor_model.h"

namespace sim {

struct CameraConfig {
    SensorKind sensor = SensorKind::OV7670;
    platform::usb::LinkSpeed speed = platform::usb::LinkSpeed::High;
    // Level of the bridge's general-purpose inputs (register 0x8176, and 0x8170 for the
    // probe that reads it): the board straps that sensor detection reads. Bit 6 of 0x8176
    // is the snapshot button (1 while released) and is managed by pressButton().
    uint8_t pins8176 = 0x40;
    uint8_t pins8170 = 0x00;
    // How the snapshot button is wired besides bit 6 of 0x8176 (0 while pressed): 0 nowhere
    // else, 1 also bit 3 of 0x8176 (0 while pressed), 2 bit 3 (1 while pressed), 3 bit 0 of
    // 0x8163 (1 while pressed).
    uint8_t buttonWiring = 0;
    SceneConfig scene{};         // what is in front of the lens, and the light
    uint64_t seed = 1;           // noise seed
    uint16_t vendorId = 0x7A4C;  // descriptor identity (our own neutral values)
    uint16_t productId = 0x0C01;
    // Entries each of the request log, the protocol errors and the sensor writes keep (the
    // newest ones); older ones are let go and counted.
    size_t logCapacity = 65536;
};

// One control request as it crossed the bus.
struct ControlLogEntry {
    bool in = false;  // device to host
    uint8_t requestType = 0;
    uint8_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    std::vector<uint8_t> data;  // bytes sent (out) or returned (in)
    USBD_STATUS status = USBD_STATUS_SUCCESS;
    uint64_t frame = 0;         // bus (micro)frame when it was answered
};
// "OUT req=04 val=0013 idx=8114 len=1 [b0] ok"
std::string FormatLogEntry(const ControlLogEntry& e);

// A bridge request the camera stalled because it does not fit the protocol (wrong direction,
// value, index, length or record content), and why.
struct ProtocolError {
    ControlLogEntry request;
    std::string reason;  // "batch sent IN", "sensor write with a wrong control byte", ...
};
// "batch sent IN: IN  req=04 val=0019 ..."
std::string FormatProtocolError(const ProtocolError& e);

// One sensor-bus write as the sensor received it (or, unpowered, did not).
struct SensorWrite {
    uint8_t busAddress = 0;
    uint16_t reg = 0;
    uint16_t value = 0;
    int width = 1;  // bytes of the value
    WriteFate fate = WriteFate::Accepted;
    uint8_t page = 0;  // page in force when it arrived (paged sensors)
};
// "reg 0x11 = 0x80 (page 0): unknown register"
std::string FormatSensorWrite(const SensorWrite& w);

class VirtualCamera : public platform::usb::UsbFunction {
public:
    explicit VirtualCamera(CameraConfig config = {});
    ~VirtualCamera() override;
    VirtualCamera(const VirtualCamera&) = delete;
    VirtualCamera& operator=(const VirtualCamera&) = delete;

    const CameraConfig& config() const;

    // ---- Request log ----
    std::vector<ControlLogEntry> requestLog() const;
    void clearRequestLog();
    // Requests let go from the front of the log since it was last cleared (it keeps
    // CameraConfig::logCapacity entries).
    uint64_t requestsDropped() const;
    // Requests stalled for not fitting the bridge protocol (a correct driver makes none).
    std::vector<ProtocolError> protocolErrors() const;
    void clearProtocolErrors();
    // Called (on the bus thread) for every control request as it is answered.
    void setRequestObserver(std::function<void(const ControlLogEntry&)> observer);
    // Called (on the bus thread, with the camera busy: do not call back into it) for every frame
    // as its last packet leaves: its sequence number (0, 1, ...) and its bytes (the 2-byte
    // prefix and the samples, as the packets' payloads after their headers concatenate).
    void setFrameObserver(std::function<void(uint64_t sequence, const std::vector<uint8_t>& frame)> observer);
    std::vector<SensorWrite> sensorWrites() const;
    void clearSensorWrites();
    // The writes that reached a powered sensor but named a register it does not have, or one
    // on another page than the selected one.
    std::vector<SensorWrite> strayWrites() const;

    // ---- State for tests and tools ----
    uint8_t bridgeRegister(uint16_t address) const;
    // A register write as if the driver had made it (with its side effects).
    void setBridgeRegister(uint16_t address, uint8_t value);
    // A sensor-bus write as if the bridge had sent it (1 or 2 bytes, high byte first).
    void writeSensorRegister(uint8_t reg, uint16_t value, int bytes = 1);
    // The sensor's register (0 when the sensor has no such register).
    uint16_t sensorRegister(uint16_t reg) const;
    uint8_t eepromByte(uint16_t address) const;
    void setEeprom(uint16_t address, uint8_t value);
    uint8_t selectedAlternateSetting() const;
    uint8_t configurationValue() const;
    bool suspended() const;
    // Capture geometry as programmed in the bridge: samples per line and lines per frame.
    uint32_t frameWidth() const;
    uint32_t frameHeight() const;
    // Frames the camera has finished sending, and sensor frames completed.
    uint64_t framesSent() const;
    uint64_t sensorFrames() const;
    // The sensor as its pins and registers leave it: powered and out of reset by the pins; in
    // standby (unpowered, or its own standby bit set); whether the bridge holds a complete
    // capture window (rows and columns each written through 0x810A/0x8106/0x8107 and closed);
    // and whether it outputs frames (powered, clocked, out of standby, window programmed, of a
    // size), whatever the USB side does.
    bool sensorPowered() const;
    bool sensorInStandby() const;
    bool windowProgrammed() const;
    bool sensorOutputting() const;
    // Whether the sensor is producing frames now (powered, clocked, not in standby, streaming
    // alternate setting) and its frame period in seconds at the current registers.
    bool sensorRunning() const;
    double sensorFramePeriod() const;
    // The exposure of the sensor as its registers stand: shutter lines, gain factor, line time.
    uint32_t shutterLines() const;
    double sensorGain() const;
    double lineTime() const;
    // Renders one frame as the sensor would deliver it now (samples only, frameWidth() x
    // frameHeight()), without touching the stream; `readoutStart` places it in time (seconds).
    std::vector<uint8_t> renderFrame(double readoutStart = 0.0);
    // The last frame the camera sent (2-byte prefix and samples as packetised, after faults).
    std::vector<uint8_t> lastSentFrame() const;

    // ---- The outside world ----
    void pressButton(bool pressed);
    // Presses the button once `atFrame` frames were sent and releases it `holdFrames` later.
    void scheduleButtonPress(uint64_t atFrame, uint64_t holdFrames);
    uint64_t buttonPresses() const;  // presses so far (each also reported on the interrupt endpoint)
    bool indicatorLit() const;  // bit 4 of 0x8176 as the pins drive it
    void setScene(const SceneConfig& scene);
    // The same, false (and the scene unchanged) when the scene's picture cannot be loaded.
    bool setScene(const SceneConfig& scene, std::string* error);
    SceneConfig scene() const;
    Faults& faults();

    // ---- platform::usb::UsbFunction ----
    platform::usb::LinkSpeed linkSpeed() const override;
    void attached(platform::usb::UsbPortLink* link) override;
    platform::usb::ControlResult getDescriptor(UCHAR type, UCHAR index, USHORT languageId,
                                               std::span<UCHAR> out) override;
    platform::usb::ControlResult controlRequest(const USB_DEFAULT_PIPE_SETUP_PACKET& setup,
                                                std::span<UCHAR> data) override;
    USBD_STATUS setConfiguration(UCHAR configurationValue) override;
    USBD_STATUS setInterface(UCHAR interfaceNumber, UCHAR alternateSetting) override;
    void isochronousIn(UCHAR endpointAddress, ULONGLONG firstFrame,
                       std::span<platform::usb::IsoPacketSlot> packets) override;
    platform::usb::BulkResult bulkOrInterrupt(UCHAR endpointAddress, ULONGLONG frame,
                                              std::span<UCHAR> data) override;
    void clearHalt(UCHAR endpointAddress) override;
    void portReset() override;
    void suspend(bool suspended) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace sim
