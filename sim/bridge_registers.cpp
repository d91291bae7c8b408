/*
 * Keeps the bridge's byte registers and EEPROM, and gives a few addresses behaviour of their own.
 * Reads of the speed strap, the two pin banks and the button latch are computed from the straps
 * given at construction, the button state and the direction registers. Writes to the window
 * registers stage table bytes that take effect only when their axis is closed. Writes to the
 * sensor data register queue bytes, and the next sensor-control write hands them back as a
 * transfer. Every other address is plain byte storage in regs_.
 */
#include "sim/bridge_registers.h"

#include <algorithm>

namespace sim {

using namespace bridge;

namespace {

constexpr int kAxisRows = 1;
constexpr int kAxisColumns = 2;
constexpr int kRowTableBytes = 8;
constexpr int kColumnTableBytes = 4;

// Joins a high and a low byte: Word(0x01, 0xE0) is 0x1E0, or 480.
uint32_t Word(uint8_t high, uint8_t low) { return static_cast<uint32_t>(high) << 8 | low; }

}  // namespace

BridgeRegisters::BridgeRegisters(platform::usb::LinkSpeed speed, uint8_t pinLevels, uint8_t lowPinLevels,
                                 uint8_t buttonWiring)
    : speed_(speed),
      strapLevels_(static_cast<uint8_t>(pinLevels | kPinButton)),  // the button rests released
      lowStrapLevels_(lowPinLevels),
      buttonWiring_(buttonWiring) {
    // An erased EEPROM reads 0xFF, the same value eeprom() returns past its end.
    eeprom_.fill(0xFF);
}

uint8_t BridgeRegisters::pinLevels() const {
    uint8_t ext = strapLevels_;
    // A pressed button pulls kPinButton low; the constructor set it high, so a released button
    // reads 1.
    if (buttonPressed_) ext &= static_cast<uint8_t>(~kPinButton);
    // Wiring 1 makes the alternate pin low while pressed, and wiring 2 makes it high while
    // pressed; any other wiring leaves that bit as strapped.
    if (buttonWiring_ == 1)
        ext = static_cast<uint8_t>(buttonPressed_ ? ext & ~kPinButtonAlt : ext | kPinButtonAlt);
    if (buttonWiring_ == 2)
        ext = static_cast<uint8_t>(buttonPressed_ ? ext | kPinButtonAlt : ext & ~kPinButtonAlt);
    // Where a direction bit is 1 the level the bridge wrote shows, elsewhere the strap: direction
    // 0x10, written level 0x10 and straps 0x48 give 0x58.
    const uint8_t dir = regs_[reg::kPinsDirection];
    return static_cast<uint8_t>((regs_[reg::kPinsLevel] & dir) | (ext & ~dir));
}

uint8_t BridgeRegisters::read(uint16_t a) const {
    switch (a) {
    // Derived from the link speed, never from regs_, and write() drops writes to it, so it cannot
    // be overwritten.
    case reg::kBusSpeed: return speed_ == platform::usb::LinkSpeed::Full ? kFullSpeedStrap : 0x00;
    case reg::kPinsLevel: return pinLevels();
    // The second bank merges its written levels and its straps the same way, under its own
    // direction register.
    case reg::kPinsLowLevel: {
        const uint8_t dir = regs_[reg::kPinsLowDirection];
        return static_cast<uint8_t>((regs_[reg::kPinsLowLevel] & dir) | (lowStrapLevels_ & ~dir));
    }
    case reg::kButtonLatch:
        // Wiring 3 puts the button on bit 0 of the latch instead of the pins; the stored byte's
        // other bits pass through.
        if (buttonWiring_ == 3)
            return static_cast<uint8_t>(buttonPressed_ ? regs_[a] | kButtonLatchBit : regs_[a] & ~kButtonLatchBit);
        return regs_[a];
    default: return regs_[a];
    }
}

std::optional<SensorBusTransfer> BridgeRegisters::write(uint16_t a, uint8_t v) {
    switch (a) {
    case reg::kBusSpeed: return std::nullopt;  // read-only strap
    case reg::kWindowAxis:
        // Closing the axis with 0 commits the table only when all of its bytes arrived: 8 for
        // rows, 4 for columns. A short table is dropped, and the window in force stays as it was.
        if (v == 0 && windowAxis_ == kAxisRows && windowIndex_ == kRowTableBytes) {
            // The row table takes its first row from bytes 0 and 1 and its end from bytes 4 and 5,
            // each high byte first.
            window_.rowFirst = Word(rowStage_[0], rowStage_[1]);
            window_.rowEnd = Word(rowStage_[4], rowStage_[5]);
            window_.rowsSet = true;
        } else if (v == 0 && windowAxis_ == kAxisColumns && windowIndex_ == kColumnTableBytes) {
            window_.colFirst = Word(colStage_[0], colStage_[1]);
            window_.colEnd = Word(colStage_[2], colStage_[3]);
            window_.colsSet = true;
        }
        // Any write here, including a switch to the other axis, restarts the byte count, so a
        // table counts only the bytes sent since its axis was opened.
        windowAxis_ = v;
        windowIndex_ = 0;
        break;
    case reg::kWindowRows:
        // Bytes sent while the other axis is open, or beyond the table's length, are not staged.
        if (windowAxis_ == kAxisRows && windowIndex_ < kRowTableBytes) rowStage_[windowIndex_++] = v;
        break;
    case reg::kWindowColumns:
        if (windowAxis_ == kAxisColumns && windowIndex_ < kColumnTableBytes) colStage_[windowIndex_++] = v;
        break;
    case reg::kSensorData:
        // Only the first 16 queued bytes are kept; later ones are dropped until the queue is
        // cleared.
        if (sensorData_.count < static_cast<int>(sensorData_.bytes.size())) sensorData_.bytes[sensorData_.count++] = v;
        break;
    case reg::kSensorControl: {
        regs_[a] = v;
        SensorBusTransfer t;
        t.busAddress = regs_[reg::kSensorAddress];
        t.reg = regs_[reg::kSensorIndex];
        // The smaller of the control value's low 3 bits and the bytes actually queued: control
        // 0x12 with one byte queued gives a 1-byte transfer.
        t.count = std::min<int>(v & kSensorControlCountMask, sensorData_.count);
        t.bytes = sensorData_.bytes;
        // The queue is emptied after every transfer, so the next transfer carries only the bytes
        // written after this one.
        sensorData_.clear();
        return t;
    }
    default: break;
    }
    regs_[a] = v;
    return std::nullopt;
}

}  // namespace sim
