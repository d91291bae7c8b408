// The bridge's vendor protocol as the virtual camera understands it: the operations carried by
// vendor request 4, the records of a batch, and the registers the camera gives meaning to. The
// camera speaks this protocol on its own terms; it shares no header with the driver, so that a
// driver that gets a number wrong is caught rather than agreed with.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sim::bridge {

// bRequest of every bridge request; the operation travels in wValue, the address in wIndex.
constexpr uint8_t kVendorRequest = 0x04;
constexpr size_t kEepromSize = 4096;

enum class Operation : uint16_t {
    EepromRead = 0x12,     // IN: bytes of the EEPROM from wIndex on
    RegisterWrite = 0x13,  // OUT: bytes to consecutive registers from wIndex on
    RegisterRead = 0x14,   // IN: consecutive registers from wIndex on
    Batch = 0x19,          // OUT: 4-byte records (command, address low, address high, value)
};

enum class BatchCommand : uint8_t {
    EepromWrite = 0x11,
    RegisterWrite = 0x13,
    Prepare = 0x23,  // a register write that opens a sensor-bus sequence
};

// One record of a batch.
struct BatchRecord {
    BatchCommand command;
    uint16_t address;
    uint8_t value;
};
inline BatchRecord RecordAt(std::span<const uint8_t> batch, size_t i) {
    return {static_cast<BatchCommand>(batch[4 * i]), static_cast<uint16_t>(batch[4 * i + 1] | batch[4 * i + 2] << 8),
            batch[4 * i + 3]};
}

// Registers with behaviour of their own.
namespace reg {
constexpr uint16_t kWindowRows = 0x8106;     // row table bytes, one by one, while the row axis is open
constexpr uint16_t kWindowColumns = 0x8107;  // column table bytes, while the column axis is open
constexpr uint16_t kWindowAxis = 0x810A;     // 1 rows, 2 columns, 0 closes the open table
constexpr uint16_t kClockControl = 0x8114;   // both bits of kClockRunning set: the sensor is clocked
constexpr uint16_t kClockDivider = 0x8115;
constexpr uint16_t kBusSpeed = 0x8140;       // read-only strap: kFullSpeedStrap set at full speed
constexpr uint16_t kSensorPrepare = 0x8162;  // 0x80 before each sensor write
constexpr uint16_t kButtonLatch = 0x8163;    // bit 0: the button, on boards wired there
constexpr uint16_t kSensorControl = 0x8168;  // low 3 bits: data bytes; writing it starts the transfer
constexpr uint16_t kSensorAddress = 0x816A;
constexpr uint16_t kSensorIndex = 0x816B;
constexpr uint16_t kSensorData = 0x816C;     // one data byte per write, first byte first
constexpr uint16_t kPinsLowLevel = 0x8170;   // second pin bank: level, direction at kPinsLowDirection
constexpr uint16_t kPinsLowDirection = 0x8172;
constexpr uint16_t kPinsMode = 0x8174;       // 0x06 as the first prepare record of a sensor write
constexpr uint16_t kPinsLevel = 0x8176;      // first pin bank: level (straps, power, button, LED)
constexpr uint16_t kPinsDirection = 0x8177;  // 1: the bridge drives the pin
}  // namespace reg

constexpr uint8_t kClockRunning = 0xA0;
constexpr uint8_t kFullSpeedStrap = 0x40;
constexpr uint8_t kPinButton = 0x40;       // of kPinsLevel: 1 while the button is released
constexpr uint8_t kPinButtonAlt = 0x08;    // of kPinsLevel: the button on some boards
constexpr uint8_t kPinIndicator = 0x10;    // of kPinsLevel: the indicator LED
constexpr uint8_t kButtonLatchBit = 0x01;  // of kButtonLatch
constexpr uint8_t kPrepareModeValue = 0x06;
constexpr uint8_t kPrepareValue = 0x80;
constexpr uint8_t kSensorControlPlain = 0x10;      // + data bytes
constexpr uint8_t kSensorControlAlternate = 0x90;  // + data bytes
constexpr uint8_t kSensorControlCountMask = 0x07;

// Why a request to the bridge does not fit the protocol (wrong direction, value, index, length
// or record content), or an empty string when it fits. A real bridge stalls such a request
// before carrying out any of it.
std::string CheckRequest(uint8_t requestType, bool in, uint16_t operation, uint16_t index,
                         std::span<const uint8_t> data);

}  // namespace sim::bridge
