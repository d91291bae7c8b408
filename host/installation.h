// Camera installations and the registry's life across runs, on the application side.
//
// An installation is two files with one stem: NAME.reg, the settings of the driver's service
// key, of the camera's driver key and of the status key, and NAME.csr, the camera's settings file
// of register scripts. Installing imports the first and puts the second where the driver looks
// for it: \SystemRoot\System\ under the name its identity and bus speed give (both speeds).
//
// The hive is kept in \SystemRoot\ between runs, so that what the driver writes back (control
// values, lists, status values) survives a restart and can be exported afterwards.
#pragma once
#include <string>
#include <vector>

namespace host {

struct InstallResult {
    bool ok = false;
    std::string error;
    std::vector<std::string> settingsFiles;  // driver paths the .csr was installed as
};
// Imports `regPath` and installs the .csr beside it for the camera whose driver key is
// instance `deviceIndex`. A missing .csr is not an error (the camera runs without scripts).
InstallResult InstallCamera(const std::string& regPath, unsigned deviceIndex = 0);
// The installation shipped for a sensor of the virtual camera ("ov7670").
std::string DefaultInstallation(const std::string& sensor);

// The hive file under the system root folder, loaded before a run and saved after it.
std::string HivePath();
bool LoadHive();   // true when there was nothing to load or it loaded
bool SaveHive();

}  // namespace host
