/*
 * Checks one vendor control request against the bridge protocol. The result is an empty string
 * when the request conforms, or a message naming the first rule it breaks. CheckRequest dispatches
 * on the operation, and batches go to CheckBatch. CheckBatch reads 4-byte records through RecordAt
 * and, once any record touches the sensor bus, requires the whole fixed sensor-write sequence. A
 * plain register write may not reach the sensor control register, so the sensor bus can start only
 * from a batch.
 */
#include "sim/bridge_protocol.h"

namespace sim::bridge {
namespace {

bool IsRegisterWrite(const BatchRecord& r, uint16_t address) {
    return r.command == BatchCommand::RegisterWrite && r.address == address;
}

std::string CheckBatch(bool in, uint16_t index, std::span<const uint8_t> data) {
    if (in) return "batch sent IN";
    if (index != 0) return "batch with a non-zero index";
    // Each record is 4 bytes, so 8 bytes are two records and 6 bytes are rejected.
    if (data.empty() || data.size() % 4 != 0) return "batch not made of whole records";
    const size_t records = data.size() / 4;
    bool sensorSequence = false;
    for (size_t i = 0; i < records; ++i) {
        const BatchRecord r = RecordAt(data, i);
        if (r.command != BatchCommand::EepromWrite && r.command != BatchCommand::RegisterWrite &&
            r.command != BatchCommand::Prepare)
            return "record with an unknown command";
        if (r.command == BatchCommand::EepromWrite && r.address >= kEepromSize) return "EEPROM record past the end";
        // Any prepare record, or any write to the control register, makes this a sensor write.
        if (r.command == BatchCommand::Prepare || IsRegisterWrite(r, reg::kSensorControl)) sensorSequence = true;
    }
    // A batch of only EEPROM and other register writes is accepted once every record has passed.
    if (!sensorSequence) return {};
    // A sensor-bus write: the two prepare records, bus address, register index, 1 to 4 data
    // bytes, then the control byte that starts the transfer, and nothing else.
    if (records < 6 || records > 9) return "sensor write with a wrong number of records";
    // 6 to 9 records allow 1 to 4 data bytes. For example, 7 records means data at records 4 and 5
    // and control at record 6.
    const size_t n = records - 5;
    const BatchRecord mode = RecordAt(data, 0), prepare = RecordAt(data, 1);
    if (mode.command != BatchCommand::Prepare || mode.address != reg::kPinsMode || mode.value != kPrepareModeValue ||
        prepare.command != BatchCommand::Prepare || prepare.address != reg::kSensorPrepare ||
        prepare.value != kPrepareValue)
        return "sensor write without its prepare records";
    if (!IsRegisterWrite(RecordAt(data, 2), reg::kSensorAddress)) return "sensor write without its bus address";
    if (!IsRegisterWrite(RecordAt(data, 3), reg::kSensorIndex)) return "sensor write without its register index";
    for (size_t i = 4; i < 4 + n; ++i)
        if (!IsRegisterWrite(RecordAt(data, i), reg::kSensorData)) return "sensor write with a misplaced data record";
    const BatchRecord control = RecordAt(data, records - 1);
    if (!IsRegisterWrite(control, reg::kSensorControl)) return "sensor write without its control record";
    // The control byte carries the data count on one of two bases. For example, 2 data bytes need
    // kSensorControlPlain+2 or kSensorControlAlternate+2.
    if (control.value != kSensorControlPlain + n && control.value != kSensorControlAlternate + n)
        return "sensor write with a wrong control byte";
    return {};
}

}  // namespace

std::string CheckRequest(uint8_t requestType, bool in, uint16_t operation, uint16_t index,
                         std::span<const uint8_t> data) {
    // Masking 0x7F drops the direction bit. 0x40 is the USB vendor request type with the device as
    // recipient.
    if ((requestType & 0x7F) != 0x40) return "not a vendor request to the device";
    switch (static_cast<Operation>(operation)) {
    case Operation::EepromRead:
        if (!in) return "EEPROM read sent OUT";
        if (data.empty()) return "EEPROM read of no bytes";
        if (static_cast<size_t>(index) + data.size() > kEepromSize) return "EEPROM read past the end";
        return {};
    case Operation::RegisterWrite:
        if (in) return "register write sent IN";
        if (data.empty()) return "register write of no bytes";
        // The sensor bus starts only from a whole sequence in one batch.
        if (index <= reg::kSensorControl && static_cast<size_t>(index) + data.size() > reg::kSensorControl)
            return "sensor-bus control written outside a sensor write";
        return {};
    case Operation::RegisterRead:
        if (!in) return "register read sent OUT";
        if (data.empty()) return "register read of no bytes";
        return {};
    case Operation::Batch: return CheckBatch(in, index, data);
    }
    // Reached for operation values outside the enumeration.
    return "unknown operation";
}

}  // namespace sim::bridge
