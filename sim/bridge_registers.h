// The bridge's register file as the virtual camera keeps it: 64 K of byte registers, the
// EEPROM, the two banks of general-purpose pins with what the board straps and the button put on
// them, the staging of the capture window and the sensor-bus data bytes. A write that starts a
// sensor-bus transfer hands the transfer back to the camera, which owns the sensor.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "platform/usb/usb_function.h"
#include "sim/bridge_protocol.h"

namespace sim {

// A transfer the bridge starts on the sensor bus: address, register index and data bytes.
struct SensorBusTransfer {
    uint8_t busAddress = 0;
    uint8_t reg = 0;
    std::array<uint8_t, 16> bytes{};
    int count = 0;
};

// The capture window in force: the row table runs from rowFirst up to (not including) rowEnd,
// the column table from colFirst to colEnd inclusive. Each takes effect when its axis is closed
// after all its bytes arrived.
struct CaptureWindowTables {
    bool rowsSet = false;
    bool colsSet = false;
    uint32_t rowFirst = 0, rowEnd = 0;
    uint32_t colFirst = 0, colEnd = 0;
};

class BridgeRegisters {
public:
    // pinLevels/lowPinLevels: what the board straps put on the two pin banks where the bridge
    // does not drive them; buttonWiring as CameraConfig::buttonWiring.
    BridgeRegisters(platform::usb::LinkSpeed speed, uint8_t pinLevels, uint8_t lowPinLevels, uint8_t buttonWiring);

    uint8_t read(uint16_t address) const;
    // The register write with its side effects; a transfer when it started one on the sensor bus.
    std::optional<SensorBusTransfer> write(uint16_t address, uint8_t value);
    // A prepare record opens a sensor-bus sequence: the data bytes are only those of its own.
    void discardSensorData() { sensorData_.clear(); }

    uint8_t eeprom(uint16_t address) const { return address < eeprom_.size() ? eeprom_[address] : 0xFF; }
    void setEeprom(uint16_t address, uint8_t value) {
        if (address < eeprom_.size()) eeprom_[address] = value;
    }

    void pressButton(bool pressed) { buttonPressed_ = pressed; }
    // The first pin bank as its pins stand: driven where the direction says, straps elsewhere.
    uint8_t pinLevels() const;
    uint8_t pinDirection() const { return regs_[bridge::reg::kPinsDirection]; }
    uint8_t clockControl() const { return regs_[bridge::reg::kClockControl]; }
    uint8_t clockDivider() const { return regs_[bridge::reg::kClockDivider]; }
    bool clockRunning() const { return (clockControl() & bridge::kClockRunning) == bridge::kClockRunning; }
    const CaptureWindowTables& window() const { return window_; }

private:
    platform::usb::LinkSpeed speed_;
    uint8_t strapLevels_, lowStrapLevels_;
    uint8_t buttonWiring_;
    bool buttonPressed_ = false;
    std::array<uint8_t, 0x10000> regs_{};
    std::array<uint8_t, bridge::kEepromSize> eeprom_{};
    // Sensor-bus data bytes written so far (at most 16 kept).
    struct {
        std::array<uint8_t, 16> bytes{};
        int count = 0;
        void clear() { count = 0; }
    } sensorData_;
    // Capture window staging: the open axis (1 rows, 2 columns), bytes so far, and the tables.
    int windowAxis_ = 0;
    int windowIndex_ = 0;
    std::array<uint8_t, 8> rowStage_{};
    std::array<uint8_t, 4> colStage_{};
    CaptureWindowTables window_;
};

}  // namespace sim
