/*
 * Wires the image library's device handle straight to a virtual camera: Read and Write reach the
 * camera's bridge registers, and the two sensor routines replay a sensor-bus write as a run of
 * bridge register writes. Every library call the bench makes, including the tear-down in the
 * destructor, runs under a fast clock scope, so the library's own waits end quickly while the
 * caller's speed holds elsewhere. The registry is reset on construction and destruction, so each
 * bench starts and ends empty. `block` carries the context that KV_Initialize creates to the later
 * start, stop and tear-down calls.
 */
#include "support/camera_lib_bench.h"

#include "imaging/registry_access.h"
#include "platform/registry.h"

namespace testsupport {

namespace {
// The start-up sequences wait up to a few hundred milliseconds for the sensor.
constexpr double kFastWaits = 100.0;
}  // namespace

// One routine table serves every bench; the library reaches it through the device at the front of
// `slot_`.
const BridgeRegisterRoutines CameraLibBench::kRoutines = {&CameraLibBench::Read, &CameraLibBench::Write,
                                                          &CameraLibBench::Sensor8, &CameraLibBench::Sensor16};

// `slot_` pairs the library device with this bench, so any handle the library passes back to a
// routine leads to the owning bench.
CameraLibBench::CameraLibBench(sim::CameraConfig config) : camera(std::move(config)), slot_{{&kRoutines}, this} {
    platform::RegistryReset();
}

CameraLibBench::~CameraLibBench() {
    platform::ClockSpeedScope fast(kFastWaits);
    // A block without a context is not torn down.
    if (block.context) KV_UnInitialize(handle(), &block);
    platform::RegistryReset();
}

void CameraLibBench::SetParam(const std::string& name, ULONG value) {
    RegWriteDword(libreg::ServiceKey, name, value);
}

bool CameraLibBench::dspInit(ULONG registryCode) {
    platform::ClockSpeedScope fast(kFastWaits);
    SetParam("SensorType", registryCode);
    // The DSP start-up runs only when KV_Initialize returned 1, because `&&` stops at the first
    // failure.
    return KV_Initialize(handle(), &block) == 1 && KV_DspInit(handle(), &block) == 1;
}

bool CameraLibBench::start(ULONG width, ULONG height, ULONG formatCode, ULONG busMode) {
    platform::ClockSpeedScope fast(kFastWaits);
    // Only bus mode, format and size vary; the last three fields are the same for every start.
    const KV_StartRecord record{busMode, formatCode, width, height, 15, 1024, 1};
    return KV_InitalLibEx(handle(), &block, &record) == 1;
}

bool CameraLibBench::stop() {
    platform::ClockSpeedScope fast(kFastWaits);
    return KV_UnInitalLib(handle(), &block) == 1;
}

// The cast holds because the handle is the address of `slot_.device`, the first member of Slot.
CameraLibBench* CameraLibBench::Self(LibDeviceHandle h) { return reinterpret_cast<Slot*>(h)->owner; }

NTSTATUS CameraLibBench::Read(LibDeviceHandle h, USHORT reg, UCHAR* value) {
    *value = Self(h)->camera.bridgeRegister(reg);
    return STATUS_SUCCESS;
}

NTSTATUS CameraLibBench::Write(LibDeviceHandle h, USHORT reg, UCHAR value) {
    Self(h)->camera.setBridgeRegister(reg, value);
    return STATUS_SUCCESS;
}

// The register sequence of one sensor-bus write, as the bridge runs it.
NTSTATUS CameraLibBench::Sensor8(LibDeviceHandle h, UCHAR bus, UCHAR reg, UCHAR value) {
    sim::VirtualCamera& c = Self(h)->camera;
    c.setBridgeRegister(0x8174, 0x06);
    c.setBridgeRegister(0x8162, 0x80);
    c.setBridgeRegister(0x816A, bus);
    c.setBridgeRegister(0x816B, reg);
    c.setBridgeRegister(0x816C, value);
    c.setBridgeRegister(0x8168, 0x11);
    return STATUS_SUCCESS;
}

NTSTATUS CameraLibBench::Sensor16(LibDeviceHandle h, UCHAR bus, UCHAR reg, USHORT value) {
    sim::VirtualCamera& c = Self(h)->camera;
    c.setBridgeRegister(0x8174, 0x06);
    c.setBridgeRegister(0x8162, 0x80);
    c.setBridgeRegister(0x816A, bus);
    c.setBridgeRegister(0x816B, reg);
    // The 16-bit value goes into the same data register twice, high byte first, and the last write
    // differs from the 8-bit sequence.
    c.setBridgeRegister(0x816C, static_cast<UCHAR>(value >> 8));
    c.setBridgeRegister(0x816C, static_cast<UCHAR>(value));
    c.setBridgeRegister(0x8168, 0x12);
    return STATUS_SUCCESS;
}

}  // namespace testsupport
