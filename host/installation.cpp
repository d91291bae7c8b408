/*
 * Installs a camera from a .reg file and the .csr beside it, and keeps the registry in a hive file
 * between runs. InstallCamera imports the .reg first because the identity that names the script
 * file is read back from the device key that the import fills. The .csr is then copied under the
 * names of both bus speeds. LoadHive and SaveHive round-trip the registry's export text through
 * one file under the mapped system root.
 */
#include "host/installation.h"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <unistd.h>

#include "minidriver/script_file.h"
#include "minidriver/settings.h"
#include "platform/files.h"
#include "platform/registry.h"

namespace host {

namespace {

// *ok says only whether the file opened; a file that does not open gives an empty string.
std::string ReadWhole(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A missing value or failed read yields `fallback`.
ULONG DeviceDword(const std::string& key, const char* name, ULONG fallback) {
    ULONG v = 0;
    return NT_SUCCESS(RegReadDword(key, name, &v)) ? v : fallback;
}

}  // namespace

InstallResult InstallCamera(const std::string& regPath, unsigned deviceIndex) {
    InstallResult result;
    const platform::RegImportResult imported = platform::RegImportFile(regPath);
    if (!imported.ok) {
        result.error = regPath + ": " + imported.error;
        return result;
    }
    // The path has the same stem with the extension replaced: cams/ov7670.reg gives
    // cams/ov7670.csr.
    const std::filesystem::path csr = std::filesystem::path(regPath).replace_extension(".csr");
    bool haveScripts = false;
    const std::string scripts = ReadWhole(csr.string(), &haveScripts);
    if (haveScripts) {
        const std::string key = platform::DeviceKeyPath(deviceIndex);
        CameraIdentity id{DeviceDword(key, "CamSensorVendor", 0), DeviceDword(key, "CamMajorType", 0),
                          DeviceDword(key, "CamSubType", 0), DeviceDword(key, "CamAudioSupport", 0), 1, 0};
        // The same bytes are written under the speed-2 name, then the speed-1 name. A failure on
        // the second returns an error with the first file already written.
        for (ULONG speed : {2u, 1u}) {
            id.BusSpeed = speed;
            char path[64];
            BuildScriptPath(id, path);
            const std::string host = platform::MapDriverPath(path);
            std::error_code ec;
            // A failure to create the directory is ignored here and surfaces as the write failure
            // below.
            std::filesystem::create_directories(std::filesystem::path(host).parent_path(), ec);
            std::ofstream out(host, std::ios::binary);
            out << scripts;
            if (!out) {
                result.error = "cannot write " + host;
                return result;
            }
            // The driver-side path is recorded, not the mapped host path.
            result.settingsFiles.push_back(path);
        }
    }
    result.ok = true;
    return result;
}

std::string DefaultInstallation(const std::string& sensor) {
    return std::string(TARNOCAM_INSTALLATIONS_DIR) + "/" + sensor + ".reg";
}

std::string HivePath() { return platform::MapDriverPath("\\SystemRoot\\System32\\config\\tarnocam.reg"); }

// A hive file that cannot be opened counts as success, leaving the registry as it is; otherwise
// the import's result decides.
bool LoadHive() {
    bool ok = false;
    const std::string text = ReadWhole(HivePath(), &ok);
    return !ok || platform::RegImportText(text).ok;
}

bool SaveHive() {
    const std::filesystem::path path = HivePath();
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // Written beside and renamed over, so that a reader never finds half a hive.
    const std::filesystem::path temporary = path.string() + "." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary);
        out << platform::RegExportText();
        if (!out) return false;
    }
    std::filesystem::rename(temporary, path, ec);
    return !ec;
}

}  // namespace host
