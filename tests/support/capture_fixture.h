// The fixture of the camera minidriver's end-to-end tests: a fresh registry (optionally with a
// camera installation and library parameters), the virtual camera on the emulated bus behind
// the stream class host with the camera minidriver, and a capture client.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/capture_client.h"
#include "minidriver/device_context.h"
#include "platform/registry.h"

namespace capturetest {

inline constexpr const char* kServiceKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam";

inline void ImportReg(const std::string& body) {
    auto r = platform::RegImportText("Windows Registry Editor Version 5.00\n\n" + body);
    ASSERT_TRUE(r.ok) << r.error;
}

// A library parameter in the driver's service key.
inline void SetLibraryParameter(const std::string& name, unsigned value) {
    char line[160];
    std::snprintf(line, sizeof line, "[%s]\n\"%s\"=dword:%08x\n", kServiceKey, name.c_str(), value);
    ImportReg(line);
}

// The shipped installation of a sensor's camera model.
inline void ImportInstallation(const std::string& sensor) {
    auto r = platform::RegImportFile(std::string(TARNOCAM_SOURCE_DIR) + "/installations/" + sensor + ".reg");
    ASSERT_TRUE(r.ok) << r.error;
}

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override { platform::RegistryReset(); }
    void TearDown() override {
        client.reset();
        rig.reset();
        platform::RegistryReset();
    }

    // Plugs a camera in (device initialisation and initialisation complete).
    void plugIn(sim::CameraConfig config = {}) {
        rig = std::make_unique<host::CaptureRig>(config);
        ASSERT_EQ(rig->plugIn(), STATUS_SUCCESS);
        client = std::make_unique<host::CaptureClient>(rig->host());
    }
    CameraContext* context() const { return CameraContextOf(rig->host().deviceExtension()); }

    std::unique_ptr<host::CaptureRig> rig;
    std::unique_ptr<host::CaptureClient> client;
};

}  // namespace capturetest
