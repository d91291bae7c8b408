// Brings a scripted camera (fw_test_device.h) up through the stream class host with the
// register-access minidriver, the way a class driver would: bus, port, driver registration,
// SRB_INITIALIZE_DEVICE and SRB_INITIALIZATION_COMPLETE.
#pragma once
#include <memory>

#include "fw_test_device.h"
#include "framework/cam_device.h"
#include "minidriver/bridge_minidriver.h"
#include "platform/streamclass/host.h"
#include "platform/usb/usb_bus.h"

namespace fwtest {

class FwRig {
public:
    explicit FwRig(DeviceScript script = {}, platform::streamclass::HostOptions options = {});
    ~FwRig();

    NTSTATUS plugIn() { return host->plugIn(); }
    CamDevice* device() const { return static_cast<CamDevice*>(host->deviceExtension()); }
    BridgeOnlyContext* context() const { return BridgeOnlyContextOf(host->deviceExtension()); }
    BridgeState* bridge() const { return &context()->bridge; }
    LibDeviceHandle handle() const { return BridgeHandle(bridge()); }

    platform::usb::UsbBus bus;
    TestBridgeDevice camera;
    DRIVER_OBJECT driver{};
    DEVICE_OBJECT* pdo = nullptr;
    std::unique_ptr<platform::streamclass::StreamClassHost> host;
};

}  // namespace fwtest
