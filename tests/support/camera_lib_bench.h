// The image library wired to a virtual camera without bus or minidriver: the library device
// handle reads and writes the camera's bridge registers directly, and a sensor write travels as
// the bridge's sensor-bus register sequence. With an empty registry (parameters set per test);
// the library's own waits run on a fast platform clock, anything else at the caller's speed.
#pragma once
#include <string>

#include "imaging/context.h"
#include "imaging/device_handle.h"
#include "imaging/library.h"
#include "platform/clock.h"
#include "sim/virtual_camera.h"

namespace testsupport {

class CameraLibBench {
public:
    explicit CameraLibBench(sim::CameraConfig config);
    ~CameraLibBench();
    CameraLibBench(const CameraLibBench&) = delete;
    CameraLibBench& operator=(const CameraLibBench&) = delete;

    sim::VirtualCamera camera;
    LibBlock block{nullptr};

    LibDeviceHandle handle() { return &slot_.device; }
    LibConfig* config() { return block.context ? block.context->Config : nullptr; }
    SensorOps* ops() { return block.context ? block.context->Ops : nullptr; }

    static void SetParam(const std::string& name, ULONG value);

    // KV_Initialize and the DSP start-up with the registry's SensorType code.
    bool dspInit(ULONG registryCode);
    // A capture start: bus mode 2, format code (1 RGB24, 2 I420, 3 YUY2), size.
    bool start(ULONG width, ULONG height, ULONG formatCode = 2, ULONG busMode = 2);
    bool stop();

private:
    static CameraLibBench* Self(LibDeviceHandle h);
    static NTSTATUS Read(LibDeviceHandle h, USHORT reg, UCHAR* value);
    static NTSTATUS Write(LibDeviceHandle h, USHORT reg, UCHAR value);
    static NTSTATUS Sensor8(LibDeviceHandle h, UCHAR bus, UCHAR reg, UCHAR value);
    static NTSTATUS Sensor16(LibDeviceHandle h, UCHAR bus, UCHAR reg, USHORT value);
    static const BridgeRegisterRoutines kRoutines;

    struct Slot {
        LibDevice device;
        CameraLibBench* owner;
    } slot_;
};

}  // namespace testsupport
