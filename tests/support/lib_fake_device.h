// A recording stand-in for the camera behind the library device handle: bridge registers as a
// plain register file, the input pins the detection probes sample, and a log of every access.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "imaging/context.h"
#include "imaging/device_handle.h"
#include "platform/clock.h"

namespace testsupport {

struct LibAccess {
    char kind;  // 'R' bridge read, 'W' bridge write, 'S' 8-bit sensor write, 'T' 16-bit sensor write
    uint16_t reg;
    uint16_t value;
    uint8_t busAddress;
    bool operator==(const LibAccess&) const = default;
};

class LibFakeDevice {
public:
    LibFakeDevice();
    LibFakeDevice(const LibFakeDevice&) = delete;
    LibFakeDevice& operator=(const LibFakeDevice&) = delete;

    LibDeviceHandle handle() { return &slot_.device; }

    // Level of the general-purpose inputs: read at 0x8176 (probes A and B) and at 0x8170 while
    // the probe C set-up is in place.
    uint8_t pins = 0;
    // Fail every bridge read (the library must then not use what it did not read).
    bool failReads = false;

    std::map<uint16_t, uint8_t> registers;
    std::vector<LibAccess> log;

    // Bridge writes only, in order, as (register, value).
    std::vector<std::pair<uint16_t, uint8_t>> bridgeWrites() const;
    void clearLog() { log.clear(); }

private:
    static LibFakeDevice* Self(LibDeviceHandle h);
    static NTSTATUS Read(LibDeviceHandle h, USHORT reg, UCHAR* value);
    static NTSTATUS Write(LibDeviceHandle h, USHORT reg, UCHAR value);
    static NTSTATUS Sensor8(LibDeviceHandle h, UCHAR bus, UCHAR reg, UCHAR value);
    static NTSTATUS Sensor16(LibDeviceHandle h, UCHAR bus, UCHAR reg, USHORT value);
    static const BridgeRegisterRoutines kRoutines;

    // The handle points at `device`, the first member, which leads back to the owner.
    struct Slot {
        LibDevice device;
        LibFakeDevice* owner;
    } slot_;
};

// A library test bench: an empty registry, a fake camera, an empty library block and a fast
// platform clock (the library waits up to 100 ms per probe). Frees the context at the end.
class LibBench {
public:
    LibBench();
    ~LibBench();
    LibBench(const LibBench&) = delete;
    LibBench& operator=(const LibBench&) = delete;

    LibFakeDevice device;
    LibBlock block{nullptr};

    LibDeviceHandle handle() { return device.handle(); }
    LibContext* context() { return block.context; }
    LibConfig* config() { return block.context ? block.context->Config : nullptr; }

    // Library parameters (service key) and vendor settings.
    static void SetParam(const std::string& name, ULONG value);
    static void SetVendor(const std::string& name, ULONG value);
    static std::optional<ULONG> ServiceValue(const std::string& name);
    static std::optional<ULONG> VendorValue(const std::string& name);

private:
    platform::ClockSpeedScope clock_{100.0};
};

}  // namespace testsupport
