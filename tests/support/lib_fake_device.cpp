/*
 * Routes the library's four device routines to a recording fake: reads come from a register map,
 * writes go into it, sensor writes are only logged, and each access is appended to the log in call
 * order. LibBench pairs the fake with an empty library block, resets the registry around each
 * bench and frees any context it holds. Its static helpers write and read DWORD values in the
 * service and vendor keys.
 */
#include "support/lib_fake_device.h"

#include "imaging/library.h"
#include "imaging/registry_access.h"
#include "platform/registry.h"

namespace testsupport {

const BridgeRegisterRoutines LibFakeDevice::kRoutines = {&LibFakeDevice::Read, &LibFakeDevice::Write,
                                                         &LibFakeDevice::Sensor8, &LibFakeDevice::Sensor16};

LibFakeDevice::LibFakeDevice() : slot_{{&kRoutines}, this} {}

LibFakeDevice* LibFakeDevice::Self(LibDeviceHandle h) {
    return reinterpret_cast<Slot*>(h)->owner;
}

NTSTATUS LibFakeDevice::Read(LibDeviceHandle h, USHORT reg, UCHAR* value) {
    LibFakeDevice* d = Self(h);
    if (d->failReads) {
        // A failed read logs the value 0xFFFF, which no successful 8-bit read can produce.
        d->log.push_back({'R', reg, 0xFFFF, 0});
        return STATUS_UNSUCCESSFUL;
    }
    // A register that was never written reads as 0 without being added to the map.
    UCHAR v = d->registers.count(reg) ? d->registers[reg] : 0;
    // Probe C switches the input port so that 0x8170 returns the pin levels.
    if (reg == 0x8176 || (reg == 0x8170 && d->registers[0x8174] == 0x3F)) v = d->pins;
    *value = v;
    d->log.push_back({'R', reg, v, 0});
    return STATUS_SUCCESS;
}

NTSTATUS LibFakeDevice::Write(LibDeviceHandle h, USHORT reg, UCHAR value) {
    LibFakeDevice* d = Self(h);
    d->registers[reg] = value;
    d->log.push_back({'W', reg, value, 0});
    return STATUS_SUCCESS;
}

NTSTATUS LibFakeDevice::Sensor8(LibDeviceHandle h, UCHAR bus, UCHAR reg, UCHAR value) {
    // Sensor writes leave the register map unchanged; the bus address goes in the last field.
    Self(h)->log.push_back({'S', reg, value, bus});
    return STATUS_SUCCESS;
}

NTSTATUS LibFakeDevice::Sensor16(LibDeviceHandle h, UCHAR bus, UCHAR reg, USHORT value) {
    Self(h)->log.push_back({'T', reg, value, bus});
    return STATUS_SUCCESS;
}

std::vector<std::pair<uint16_t, uint8_t>> LibFakeDevice::bridgeWrites() const {
    std::vector<std::pair<uint16_t, uint8_t>> out;
    // Reads and sensor writes are skipped, and each value is narrowed back to 8 bits.
    for (const LibAccess& a : log)
        if (a.kind == 'W') out.emplace_back(a.reg, static_cast<uint8_t>(a.value));
    return out;
}

LibBench::LibBench() { platform::RegistryReset(); }

LibBench::~LibBench() {
    // The context is freed only if a library call created one.
    if (block.context) KV_UnInitialize(handle(), &block);
    platform::RegistryReset();
}

void LibBench::SetParam(const std::string& name, ULONG value) { RegWriteDword(libreg::ServiceKey, name, value); }
void LibBench::SetVendor(const std::string& name, ULONG value) { RegWriteDword(libreg::VendorKey, name, value); }

std::optional<ULONG> LibBench::ServiceValue(const std::string& name) {
    ULONG v = 0;
    // Any failing read status, a missing value included, gives an empty result.
    if (!NT_SUCCESS(RegReadDword(libreg::ServiceKey, name, &v))) return std::nullopt;
    return v;
}
std::optional<ULONG> LibBench::VendorValue(const std::string& name) {
    ULONG v = 0;
    if (!NT_SUCCESS(RegReadDword(libreg::VendorKey, name, &v))) return std::nullopt;
    return v;
}

}  // namespace testsupport
