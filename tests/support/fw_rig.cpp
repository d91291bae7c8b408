/*
 * Brings the rig up in order: driver registration, the camera plugged onto the bus, then the
 * stream class host on the returned PDO. The destructor undoes these steps in reverse, host first.
 */
#include "fw_rig.h"

namespace fwtest {

FwRig::FwRig(DeviceScript script, platform::streamclass::HostOptions options) : camera(std::move(script)) {
    IoInitializeDriverObject(&driver, "tarnocam-test");
    DriverEntry(&driver, "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam", kBridgeOnlyMinidriver);
    pdo = bus.plugIn(camera);
    host = std::make_unique<platform::streamclass::StreamClassHost>(&driver, pdo, options);
}

FwRig::~FwRig() {
    host.reset();
    bus.unplug(pdo);
    platform::streamclass::UnregisterAdapter(&driver);
}

}  // namespace fwtest
