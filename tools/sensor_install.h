// The camera installation a tool imports before it plugs a virtual camera in.
#pragma once
#include <string>

namespace tool {

// Imports `given`, or without one the installation shipped for the sensor
// (installations/SENSOR.reg from the working folder, else from the sources). False with the
// reason when the import fails; *installed tells whether there was one at all (without one the
// registry's defaults apply).
bool InstallForSensor(const std::string& sensor, const std::string& given, bool* installed, std::string* error);

}  // namespace tool
