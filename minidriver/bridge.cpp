#include "minidriver/bridge.h"

#include <array>
#include <cstring>

#include "framework/cam_device.h"
#include "platform/irql.h"
#include "platform/pool.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace {

constexpr USHORT kPresenceRegister = 0x0FFB;
constexpr size_t kMaxSensorBatch = 36;  // 9 records: 4 data bytes

// Record commands of a batch.
constexpr UCHAR kRecordRegisterWrite = 0x13;
constexpr UCHAR kRecordSensorPrepare = 0x23;  // a register write that only the sensor sequence uses

// The sensor bus behind the bridge: two fixed preparing writes, then address, register index and
// data bytes, and last the control register, whose write starts the transfer.
constexpr USHORT kPinModeRegister = 0x8174;
constexpr UCHAR kPinModeForSensorBus = 0x06;
constexpr USHORT kSensorBusPrepareRegister = 0x8162;
constexpr UCHAR kSensorBusPrepare = 0x80;
constexpr USHORT kSensorBusAddressRegister = 0x816A;
constexpr USHORT kSensorBusIndexRegister = 0x816B;
constexpr USHORT kSensorBusDataRegister = 0x816C;    // one write per data byte, first byte first
constexpr USHORT kSensorBusControlRegister = 0x8168;
constexpr UCHAR kSensorBusPlainForm = 0x10;          // control = form + data byte count
constexpr UCHAR kSensorBusAlternativeForm = 0x90;
constexpr ULONG kMaxControlLength = 0xFFFF;

struct Record {
    UCHAR command;
    USHORT address;
    UCHAR data;
};

size_t PutRecord(UCHAR* out, Record r) {
    out[0] = r.command;
    out[1] = static_cast<UCHAR>(r.address & 0xFF);
    out[2] = static_cast<UCHAR>(r.address >> 8);
    out[3] = r.data;
    return 4;
}

// Claims the device's transaction: one atomic test-and-set, sleeping 5 ms while it is taken.
void Claim(BridgeState* bridge) {
    while (InterlockedExchange(&bridge->transactionBusy, 1) != 0) {
        LARGE_INTEGER delay = RelativeMs(5);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
}

void Release(BridgeState* bridge) { InterlockedExchange(&bridge->transactionBusy, 0); }

// The result value is for the diagnostic client; the operation's own status is what the caller
// gets, so a result that cannot be written is only dropped.
void WriteEepromResult(ULONG result) { (void)RegWriteDword(kBridgeEepromKey, "Result", result); }

}  // namespace

const BridgeRegisterRoutines kBridgeRegisterRoutines{&BridgeReadRegister, &BridgeWriteRegister, &BridgeWriteSensor8,
                                                     &BridgeWriteSensor16};

void BridgeInitialize(BridgeState* bridge, PVOID deviceContext) {
    InterlockedExchange(&bridge->transactionBusy, 0);
    InterlockedExchange(&bridge->deviceGone, 0);
    bridge->libDevice.routines = &kBridgeRegisterRoutines;
    bridge->deviceContext = deviceContext;
}

void BridgeMarkGone(BridgeState* bridge) { InterlockedExchange(&bridge->deviceGone, 1); }

LibDeviceHandle BridgeHandle(BridgeState* bridge) { return &bridge->libDevice; }

BridgeState* BridgeFromHandle(LibDeviceHandle handle) {
    return handle ? CONTAINING_RECORD(handle, BridgeState, libDevice) : nullptr;
}

NTSTATUS BridgeTransfer(BridgeState* bridge, BOOLEAN write, USHORT operation, ULONG length, USHORT address, UCHAR* data) {
    if (InterlockedCompareExchange(&bridge->deviceGone, 0, 0) != 0) return STATUS_DEVICE_NOT_CONNECTED;
    // At dispatch level the vendor request would be deferred and outlive the buffers freed
    // below; such callers queue a work item instead (and the claim sleeps).
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return STATUS_INVALID_DEVICE_STATE;
    // A control transfer carries at most 65535 bytes; a longer count (it reaches here from the
    // register-access property) would also wrap the read buffer's size below.
    if ((length && !data) || length > kMaxControlLength) return STATUS_INVALID_PARAMETER;
    Claim(bridge);
    // A caller that waited for the claim while the transaction before it found the device gone
    // fails like every later call, without a request.
    if (InterlockedCompareExchange(&bridge->deviceGone, 0, 0) != 0) {
        Release(bridge);
        return STATUS_DEVICE_NOT_CONNECTED;
    }
    NTSTATUS status;
    if (write) {
        auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, length ? length : 1, TAG_WDM));
        if (!buffer) {
            Release(bridge);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        if (length) std::memcpy(buffer, data, length);
        ULONG moved = length;
        status = VendorCommand(bridge->deviceContext, BRIDGE_REQUEST, operation, address, buffer, &moved, FALSE,
                               nullptr, nullptr);
        ExFreePool(buffer);
    } else {
        // Zeroed, so that a device answering short never hands stale pool bytes to the caller.
        auto* buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, length + 16, TAG_WDM));
        if (!buffer) {
            Release(bridge);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        std::memset(buffer, 0, length + 16);
        ULONG moved = length;
        status = VendorCommand(bridge->deviceContext, BRIDGE_REQUEST, operation, address, buffer, &moved, TRUE,
                               nullptr, nullptr);
        // A reply shorter than asked is not the value asked for: the caller keeps its old value
        // rather than reading zeros as success.
        if (NT_SUCCESS(status) && moved < length) status = STATUS_DEVICE_DATA_ERROR;
        if (NT_SUCCESS(status) && length) std::memcpy(data, buffer, length);
        ExFreePool(buffer);
    }
    if (status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DEVICE_REMOVED)
        InterlockedExchange(&bridge->deviceGone, 1);
    Release(bridge);
    return status;
}

NTSTATUS BridgeCommand(BridgeState* bridge, BOOLEAN write, USHORT operation, ULONG count, USHORT address, UCHAR* data) {
    switch (operation) {
        case BRIDGE_CMD_EEPROM_WRITE:
        case BRIDGE_CMD_REGISTER_WRITE: {
            if (!data) return STATUS_INVALID_PARAMETER;
            std::array<UCHAR, 4> batch{};
            PutRecord(batch.data(), {static_cast<UCHAR>(operation), address, data[0]});
            return BridgeTransfer(bridge, write, BRIDGE_OP_BATCH, batch.size(), 0, batch.data());
        }
        case BRIDGE_CMD_SENSOR_WRITE:
        case BRIDGE_CMD_SENSOR_WRITE_ALT: {
            if (count < 1 || count > 4) return STATUS_SUCCESS;  // nothing to send
            if (!data) return STATUS_INVALID_PARAMETER;
            UCHAR busAddress = static_cast<UCHAR>(address & 0xFF);
            UCHAR sensorRegister = static_cast<UCHAR>(address >> 8);
            const UCHAR form = operation == BRIDGE_CMD_SENSOR_WRITE ? kSensorBusPlainForm : kSensorBusAlternativeForm;
            const UCHAR control = static_cast<UCHAR>(form + count);
            std::array<UCHAR, kMaxSensorBatch> batch{};
            size_t n = 0;
            n += PutRecord(batch.data() + n, {kRecordSensorPrepare, kPinModeRegister, kPinModeForSensorBus});
            n += PutRecord(batch.data() + n, {kRecordSensorPrepare, kSensorBusPrepareRegister, kSensorBusPrepare});
            n += PutRecord(batch.data() + n, {kRecordRegisterWrite, kSensorBusAddressRegister, busAddress});
            n += PutRecord(batch.data() + n, {kRecordRegisterWrite, kSensorBusIndexRegister, sensorRegister});
            for (ULONG i = 0; i < count; ++i)
                n += PutRecord(batch.data() + n, {kRecordRegisterWrite, kSensorBusDataRegister, data[i]});
            n += PutRecord(batch.data() + n, {kRecordRegisterWrite, kSensorBusControlRegister, control});
            return BridgeTransfer(bridge, write, BRIDGE_OP_BATCH, static_cast<ULONG>(n), 0, batch.data());
        }
        default:
            return BridgeTransfer(bridge, write, operation, count, address, data);
    }
}

ULONG IsDevicePresent(BridgeState* bridge) {
    UCHAR value = 0;
    return NT_SUCCESS(BridgeCommand(bridge, FALSE, BRIDGE_OP_REGISTER_READ, 1, kPresenceRegister, &value)) ? 1 : 0;
}

NTSTATUS BridgeReadRegister(LibDeviceHandle handle, USHORT reg, UCHAR* value) {
    BridgeState* bridge = BridgeFromHandle(handle);
    if (!bridge || !value) return STATUS_INVALID_PARAMETER;
    return BridgeCommand(bridge, FALSE, BRIDGE_OP_REGISTER_READ, 1, reg, value);
}

NTSTATUS BridgeWriteRegister(LibDeviceHandle handle, USHORT reg, UCHAR value) {
    BridgeState* bridge = BridgeFromHandle(handle);
    if (!bridge) return STATUS_INVALID_PARAMETER;
    return BridgeCommand(bridge, TRUE, BRIDGE_CMD_REGISTER_WRITE, 1, reg, &value);
}

NTSTATUS BridgeWriteSensor8(LibDeviceHandle handle, UCHAR busAddress, UCHAR reg, UCHAR value) {
    BridgeState* bridge = BridgeFromHandle(handle);
    if (!bridge) return STATUS_INVALID_PARAMETER;
    return BridgeCommand(bridge, TRUE, BRIDGE_CMD_SENSOR_WRITE, 1, static_cast<USHORT>(reg << 8 | busAddress), &value);
}

NTSTATUS BridgeWriteSensor16(LibDeviceHandle handle, UCHAR busAddress, UCHAR reg, USHORT value) {
    BridgeState* bridge = BridgeFromHandle(handle);
    if (!bridge) return STATUS_INVALID_PARAMETER;
    UCHAR bytes[2] = {static_cast<UCHAR>(value >> 8), static_cast<UCHAR>(value & 0xFF)};  // high byte first
    return BridgeCommand(bridge, TRUE, BRIDGE_CMD_SENSOR_WRITE, 2, static_cast<USHORT>(reg << 8 | busAddress), bytes);
}

NTSTATUS BridgeEepromOperation(BridgeState* bridge, ULONG operation, const UCHAR* data, ULONG length) {
    if ((operation != BRIDGE_EEPROM_WRITE && operation != BRIDGE_EEPROM_VERIFY) || length > BRIDGE_EEPROM_MAX ||
        (length && !data)) {
        WriteEepromResult(1);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = STATUS_SUCCESS;
    bool good = true;
    if (operation == BRIDGE_EEPROM_WRITE) {
        for (ULONG i = 0; i < length; ++i) {
            UCHAR byte = data[i];
            status = BridgeCommand(bridge, TRUE, BRIDGE_CMD_EEPROM_WRITE, 1, static_cast<USHORT>(i), &byte);
            if (!NT_SUCCESS(status)) {
                good = false;
                break;
            }
        }
    } else {
        auto* read = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, length ? length : 1, TAG_WDM));
        if (!read) {
            WriteEepromResult(1);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (ULONG i = 0; i < length; ++i) {
            status = BridgeTransfer(bridge, FALSE, BRIDGE_OP_EEPROM_READ, 1, static_cast<USHORT>(i), &read[i]);
            if (!NT_SUCCESS(status)) {
                good = false;
                break;
            }
        }
        if (good && std::memcmp(read, data, length) != 0) good = false;
        ExFreePool(read);
    }
    WriteEepromResult(good ? 0 : 1);
    return status;
}

NTSTATUS BridgeEepromRead(BridgeState* bridge, UCHAR* data, ULONG length) {
    if (length > BRIDGE_EEPROM_MAX || (length && !data)) return STATUS_INVALID_PARAMETER;
    if (length == 0) return STATUS_SUCCESS;  // nothing to read: the bridge has no empty read
    return BridgeTransfer(bridge, FALSE, BRIDGE_OP_EEPROM_READ, length, 0, data);
}

ULONGLONG BridgeDebugRegisterAddress(bool set) {
    const char* name = set ? "SetSingleRegister" : "GetSingleRegister";
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, kBridgeRegisterAddrKey))) return 0;
    UCHAR bytes[8] = {};
    NTSTATUS status = QueryRegistryValue(key, name, static_cast<ULONG>(std::strlen(name) + 1), bytes, sizeof bytes);
    ZwClose(key);
    if (!NT_SUCCESS(status)) return 0;
    ULONGLONG address = 0;
    for (int i = 7; i >= 0; --i) address = address << 8 | bytes[i];
    return address;
}
