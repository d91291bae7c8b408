// The device's settings and register scripts on the virtual camera through the whole driver:
// where the sections run in the device's life, what the bridge sees, and what survives stop,
// removal and a new plug-in.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/camera_controls.h"
#include "host/installation.h"
#include "minidriver/settings.h"
#include "platform/clock.h"
#include "platform/debug.h"
#include "platform/files.h"
#include "support/capture_fixture.h"

namespace {

class CameraSettings : public capturetest::CaptureTest {
protected:
    void SetUp() override {
        capturetest::CaptureTest::SetUp();
        previous_ = platform::SystemRoot();
        dir_ = std::filesystem::temp_directory_path() /
               ("tarnocam-camsettings-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        platform::SetSystemRoot(dir_.string());
    }
    void TearDown() override {
        capturetest::CaptureTest::TearDown();
        platform::SetSystemRoot(previous_);
        std::filesystem::remove_all(dir_);
    }
    void install(const std::string& sensor) {
        const host::InstallResult r = host::InstallCamera(host::DefaultInstallation(sensor));
        ASSERT_TRUE(r.ok) << r.error;
    }
    // Replaces the installed settings file (both speeds) with `text`.
    void putScripts(const std::string& name, const std::string& text) {
        std::filesystem::create_directories(dir_ / "System");
        std::ofstream(dir_ / "System" / name, std::ios::binary) << text;
    }
    void startAndStop() {
        std::vector<uint8_t> f;
        ASSERT_EQ(client->chooseFormat(host::Subtype::I420, 640, 480, 30, &f), STATUS_SUCCESS);
        ASSERT_EQ(client->open(f), STATUS_SUCCESS);
        ASSERT_EQ(client->run(2), STATUS_SUCCESS);
        ASSERT_EQ(client->stop(), STATUS_SUCCESS);
        ASSERT_EQ(client->close(), STATUS_SUCCESS);
    }
    // The marks (0xE0 and up) of the single-record register writes to `reg`, in bus order; the
    // library writes the same register with values of its own.
    std::vector<int> marksIn(uint16_t reg) const {
        std::vector<int> values;
        for (const auto& e : rig->camera().requestLog())
            if (!e.in && e.value == 0x0019 && e.data.size() == 4 && e.data[0] == 0x13 && e.data[1] == (reg & 0xFF) &&
                e.data[2] == (reg >> 8) && e.data[3] >= 0xE0)
                values.push_back(e.data[3] - 0xE0);
        return values;
    }
    std::filesystem::path dir_;
    std::string previous_;
};

// Every section marks its run with its own value in one bridge register; the bridge's log shows
// them in the order of the device's life. The stream's capture starts when it is opened and
// stops when it is closed.
TEST_F(CameraSettings, SectionsRunAtTheirPointsInOrder) {
    install("ov7670");
    capturetest::ImportReg("[" + platform::DeviceKeyPath(0) + "\\SensorSetting]\n\"Mark\"=dword:00008100\n");
    std::string csr;
    const std::pair<const char*, int> sections[] = {
        {"DSP_INIT", 0x0C}, {"LIB_DSP_INIT", 0x0D}, {"AP_ON", 0x01}, {"R_VGA", 0x02}, {"VGA_FLICKER_50HZ_HS", 0x03},
        {"AWB", 0x04}, {"CONTRAST50", 0x05}, {"BRIGHTNESS50", 0x06}, {"SATURATION50", 0x07}, {"SHARPNESS50", 0x08},
        {"LIB_INIT", 0x09}, {"AP_OFF", 0x0A}, {"LIB_UNINIT", 0x0B}, {"R_QVGA", 0x10}, {"DAYLIGHT", 0x11},
        {"VGA_FLICKER_50HZ_FS", 0x12}};
    for (auto [name, mark] : sections) {
        char line[64];
        std::snprintf(line, sizeof line, "[%s]\r\nR Mark 0x%02X\r\n", name, 0xE0 + mark);
        csr += line;
    }
    putScripts("S20H1200.csr", csr);

    plugIn();
    EXPECT_EQ(marksIn(0x8100), (std::vector<int>{0x0C, 0x0D}));
    rig->camera().clearRequestLog();
    startAndStop();
    EXPECT_EQ(marksIn(0x8100), (std::vector<int>{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B}));
}

// A picture level changed through the property sets while streaming reaches the settings file
// at the next capture start: the stop writes it back, the start reads it and picks the section.
TEST_F(CameraSettings, ContrastSetWhileStreamingPicksItsSectionAtTheNextStart) {
    install("ov7670");
    capturetest::ImportReg("[" + platform::DeviceKeyPath(0) + "\\SensorSetting]\n\"Mark\"=dword:00008100\n");
    putScripts("S20H1200.csr", "[CONTRAST50]\r\nR Mark 0xE1\r\n[CONTRAST80]\r\nR Mark 0xE2\r\n");
    plugIn();
    std::vector<uint8_t> f;
    ASSERT_EQ(client->chooseFormat(host::Subtype::I420, 640, 480, 30, &f), STATUS_SUCCESS);
    ASSERT_EQ(client->open(f), STATUS_SUCCESS);
    ASSERT_EQ(client->run(2), STATUS_SUCCESS);
    EXPECT_EQ(marksIn(0x8100), (std::vector<int>{1}));
    ASSERT_EQ(host::SetUserControl(*client, *host::FindUserControl("contrast"), 8), STATUS_SUCCESS);
    EXPECT_EQ(marksIn(0x8100), (std::vector<int>{1}));  // nothing at once
    ASSERT_EQ(client->stop(), STATUS_SUCCESS);
    ASSERT_EQ(client->close(), STATUS_SUCCESS);
    rig->camera().clearRequestLog();
    startAndStop();
    EXPECT_EQ(marksIn(0x8100), (std::vector<int>{2}));
}

// The shipped scripts: the indicator goes on once capture has started and off when it stops (at
// the stream's close).
TEST_F(CameraSettings, ShippedScriptsDriveTheIndicator) {
    install("ov7670");
    plugIn();
    EXPECT_FALSE(rig->camera().indicatorLit());
    std::vector<uint8_t> f;
    ASSERT_EQ(client->chooseFormat(host::Subtype::I420, 640, 480, 30, &f), STATUS_SUCCESS);
    ASSERT_EQ(client->open(f), STATUS_SUCCESS);
    ASSERT_EQ(client->run(2), STATUS_SUCCESS);
    EXPECT_TRUE(rig->camera().indicatorLit());
    ASSERT_EQ(client->stop(), STATUS_SUCCESS);
    ASSERT_EQ(client->close(), STATUS_SUCCESS);
    EXPECT_FALSE(rig->camera().indicatorLit());
}

TEST_F(CameraSettings, ControlValuesSurviveStopRemovalAndANewPlugIn) {
    install("ov7670");
    plugIn();
    std::vector<uint8_t> f;
    ASSERT_EQ(client->chooseFormat(host::Subtype::I420, 640, 480, 30, &f), STATUS_SUCCESS);
    ASSERT_EQ(client->open(f), STATUS_SUCCESS);
    ASSERT_EQ(client->run(2), STATUS_SUCCESS);
    // As the property sets would change them while streaming.
    context()->pictureControls[picture_control::Brightness].CurVal = 77;
    context()->customSettings[1].CurVal = 2;
    ASSERT_EQ(client->stop(), STATUS_SUCCESS);
    ASSERT_EQ(client->close(), STATUS_SUCCESS);
    ULONG value = 0;
    EXPECT_EQ(RegReadDword(platform::DeviceKeyPath(0) + "\\Settings\\VideoProcAmp\\Brightness", "CurVal", &value),
              STATUS_SUCCESS);
    EXPECT_EQ(value, 77u);

    // Changed after the stop: only the removal's write-back keeps it.
    context()->cameraControls[camera_control::Exposure].AutoFg = 0;
    context()->cameraControls[camera_control::Exposure].CurVal = 33;
    rig->pullCable();
    client.reset();
    rig.reset();

    plugIn();
    EXPECT_EQ(context()->pictureControls[picture_control::Brightness].CurVal, 77);
    EXPECT_EQ(context()->customSettings[1].CurVal, 2);
    EXPECT_EQ(context()->cameraControls[camera_control::Exposure].AutoFg, 0);
    EXPECT_EQ(context()->cameraControls[camera_control::Exposure].CurVal, 33);
    EXPECT_EQ(context()->pictureControls[picture_control::Brightness].MaxVal, 100);  // ranges as installed
}

TEST_F(CameraSettings, StatusKeyAndKernelMessagesAfterAStreamingSession) {
    install("po1030");
    plugIn();
    startAndStop();
    EXPECT_EQ(ReadStatusValue(kStatusKey, "UsbVersion", 0), 2u);
    EXPECT_EQ(ReadStatusValue(kStatusKey, "DeviceStatus", 9), 0u);
    std::ifstream in(dir_ / "KernelMessage", std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const char* m : {"SRB: SRB_SET_STREAM_STATE", "KSSTATE_RUN", "NORCAM_StopVideoCapture"})
        EXPECT_NE(log.find(m), std::string::npos) << m;
    EXPECT_NE(log.find(std::string("KSSTATE_RUN\0\n\0", 14)), std::string::npos);
    EXPECT_NE(log.find(std::string("NORCAM_StopVideoCapture\n\0", 25)), std::string::npos);
}

// With the bandwidth kept from initialisation complete, the setting chosen is the one debugger
// line of that moment; the versions are in the status key by then.
TEST_F(CameraSettings, ReservedBandwidthIsAnnouncedOnce) {
    install("ov7725");
    capturetest::ImportReg("[" + platform::DeviceKeyPath(0) + "]\n\"AllotBandWidth\"=dword:00000001\n");
    platform::DebugCapture debug;
    plugIn();
    EXPECT_EQ(debug.count("SelectAlternateInterface Success.1"), 1u);
    const auto values = platform::RegListValues(kStatusKey);
    size_t versions = 0;
    for (const auto& v : values) versions += v.name == "FirmwareVersion" || v.name == "DriverVersion";
    EXPECT_EQ(versions, 2u);
}

// A damaged settings file (noise, a name too long, a line cut off, a zero byte) is refused line by
// line; capture starts and stops with the registry's settings all the same.
TEST_F(CameraSettings, DamagedSettingsFileLeavesTheDefaults) {
    install("ov7670");
    std::string damaged = "[AP_ON]\r\nR GpioLevel\r\nR 0x8176 0x10\r\nZ\x01\x02\xff\xfe[\r\n";
    damaged += "[" + std::string(80, 'N') + "]\r\nR GpioLevel 0x00\r\n";
    damaged += "[LIB_INIT]\r\nO GpioDir " + std::string(70, '1') + "\r\nP SpeedStrap 0x40";
    damaged += std::string(1, '\0') + "\r\n[AP_OFF]\r\nR GpioLevel 0x00\r\n";
    for (const char* name : {"S20H1200.csr", "S20F1200.csr"}) putScripts(name, damaged);
    platform::DebugCapture debug;
    plugIn();
    startAndStop();
    size_t refused = 0;
    for (const auto& line : debug.lines()) refused += line.rfind("Script [", 0) == 0;
    EXPECT_GE(refused, 3u);
    EXPECT_EQ(context()->pictureControls[picture_control::Brightness].CurVal, 50);
    EXPECT_EQ(context()->customSettings[1].CurVal, 1);
}

// Every shipped installation, from a fresh registry: its scripts run without a refused line or a
// write to a register its sensor lacks, and the camera delivers pictures.
TEST_F(CameraSettings, EveryInstallationStreams) {
    platform::ClockSpeedScope fast(2);
    for (int k = 0; k < sim::kSensorKinds; ++k) {
        const auto kind = static_cast<sim::SensorKind>(k);
        const std::string name(sim::SensorName(kind));
        platform::RegistryReset();
        std::filesystem::remove_all(dir_);
        install(name);
        platform::DebugCapture debug;
        sim::CameraConfig config;
        config.sensor = kind;
        plugIn(config);
        std::vector<uint8_t> f;
        ASSERT_EQ(client->chooseFormat(host::Subtype::I420, 640, 480, 30, &f), STATUS_SUCCESS) << name;
        ASSERT_EQ(client->open(f), STATUS_SUCCESS) << name;
        ASSERT_EQ(client->run(4), STATUS_SUCCESS) << name;
        bool picture = false;
        for (int i = 0; i < 12 && !picture; ++i) {
            host::Frame frame;
            if (!client->next(&frame, 20)) break;
            picture = NT_SUCCESS(frame.status) && frame.data.size() == client->imageSize();
        }
        EXPECT_TRUE(picture) << name;
        client->stop();
        client->close();
        for (const auto& line : debug.lines()) EXPECT_NE(line.rfind("Script [", 0), 0u) << name << ": " << line;
        EXPECT_TRUE(rig->camera().strayWrites().empty()) << name;
        client.reset();
        rig.reset();
    }
}

}  // namespace
