// Device settings in the registry (control blocks, compression steps, frame-rate lists, modes,
// status values), the versions and the kernel message file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "minidriver/script_file.h"
#include "minidriver/settings.h"
#include "minidriver/versions.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/registry.h"

namespace {

// Checks that device settings load from the registry into the arrays and scalars of a Settings
// object, reached through the pointers in a SettingsBinding, and that saving writes them back. It
// also checks the version and status values, the bus speed and the kernel message file.
// DeviceSettings resets the registry before and after each test, and Import feeds it .reg text
// built from Key paths. Binary reads a value's raw bytes back. KernelMessages points the system
// root at a temporary folder for each test and reads the message file from there.
struct Settings {
    DEVICE_OBJECT device{};
    ControlBlock picture[PictureControlCount]{};
    ControlBlock camera[CameraControlCount]{};
    ControlBlock custom[CustomSettingCount]{};
    VideoCompressionRecord compression[2]{};
    FrameRateEntry high[kFrameRateEntries]{};
    FrameRateEntry full[kFrameRateEntries]{};
    // Seeded with 7 so a test can see that loading overwrote them: with nothing in the registry,
    // allot and suspend come back 0.
    ULONG allot = 7, suspend = 7, custom19 = 7;
    // The custom-settings test sets this to 1 and expects ReadCustomSettings to clear it to 0.
    volatile LONG firstRead = 0;
    // The binding holds pointers into this object, so the Settings must outlive every call made
    // with it.
    SettingsBinding binding() {
        return SettingsBinding{&device, picture, camera, custom, compression, high, full,
                               &allot, &suspend, &custom19, &firstRead, nullptr, nullptr};
    }
};

// Builds a path under device 0's key; an empty sub gives the device key itself, as Key("") does
// for AllotBandWidth.
std::string Key(const std::string& sub) { return platform::DeviceKeyPath(0) + (sub.empty() ? "" : "\\" + sub); }

void Import(const std::string& body) {
    // The import text needs the .reg header line, so it is added here and callers pass only
    // sections and values.
    auto r = platform::RegImportText("Windows Registry Editor Version 5.00\n\n" + body);
    // A failed ASSERT in a void helper ends only the helper; the test body then goes on with
    // whatever was imported.
    ASSERT_TRUE(r.ok) << r.error;
}

// Returns an empty vector when the key or the value is missing, so a size check of 0 cannot tell
// those cases from an empty value.
std::vector<UCHAR> Binary(const std::string& key, const std::string& name) {
    for (const auto& v : platform::RegListValues(key))
        if (v.name == name) return v.data;
    return {};
}

class DeviceSettings : public ::testing::Test {
protected:
    // Reset on both sides, so no test sees keys written by another.
    void SetUp() override { platform::RegistryReset(); }
    void TearDown() override { platform::RegistryReset(); }
};

TEST_F(DeviceSettings, NothingInTheRegistryGivesTheDefaults) {
    Settings s;
    // Filling with 0x5A makes the zero checks below prove that loading cleared every missing
    // control, not that the memory was already zero.
    std::memset(s.picture, 0x5A, sizeof s.picture);
    LoadControlSettings(s.binding());
    // The OR of the fields is zero only if every field is zero.
    for (const ControlBlock& b : s.picture) EXPECT_EQ(b.Enable | b.MaxVal | b.CurVal | b.AutoFg, 0);
    for (const VideoCompressionRecord& c : s.compression) {
        EXPECT_EQ(c.StepCount, 1u);
        EXPECT_EQ(c.CurrentStep, 0u);
        // With no record, each speed gets one step of 10000, selected as step 0, and all other
        // steps zero.
        EXPECT_EQ(c.StepValues[0], 10000u);
        for (ULONG i = 1; i < kCompressionSteps; ++i) EXPECT_EQ(c.StepValues[i], 0u);
    }
    for (const FrameRateEntry& e : s.high) EXPECT_EQ(e.Width | e.Height | e.RateCount, 0u);
    EXPECT_EQ(s.allot, 0u);
    EXPECT_EQ(s.suspend, 0u);
    CameraIdentity id{};
    ReadCameraIdentity(&s.device, &id);
    // SnapshotPos defaults to 1 when the value is absent; the next test stores 0 and gets 0.
    EXPECT_EQ(id.SnapshotPos, 1u);
}

TEST_F(DeviceSettings, ValuesLoadAndWrongTypesCountAsMissing) {
    // Good values are mixed with wrong types: a REG_BINARY CurVal, a string CurVal, a two-byte
    // hex(4) DWORD, a record of 13 bytes and out-of-range counts.
    Import("[" + Key("Settings\\VideoProcAmp\\Contrast") + "]\n"
           "\"Enable\"=dword:00000001\n\"AutoFg\"=dword:00000000\n\"AutoCb\"=dword:00000000\n"
           "\"MinVal\"=dword:00000000\n\"MaxVal\"=dword:00000064\n\"SDelta\"=dword:00000001\n"
           "\"Defaul\"=dword:00000032\n\"CurVal\"=hex:28,00,00,00\n"  // REG_BINARY: not a current value
           "[" + Key("Settings\\CameraContrl\\Exposure") + "]\n\"MaxVal\"=dword:ffffffff\n\"CurVal\"=\"12\"\n"
           "[" + Key("Settings\\VideoCompres\\HighSpeed") + "]\n\"StepInfo\"=hex:0b,03,01,02,03,04,05,06,07,08,09,0a\n"
           "[" + Key("Settings\\VideoCompres\\FullSpeed") + "]\n\"StepInfo\"=hex:02,01,32,64,00,00,00,00,00,00,00,00,ff\n"
           "[" + Key("Settings\\MulFrameRate\\HighSpeed\\Setting2") + "]\n\"DimenX\"=dword:00000280\n\"DimenY\"=dword:000001e0\n"
           "\"FrSetp\"=hex:03,01,1e,0f,05,00,00,00,00,00,00,00\n"
           "[" + Key("Settings\\MulFrameRate\\FullSpeed\\Setting0") + "]\n\"DimenX\"=dword:00000280\n\"DimenY\"=dword:000001e0\n"
           "\"FrSetp\"=hex:ff,00,1e,1e,1e,1e,1e,1e,1e,1e,1e,1e\n"
           "[" + Key("") + "]\n\"AllotBandWidth\"=dword:00000001\n\"NBSelectiveSuspend\"=hex(4):01,00\n"
           "\"CamSensorVendor\"=dword:00000004\n\"CamMajorType\"=dword:00000003\n\"SnapshotPos\"=dword:00000000\n");
    Settings s;
    LoadControlSettings(s.binding());
    const ControlBlock& c = s.picture[picture_control::Contrast];
    EXPECT_EQ(c.Enable, 1);
    EXPECT_EQ(c.MaxVal, 100);
    EXPECT_EQ(c.Defaul, 50);
    // CurVal was stored as REG_BINARY, so it reads as missing and stays 0.
    EXPECT_EQ(c.CurVal, 0);
    // The DWORD ffffffff lands in the signed MaxVal as -1.
    EXPECT_EQ(s.camera[camera_control::Exposure].MaxVal, -1);
    // The value "12" is a string, not a DWORD, so CurVal stays 0.
    EXPECT_EQ(s.camera[camera_control::Exposure].CurVal, 0);
    // Count 11 is out of range: one step of 10000, the other bytes as stored.
    EXPECT_EQ(s.compression[0].StepCount, 1u);
    EXPECT_EQ(s.compression[0].CurrentStep, 0u);
    EXPECT_EQ(s.compression[0].StepValues[0], 10000u);
    // Each stored step byte counts hundreds: byte 0x02 gives 200 at index 1, and byte 0x0a gives
    // 1000 at index 9.
    EXPECT_EQ(s.compression[0].StepValues[1], 200u);
    EXPECT_EQ(s.compression[0].StepValues[9], 1000u);
    // 13 bytes is not a step record: the defaults stay.
    EXPECT_EQ(s.compression[1].StepCount, 1u);
    EXPECT_EQ(s.compression[1].StepValues[0], 10000u);
    // Setting2 fills entry 2: DimenX 0x280 is 640 and DimenY 0x1e0 is 480. In FrSetp, count 3 and
    // current index 1 are followed by rates 0x1e, 0x0f and 0x05, that is 30, 15 and 5.
    const FrameRateEntry& vga = s.high[2];
    EXPECT_EQ(vga.Width, 640u);
    EXPECT_EQ(vga.Height, 480u);
    EXPECT_EQ(vga.RateCount, 3u);
    EXPECT_EQ(vga.CurrentIndex, 1u);
    EXPECT_EQ(vga.Rates[0], 30u);
    EXPECT_EQ(vga.Rates[2], 5u);
    // FullSpeed Setting0 stores count 0xff, which is cut down to kRatesPerEntry.
    EXPECT_EQ(s.full[0].RateCount, kRatesPerEntry);  // never more rates than the entry holds
    EXPECT_EQ(s.allot, 1u);
    EXPECT_EQ(s.suspend, 0u);  // two bytes of REG_DWORD is no value
    CameraIdentity id{};
    ReadCameraIdentity(&s.device, &id);
    EXPECT_EQ(id.CamSensorVendor, 4u);
    EXPECT_EQ(id.CamMajorType, 3u);
    // A stored 0 is kept rather than replaced by the default of 1.
    EXPECT_EQ(id.SnapshotPos, 0u);
}

TEST_F(DeviceSettings, WriteBackKeepsRangesAndCoversEveryRateEntry) {
    std::string reg;
    // Save writes only into subkeys that already exist (see the Contrast check below), so each key
    // under test is created empty first.
    for (const char* k : {"Settings\\VideoProcAmp\\Brightness", "Settings\\CustomDefine\\Setting0",
                          "Settings\\VideoCompres\\HighSpeed", "Settings\\VideoCompres\\FullSpeed"})
        reg += "[" + Key(k) + "]\n";
    reg += "[" + Key("Settings\\VideoProcAmp\\Brightness") + "]\n\"MaxVal\"=dword:000000ff\n\"CurVal\"=dword:00000010\n";
    for (const char* speed : {"HighSpeed", "FullSpeed"})
        for (int i = 0; i < 10; ++i) reg += "[" + Key(std::string("Settings\\MulFrameRate\\") + speed + "\\Setting" + std::to_string(i)) + "]\n";
    Import(reg);
    Settings s;
    LoadControlSettings(s.binding());
    s.picture[0].CurVal = 77;
    s.picture[0].AutoFg = 1;
    s.picture[0].MaxVal = 3;  // ranges are never written
    s.custom[0].CurVal = 2;
    // Steps are saved in hundreds with the remainder dropped: 9000, 5050 and 199 become bytes 90,
    // 50 and 1 after count 3 and current step 2.
    s.compression[0] = VideoCompressionRecord{3, 2, {9000, 5050, 199}};
    // Only the low byte of a rate is stored, so 0x10F is saved as 0x0F.
    s.high[2] = FrameRateEntry{640, 480, 2, 1, {30, 0x10F}};
    SaveControlSettings(s.binding());

    ULONG v = 0;
    EXPECT_EQ(RegReadDword(Key("Settings\\VideoProcAmp\\Brightness"), "CurVal", &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 77u);
    EXPECT_EQ(RegReadDword(Key("Settings\\VideoProcAmp\\Brightness"), "AutoFg", &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(RegReadDword(Key("Settings\\VideoProcAmp\\Brightness"), "MaxVal", &v), STATUS_SUCCESS);
    // MaxVal still reads 255 from the import; the 3 set above was not written.
    EXPECT_EQ(v, 255u);
    EXPECT_EQ(RegReadDword(Key("Settings\\CustomDefine\\Setting0"), "CurVal", &v), STATUS_SUCCESS);
    EXPECT_EQ(v, 2u);
    // Subkeys that are not there are not made.
    EXPECT_FALSE(platform::RegKeyExists(Key("Settings\\VideoProcAmp\\Contrast")));
    EXPECT_EQ(Binary(Key("Settings\\VideoCompres\\HighSpeed"), "StepInfo"),
              (std::vector<UCHAR>{3, 2, 90, 50, 1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Binary(Key("Settings\\MulFrameRate\\HighSpeed\\Setting2"), "FrSetp"),
              (std::vector<UCHAR>{2, 1, 30, 0x0F, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Every entry, including the empty ones, gets a 12-byte FrSetp record.
    for (const char* speed : {"HighSpeed", "FullSpeed"})
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(Binary(Key(std::string("Settings\\MulFrameRate\\") + speed + "\\Setting" + std::to_string(i)), "FrSetp").size(), 12u)
                << speed << i;
}

TEST_F(DeviceSettings, CustomSeventeenAndEighteenResetOnceAfterOpen) {
    std::string reg;
    for (int i : {17, 18, 19})
        reg += "[" + Key("Settings\\CustomDefine\\Setting" + std::to_string(i)) + "]\n\"AutoFg\"=dword:00000001\n\"CurVal\"=dword:00000005\n";
    Import(reg);
    Settings s;
    // Set as if this were the first read after an open.
    s.firstRead = 1;
    ReadCustomSettings(s.binding());
    for (int i : {17, 18}) {
        // On that first read, custom settings 17 and 18 drop the registry's AutoFg 1 and CurVal 5
        // for AutoFg 2 and CurVal 0, and the flag is cleared.
        EXPECT_EQ(s.custom[i].AutoFg, 2);
        EXPECT_EQ(s.custom[i].CurVal, 0);
    }
    EXPECT_EQ(s.firstRead, 0);
    // Setting19's CurVal goes to the separate custom19 scalar.
    EXPECT_EQ(s.custom19, 5u);
    ReadCustomSettings(s.binding());  // a second start without a new open keeps the registry's
    // With the flag now 0, the registry values are loaded as stored.
    EXPECT_EQ(s.custom[17].AutoFg, 1);
    EXPECT_EQ(s.custom[18].CurVal, 5);
}

TEST_F(DeviceSettings, StatusValuesGoOnlyToAnExistingKey) {
    ReportVersions();
    WriteDeviceStatus(1);
    // While the key is absent, these calls write nothing and do not create it.
    EXPECT_FALSE(platform::RegKeyExists(kStatusKey));

    // With this key imported, the same calls then store their values under kStatusKey.
    Import("[HKEY_LOCAL_MACHINE\\SOFTWARE\\ZovIvo\\Zento]\n");
    ReportVersions();
    ReportStreamInfoStatus(FALSE);
    WriteDeviceStatus(1);
    EXPECT_EQ(Binary(kStatusKey, "FirmwareVersion"), (std::vector<UCHAR>{0x01, 0x2E, 0x00, 0x00}));
    EXPECT_EQ(Binary(kStatusKey, "DriverVersion"), (std::vector<UCHAR>{0x01, 0x2E, 0x00, 0x00, 0x61}));
    // The 9 passed in differs from every expected value, so these checks cannot pass on it by
    // chance.
    EXPECT_EQ(ReadStatusValue(kStatusKey, "UsbVersion", 9), 1u);
    // ReportStreamInfoStatus(FALSE) leaves ConditionFlg at 0.
    EXPECT_EQ(ReadStatusValue(kStatusKey, "ConditionFlg", 9), 0u);
    EXPECT_EQ(ReadStatusValue(kStatusKey, "DeviceStatus", 9), 1u);

    DEVICE_OBJECT device{};
    WriteBusSpeed(&device, 2);
    // The bus speed goes under the device's own key, where ReadDeviceDword reads it back.
    EXPECT_EQ(ReadDeviceDword(&device, nullptr, "BusSpeed", 0), 2u);
}

class KernelMessages : public ::testing::Test {
protected:
    void SetUp() override {
        // The previous root is saved so TearDown can restore it for later tests.
        previous_ = platform::SystemRoot();
        // The process id and test name keep parallel runs and separate tests out of each other's
        // folders.
        dir_ = std::filesystem::temp_directory_path() /
               ("tarnocam-kmsg-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left from an earlier run; the folder is not made again here, and the
        // tests create it when they need it.
        std::filesystem::remove_all(dir_);
        platform::SetSystemRoot(dir_.string());
    }
    void TearDown() override {
        platform::SetSystemRoot(previous_);
        std::filesystem::remove_all(dir_);
    }
    // Reads the whole file as bytes; a missing file gives an empty string.
    std::string Contents() {
        std::ifstream in(dir_ / "KernelMessage", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    std::filesystem::path dir_;
    std::string previous_;
};

TEST_F(KernelMessages, RecordsAppendWithTheirExactBytes) {
    std::filesystem::create_directories(dir_);
    // The existing line proves that the records are appended and do not replace the file.
    std::ofstream(dir_ / "KernelMessage", std::ios::binary) << "earlier\n";
    AppendKernelMessage(kMsgStopVideoCapture);
    AppendKernelMessage(kMsgSetStreamState);
    AppendKernelMessage(kMsgRun);
    // This call adds nothing: the expected size below counts only the three records.
    AppendKernelMessage("ignored", 7, 0);
    const std::string text = Contents();
    // Each record is a 10-character stamp, a tab and a NUL, the message bytes, then a newline and
    // a NUL, which is 14 bytes plus the text. 23, 26 and 12 are the lengths of the three messages.
    ASSERT_EQ(text.size(), 8u + 3 * 14 + 23 + 26 + 12);
    EXPECT_EQ(text.substr(0, 8), "earlier\n");
    size_t at = 8;
    for (const KernelMessage& m : {kMsgStopVideoCapture, kMsgSetStreamState, kMsgRun}) {
        const std::string stamp = text.substr(at, 10);
        // The stamp is digits padded with spaces on the left, so its last character is a digit.
        EXPECT_EQ(stamp.find_first_not_of(" 0123456789"), std::string::npos) << stamp;
        EXPECT_NE(stamp.back(), ' ');
        EXPECT_EQ(text.substr(at + 10, 2), std::string("\t\0", 2));
        EXPECT_EQ(text.substr(at + 12, m.bytes), std::string(m.text, m.bytes));
        EXPECT_EQ(text.substr(at + 12 + m.bytes, 2), std::string("\n\0", 2));
        at += 14 + m.bytes;
    }
}

TEST_F(KernelMessages, AnUnwritableFileIsSkippedQuietly) {
    // A folder where the file should be: the open fails, the caller never hears of it.
    std::filesystem::create_directories(dir_ / "KernelMessage");
    AppendKernelMessage(kMsgRestoreState);
    // The folder is left as it was, and no error reaches the caller.
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "KernelMessage"));
}

}  // namespace
