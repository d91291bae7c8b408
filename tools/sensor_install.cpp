/*
 * Picks an installation file (the given one, else installations/SENSOR.reg, else
 * host::DefaultInstallation's path) and imports it with host::InstallCamera.
 */
#include "tools/sensor_install.h"

#include <fstream>

#include "host/installation.h"

namespace tool {

bool InstallForSensor(const std::string& sensor, const std::string& given, bool* installed, std::string* error) {
    std::string install = given;
    if (install.empty()) {
        std::string shipped = "installations/" + sensor + ".reg";
        if (!std::ifstream(shipped)) shipped = host::DefaultInstallation(sensor);
        if (std::ifstream(shipped)) install = shipped;
    }
    *installed = !install.empty();
    // Finding no file is not an error: true with *installed false.
    if (install.empty()) return true;
    const host::InstallResult r = host::InstallCamera(install);
    if (!r.ok) *error = r.error;
    return r.ok;
}

}  // namespace tool
