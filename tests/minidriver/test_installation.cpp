// Installing a camera: the .reg into the registry, the .csr where the driver's loader finds it
// by the identity the .reg installs; the hive kept in the system root between runs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "host/installation.h"
#include "minidriver/script_file.h"
#include "minidriver/settings.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/registry.h"

namespace {

// Each test runs against its own system root in the temp directory and an emptied registry;
// TearDown restores the previous root and clears both again.
class Installation : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = platform::SystemRoot();
        // The process id and the test name keep parallel runs and separate tests from sharing a
        // directory.
        dir_ = std::filesystem::temp_directory_path() /
               ("tarnocam-install-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clearing first means leftovers from an interrupted earlier run cannot satisfy the
        // checks.
        std::filesystem::remove_all(dir_);
        platform::SetSystemRoot(dir_.string());
        platform::RegistryReset();
    }
    void TearDown() override {
        platform::SetSystemRoot(previous_);
        std::filesystem::remove_all(dir_);
        platform::RegistryReset();
    }
    std::filesystem::path dir_;
    std::string previous_;
};

TEST_F(Installation, SettingsFileLandsUnderTheNameTheDriverBuilds) {
    const host::InstallResult r = host::InstallCamera(host::DefaultInstallation("po1030"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.settingsFiles, (std::vector<std::string>{"\\SystemRoot\\System\\S20H2100.csr", "\\SystemRoot\\System\\S20F2100.csr"}));

    DEVICE_OBJECT device{};
    CameraIdentity id{};
    ReadCameraIdentity(&device, &id);
    // The loader finds each speed's script only by the identity the installation wrote, so more
    // than 40 sections shows that both files were found and parsed.
    for (ULONG speed : {1u, 2u}) {
        id.BusSpeed = speed;
        ScriptFile file{};
        LoadScriptFile(&file, id);
        EXPECT_GT(file.sectionCount, 40u) << speed;
        ReleaseScriptFile(&file);
    }
    // A .reg path that does not exist makes the installation fail.
    EXPECT_FALSE(host::InstallCamera((dir_ / "none.reg").string()).ok);
}

TEST_F(Installation, HiveOutlivesTheRun) {
    // Loading succeeds even when no hive has been saved yet.
    ASSERT_TRUE(host::LoadHive());  // nothing saved yet
    ASSERT_TRUE(host::InstallCamera(host::DefaultInstallation("ov7670")).ok);
    DEVICE_OBJECT device{};
    ASSERT_EQ(WriteDeviceDword(&device, "Settings\\VideoProcAmp\\Brightness", "CurVal", 61), STATUS_SUCCESS);
    ASSERT_TRUE(host::SaveHive());
    // Dropping the in-memory registry means the value of 61 can only come back from the saved
    // hive; a missing value would read as the default 0.
    platform::RegistryReset();
    ASSERT_TRUE(host::LoadHive());
    EXPECT_EQ(ReadDeviceDword(&device, "Settings\\VideoProcAmp\\Brightness", "CurVal", 0), 61u);
}

}  // namespace
