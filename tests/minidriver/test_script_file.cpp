// The settings file of register scripts: lines through the tokenizer and the commands, the
// section index, loading by identity, and the file as outside input (a seeded mutation run).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "minidriver/script_file.h"
#include "platform/debug.h"
#include "platform/files.h"
#include "platform/io.h"
#include "platform/pool.h"
#include "platform/registry.h"

namespace {

// Records what a script asks of the bridge; register reads answer from `registers`.
struct Recorder {
    // Each bridge request is kept as a text line such as "read 8176", "write 8176=1C", "sensor
    // 42:11=80", "delay 244" or "op N". The tests join these and compare them with the case
    // tables, so the formats here must match those strings exactly.
    std::vector<std::string> ops;
    // These are the register names a script may use and the addresses Resolve returns for them;
    // any other name resolves to -1, which the cases expect to be refused.
    std::map<std::string, LONG> names{{"SensorPower", 0x8176}, {"Pins", 0x8177}, {"Clock", 0x8114}};
    // Reads answer from this map, and an address never set reads as 0 because operator[] inserts
    // it. Register writes store here too, so a read-modify-write sees earlier writes.
    std::map<USHORT, UCHAR> registers;
    // This is returned by every read before any data is written, so a failing read leaves *data
    // untouched.
    NTSTATUS readStatus = STATUS_SUCCESS;
    // This is returned only after the write is logged, so a failing write still shows in ops; the
    // device-gone test counts on that.
    NTSTATUS writeStatus = STATUS_SUCCESS;
    // Read attempts are counted here, failed ones included; the poll tests check it reaches
    // exactly five.
    int reads = 0;

    // The script runner calls this for each bridge request, with `c` being the Recorder from
    // target(). Writes are told apart by the op and, for sensor writes, by the number of data
    // bytes.
    static NTSTATUS Command(PVOID c, BOOLEAN write, USHORT op, ULONG count, USHORT address, UCHAR* data) {
        auto* r = static_cast<Recorder*>(c);
        char b[64];
        // A read is counted and logged before its status is checked, so a failing read still
        // appears as "read XXXX".
        if (!write) {
            ++r->reads;
            std::snprintf(b, sizeof b, "read %04X", address);
            r->ops.push_back(b);
            if (!NT_SUCCESS(r->readStatus)) return r->readStatus;
            *data = r->registers[address];
            return STATUS_SUCCESS;
        }
        if (op == BRIDGE_CMD_REGISTER_WRITE) {
            std::snprintf(b, sizeof b, "write %04X=%02X", address, data[0]);
            r->registers[address] = data[0];
        } else if (op == BRIDGE_CMD_SENSOR_WRITE && count == 1) {
            // The packed address is printed low byte first. As the "I 0x42 0x11 0x80" case shows,
            // the bus address arrives in the low byte and the sub-address in the high byte, giving
            // "42:11".
            std::snprintf(b, sizeof b, "sensor %02X:%02X=%02X", address & 0xFF, address >> 8, data[0]);
        } else if (op == BRIDGE_CMD_SENSOR_WRITE && count == 2) {
            // The two data bytes are printed in the order the runner stored them; the IW case
            // expects 0x1234 as "12 34", high byte first.
            std::snprintf(b, sizeof b, "sensor %02X:%02X=%02X %02X", address & 0xFF, address >> 8, data[0], data[1]);
        } else {
            // Any other op is logged only by number, so an unexpected command still shows up in
            // the joined string.
            std::snprintf(b, sizeof b, "op %X", op);
        }
        r->ops.push_back(b);
        return r->writeStatus;
    }
    // Looks the name up in `names` and returns -1 when it is not there.
    static LONG Resolve(PVOID c, const char* name) {
        auto* r = static_cast<Recorder*>(c);
        auto it = r->names.find(name);
        return it == r->names.end() ? -1 : it->second;
    }
    // Delays are recorded, not slept, so D commands and poll retries take no time.
    static void Delay(PVOID c, ULONG ms) { static_cast<Recorder*>(c)->ops.push_back("delay " + std::to_string(ms)); }
    // Bundles this recorder with its three callbacks; the recorder must outlive every run that
    // uses the target.
    ScriptTarget target() { return ScriptTarget{this, &Command, &Resolve, &Delay}; }
};

// Joins with "; " and adds no trailing separator. An empty list gives "", which the cases use for
// nothing reaching the bridge.
std::string Joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : "; ") + x;
    return s;
}

struct LineCase {
    const char* line;
    NTSTATUS status;
    const char* ops;  // what reached the bridge, joined
};

// Each line runs alone against a fresh recorder. Every refusal in the table returns
// STATUS_INVALID_PARAMETER with an empty log, so even a line refused for its last operand sends
// nothing.
TEST(ScriptLine, OperandsCommandsAndRefusals) {
    const LineCase cases[] = {
        // Each command and operand kind.
        {"R SensorPower 0x1C", STATUS_SUCCESS, "write 8176=1C"},
        {"R SensorPower 0x1234", STATUS_SUCCESS, "write 8176=34"},            // low byte
        {"R SensorPower 0XaB", STATUS_SUCCESS, "write 8176=AB"},
        {"R SensorPower 0x1g", STATUS_SUCCESS, "write 8176=10"},              // a non-digit is a 0 that shifts
        {"I 0x42 0x11 0x80", STATUS_SUCCESS, "sensor 42:11=80"},
        {"IW 0x5A 0x10 0x1234", STATUS_SUCCESS, "sensor 5A:10=12 34"},        // high byte first
        {"O SensorPower 0x10", STATUS_SUCCESS, "read 8176; write 8176=1F"},   // register holds 0x0F
        {"A SensorPower 0xF4", STATUS_SUCCESS, "read 8176; write 8176=04"},
        {"C SensorPower 0x01 0x02", STATUS_SUCCESS, ""},
        {"D 0x1F4", STATUS_SUCCESS, "delay 244"},                             // value AND 0xFF
        {"P Pins 0x0F 0x05", STATUS_SUCCESS, "read 8177"},                    // matches at once
        // Separators, comments, unknown words.
        {"\tR\x0bSensorPower\x0c" "0x01  ", STATUS_SUCCESS, "write 8176=01"},
        {"R SensorPower 0x01 ; power up", STATUS_SUCCESS, "write 8176=01"},
        {"R SensorPower 0x01 // power up", STATUS_SUCCESS, "write 8176=01"},
        {"; R SensorPower 0x01", STATUS_SUCCESS, ""},
        {"/R SensorPower 0x01", STATUS_SUCCESS, ""},
        {"", STATUS_SUCCESS, ""},
        {"r SensorPower 0x01", STATUS_SUCCESS, ""},                           // words are exact
        {"RX SensorPower 0x01", STATUS_SUCCESS, ""},
        // Refusals: wrong kind, wrong number, unknown name, bus address 0.
        {"R 0x8100 0x01", STATUS_INVALID_PARAMETER, ""},
        {"R Missing 0x01", STATUS_INVALID_PARAMETER, ""},
        {"R SensorPower", STATUS_INVALID_PARAMETER, ""},
        {"R SensorPower 0x01 0x02", STATUS_INVALID_PARAMETER, ""},
        {"R SensorPower 0x", STATUS_INVALID_PARAMETER, ""},
        {"R SensorPower 0xZZ", STATUS_INVALID_PARAMETER, ""},
        {"R SensorPower 12", STATUS_INVALID_PARAMETER, ""},
        {"R 9Pins 0x01", STATUS_INVALID_PARAMETER, ""},
        {"I 0x00 0x11 0x80", STATUS_INVALID_PARAMETER, ""},
        {"IW 0x00 0x11 0x80", STATUS_INVALID_PARAMETER, ""},
        {"I 0x42 0x11", STATUS_INVALID_PARAMETER, ""},
        {"I 0x42 Pins 0x11", STATUS_INVALID_PARAMETER, ""},
        {"C Missing 0x01 0x02", STATUS_INVALID_PARAMETER, ""},
        {"D", STATUS_INVALID_PARAMETER, ""},
        {"D Pins", STATUS_INVALID_PARAMETER, ""},
        // A token too long to be one is not cut down to something it never said.
        {"R SensorPowerSensorPowerSensorPowerSensorPowerSensorPowerSensorPower 0x01", STATUS_INVALID_PARAMETER, ""},
        {"R SensorPower 0x00000000000000000000000000000000000000000000000000000000000000001",
         STATUS_INVALID_PARAMETER, ""},
        // A carriage return ends the line; a line feed alone is a separator.
        {"R SensorPower 0x01\rR SensorPower 0x02", STATUS_SUCCESS, "write 8176=01"},
        {"R\nSensorPower\n0x01", STATUS_SUCCESS, "write 8176=01"},
    };
    // Each case starts with 0x8176 = 0x0F and 0x8177 = 0x35, which fixes the results. O 0x10
    // writes 0x0F | 0x10 = 0x1F, and A 0xF4 writes 0x0F & 0xF4 = 0x04. P Pins 0x0F 0x05 sees 0x35
    // & 0x0F = 0x05 on its first read.
    for (const LineCase& c : cases) {
        Recorder r;
        r.registers[0x8176] = 0x0F;
        r.registers[0x8177] = 0x35;
        EXPECT_EQ(RunScriptLine(r.target(), c.line), c.status) << c.line;
        EXPECT_EQ(Joined(r.ops), c.ops) << c.line;
    }
}

// Register 0x8177 holds 0, so mask 0x01 never gives 0x01. The poll reads five times, then returns
// STATUS_FAIL_CHECK.
TEST(ScriptLine, PollGivesUpAfterFiveReads) {
    Recorder r;
    r.registers[0x8177] = 0x00;
    EXPECT_EQ(RunScriptLine(r.target(), "P Pins 0x01 0x01"), STATUS_FAIL_CHECK);
    EXPECT_EQ(r.reads, 5);

    // A failing read does not end the poll early: all five reads are tried, and the read's own
    // status comes back instead of STATUS_FAIL_CHECK.
    Recorder failing;
    failing.readStatus = STATUS_DEVICE_DATA_ERROR;
    EXPECT_EQ(RunScriptLine(failing.target(), "P Pins 0x01 0x01"), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(failing.reads, 5);

    Recorder failedRead;  // no write after a failed read of a read-modify-write
    failedRead.readStatus = STATUS_DEVICE_DATA_ERROR;
    EXPECT_EQ(RunScriptLine(failedRead.target(), "O Pins 0x01"), STATUS_DEVICE_DATA_ERROR);
    EXPECT_EQ(Joined(failedRead.ops), "read 8177");
}

// A file in memory, indexed the way the loader indexes what it read.
struct TextFile {
    // IndexScriptText fills this index; the destructor releases it.
    ScriptFile file{};
    explicit TextFile(const std::string& text) {
        // The text is copied into a pool buffer with the script tag and a closing zero, as the
        // loader holds it, while the length passed on leaves that zero out. The test never frees
        // the buffer itself; that is left to ReleaseScriptFile in the destructor.
        char* buffer = static_cast<char*>(ExAllocatePoolWithTag(PagedPool, text.size() + 1, ScriptPoolTag));
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        IndexScriptText(&file, buffer, static_cast<ULONG>(text.size()));
    }
    ~TextFile() { ReleaseScriptFile(&file); }
};

struct SectionCase {
    std::string text;
    const char* section;
    const char* ops;
};

TEST(ScriptSection, IndexAndLineRules) {
    // This text has a zero byte after the first body line. The case expects only the first write,
    // so the zero ends what runs even though the stated length goes past it.
    static const char kZeroText[] = "[A]\rR Pins 0x01\r\0R Pins 0x02\r";
    // sizeof - 1 drops the array's own terminator but keeps the inner zero, because the
    // std::string constructor that takes a length copies it.
    const std::string kEarlyZero(kZeroText, sizeof kZeroText - 1);
    // The two long-name cases differ by one character. A 64-character name is not indexed, so the
    // 63-character prefix finds nothing, while the 63-character name is a section of its own.
    const SectionCase cases[] = {
        {"[AP_ON]\r\nR Pins 0x01\r\nR Pins 0x02\r\n[AP_OFF]\r\nR Pins 0x03\r\n", "AP_ON", "write 8177=01; write 8177=02"},
        {"[AP_ON]\r\nR Pins 0x01\r\n[AP_OFF]\r\nR Pins 0x03", "AP_OFF", "write 8177=03"},  // no final CR
        {"[AP_ON]\r\nR Pins 0x01\r\n", "ap_on", ""},                                          // names are exact
        {"[AP_ON]\r\nR Pins 0x01\r\n", "LIB_INIT", ""},
        {"[X]\rR Pins 0x01\r[X]\rR Pins 0x02\r", "X", "write 8177=01"},                       // first one wins
        // Line feeds alone do not end lines: the whole body is one command and three operands.
        {"[X]\nR Pins 0x01\nR Pins 0x02\n", "X", ""},
        {"[X]\nD 0x05\nR Pins 0x02\n", "X", ""},
        {"[X]\nI 0x42 0x11 0x80\nR Pins 0x02\n", "X", "sensor 42:11=80"},
        // Comments, blank lines, a refused line in the middle.
        {"[X]\r\r; note\r/ note\rR Nope 0x01\rR Pins 0x04\r", "X", "write 8177=04"},
        {kEarlyZero, "A", "write 8177=01"},
        // A "[" ends a body even when no name follows it.
        {"[X]\rR Pins 0x01\r[R Pins 0x02\r", "X", "write 8177=01"},
        // Names of 64 characters and more are not sections.
        {"[0123456789012345678901234567890123456789012345678901234567890123]\rR Pins 0x05\r",
         "012345678901234567890123456789012345678901234567890123456789012", ""},
        {"[012345678901234567890123456789012345678901234567890123456789012]\rR Pins 0x06\r",
         "012345678901234567890123456789012345678901234567890123456789012", "write 8177=06"},
        {"no sections at all\rR Pins 0x01\r", "", ""},
        {"[]\rR Pins 0x07\r", "", "write 8177=07"},
    };
    // Every case must return success, even when the section is missing or a line is refused; only
    // a lost device makes a section fail, as tested below.
    for (const SectionCase& c : cases) {
        TextFile f(c.text);
        Recorder r;
        EXPECT_EQ(RunScriptSection(r.target(), &f.file, c.section), STATUS_SUCCESS) << c.text.c_str();
        EXPECT_EQ(Joined(r.ops), c.ops) << c.text.c_str();
    }
}

// Lines are counted from the start of the file, not the section, so the comment and the header
// count. The refused "R Nope" is the fourth line, and the status shown is
// STATUS_INVALID_PARAMETER.
TEST(ScriptSection, RefusedLineIsReportedWithSectionAndLine) {
    platform::DebugCapture debug;
    TextFile f("; settings\r\n[LIB_INIT]\r\nR Pins 0x01\r\nR Nope 0x02\r\nR Pins 0x03\r\n");
    Recorder r;
    EXPECT_EQ(RunScriptSection(r.target(), &f.file, "LIB_INIT"), STATUS_SUCCESS);
    EXPECT_EQ(Joined(r.ops), "write 8177=01; write 8177=03");
    EXPECT_TRUE(debug.contains("Script [LIB_INIT] line 4: R refused (0xC000000D)")) << Joined(debug.lines());
}

// Only device-not-connected and device-removed stop the section. One write is logged, that status
// comes back, and the second line never runs.
TEST(ScriptSection, DeviceGoneStopsTheSection) {
    TextFile f("[AP_OFF]\rR Pins 0x01\rR Pins 0x02\r");
    for (NTSTATUS gone : {STATUS_DEVICE_NOT_CONNECTED, STATUS_DEVICE_REMOVED}) {
        Recorder r;
        r.writeStatus = gone;
        EXPECT_EQ(RunScriptSection(r.target(), &f.file, "AP_OFF"), gone);
        EXPECT_EQ(r.ops.size(), 1u);
    }
    Recorder other;
    other.writeStatus = STATUS_DEVICE_DATA_ERROR;  // any other failure: the next line runs
    EXPECT_EQ(RunScriptSection(other.target(), &f.file, "AP_OFF"), STATUS_SUCCESS);
    EXPECT_EQ(other.ops.size(), 2u);
}

TEST(ScriptNames, SelectorsPickTheirSections) {
    // The last field, BusSpeed, picks the letter after "S20": 2 gives H and 1 gives F, as the
    // loading test also shows.
    CameraIdentity id{4, 3, 0, 0, 1, 2};
    char path[64];
    BuildScriptPath(id, path);
    EXPECT_STREQ(path, "\\SystemRoot\\System\\S20H4300.csr");
    id = CameraIdentity{0xA, 0x1F, 2, 1, 1, 1};
    BuildScriptPath(id, path);
    EXPECT_STREQ(path, "\\SystemRoot\\System\\S20FAF21.csr");

    // Some selector pairs have no section and return nullptr, so a caller must check before
    // running the name.
    EXPECT_STREQ(ResolutionSectionName(27, 0), "R_VGA");
    EXPECT_STREQ(ResolutionSectionName(18, 4), "R_QQVGA");
    EXPECT_STREQ(ResolutionSectionName(29, 8), "R_VGA");
    EXPECT_EQ(ResolutionSectionName(20, 8), nullptr);
    EXPECT_STREQ(ResolutionSectionName(19, 10), "R_VGA");
    EXPECT_EQ(ResolutionSectionName(19, 9), nullptr);
    EXPECT_EQ(ResolutionSectionName(0, 0), nullptr);
    EXPECT_STREQ(FlickerSectionName(0, TRUE), "VGA_FLICKER_DISABLE_HS");
    EXPECT_STREQ(FlickerSectionName(1, FALSE), "VGA_FLICKER_50HZ_FS");
    EXPECT_STREQ(FlickerSectionName(7, FALSE), "VGA_FLICKER_60HZ_FS");
    EXPECT_STREQ(WhiteBalanceSectionName(1), "AWB");
    EXPECT_STREQ(WhiteBalanceSectionName(3), "TUNGSTEN");
    // Multiples of ten from 0 to 100 name their own section. The other values tried here (55, 110,
    // 2550) fall back to BRIGHTNESS50.
    const std::pair<ULONG, const char*> pictures[] = {
        {0, "BRIGHTNESS0"}, {10, "BRIGHTNESS10"}, {90, "BRIGHTNESS90"}, {100, "BRIGHTNESS100"},
        {50, "BRIGHTNESS50"}, {55, "BRIGHTNESS50"}, {110, "BRIGHTNESS50"}, {2550, "BRIGHTNESS50"}};
    for (auto [selector, name] : pictures) {
        // The buffer is sized ScriptNameMax plus one byte for the terminator.
        char n[ScriptNameMax + 1];
        PictureSectionName("BRIGHTNESS", selector, n);
        EXPECT_STREQ(n, name) << selector;
    }
}

// Each test gets its own SystemRoot under the temp directory, named by process id and test name,
// so concurrent runs never share files. TearDown restores the previous root and deletes the tree.
class ScriptFiles : public ::testing::Test {
protected:
    void SetUp() override {
        previous_ = platform::SystemRoot();
        dir_ = std::filesystem::temp_directory_path() /
               ("tarnocam-scripts-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        // Script paths are built under SystemRoot's System directory, so the files are written
        // there.
        std::filesystem::create_directories(dir_ / "System");
        platform::SetSystemRoot(dir_.string());
    }
    void TearDown() override {
        platform::SetSystemRoot(previous_);
        std::filesystem::remove_all(dir_);
    }
    void Put(const std::string& name, const std::string& text) {
        // Binary mode keeps the CR bytes exactly as given. The temporary stream is flushed and
        // closed at the end of the statement.
        std::ofstream(dir_ / "System" / name, std::ios::binary) << text;
    }
    std::filesystem::path dir_;
    std::string previous_;
};

TEST_F(ScriptFiles, LoadedByIdentityAndSpeedOnce) {
    Put("S20H4300.csr", "[AP_ON]\rR Pins 0x01\r");
    Put("S20F4300.csr", "[AP_ON]\rR Pins 0x02\r");
    ScriptFile file{};
    CameraIdentity id{4, 3, 0, 0, 1, 1};
    // With BusSpeed 1 the F file is read, so its write of 02 is what runs.
    LoadScriptFile(&file, id);
    Recorder r;
    RunScriptSection(r.target(), &file, "AP_ON");
    EXPECT_EQ(Joined(r.ops), "write 8177=02");
    // A later load finds the file present and keeps it.
    Put("S20F4300.csr", "[AP_ON]\rR Pins 0x03\r");
    // The file already held keeps its old text. Only after ReleaseScriptFile sets text back to
    // null does the next load read the disk again.
    LoadScriptFile(&file, id);
    r.ops.clear();
    RunScriptSection(r.target(), &file, "AP_ON");
    EXPECT_EQ(Joined(r.ops), "write 8177=02");
    ReleaseScriptFile(&file);
    EXPECT_EQ(file.text, nullptr);

    // BusSpeed 2 selects the H file, whose section writes 01.
    id.BusSpeed = 2;
    LoadScriptFile(&file, id);
    r.ops.clear();
    RunScriptSection(r.target(), &file, "AP_ON");
    EXPECT_EQ(Joined(r.ops), "write 8177=01");
    ReleaseScriptFile(&file);
}

// When no file exists for the identity, the ScriptFile stays empty, every section runs nothing and
// success is still reported.
TEST_F(ScriptFiles, MissingFileRunsNothing) {
    ScriptFile file{};
    LoadScriptFile(&file, CameraIdentity{9, 9, 9, 9, 1, 2});
    Recorder r;
    EXPECT_EQ(RunScriptSection(r.target(), &file, "AP_ON"), STATUS_SUCCESS);
    EXPECT_TRUE(r.ops.empty());
    ReleaseScriptFile(&file);
}

// Register names come from the device key's "SensorSetting": REG_DWORD values only.
TEST(ScriptNames, ResolvedFromSensorSettingOnly) {
    platform::RegistryReset();
    DEVICE_OBJECT device{};
    // Device instance 7 names the device key whose SensorSetting subkey is read.
    platform::SetDeviceKeyInstance(&device, 7);
    const std::string key = platform::DeviceKeyPath(7) + "\\SensorSetting";
    // Four values of different types sit under SensorSetting. "Long" has the DWORD type but five
    // bytes of data, and is refused like the string and the binary value.
    ASSERT_TRUE(platform::RegImportText("REGEDIT4\n[" + key + "]\n\"Pins\"=dword:00008177\n\"Text\"=\"8177\"\n"
                                        "\"Short\"=hex:77,81\n\"Long\"=hex(4):77,81,00,00,00\n")
                    .ok);
    EXPECT_EQ(ResolveRegisterName(&device, "Pins"), 0x8177);
    EXPECT_EQ(ResolveRegisterName(&device, "pins"), 0x8177);  // registry names ignore case
    // Each wrongly typed value, and the missing name, resolves to -1, the same answer
    // Recorder::Resolve gives.
    for (const char* wrong : {"Text", "Short", "Long", "Missing"}) EXPECT_EQ(ResolveRegisterName(&device, wrong), -1) << wrong;

    // Without the subkey, looking a name up makes it, volatile, so it is not exported.
    platform::RegistryReset();
    EXPECT_EQ(ResolveRegisterName(&device, "Pins"), -1);
    EXPECT_TRUE(platform::RegKeyExists(key));
    EXPECT_EQ(platform::RegExportText().find("SensorSetting"), std::string::npos);
    // The registry is reset again so later tests don't see the volatile key.
    platform::RegistryReset();
}

// The file is outside input. Mutations of the shipped files and of pure noise go through the
// indexer and every section the driver runs, under the sanitizers in the ASan build: no access
// outside the buffers, and every run ends.
TEST(ScriptFuzz, MutatedFilesParseWithinBounds) {
    // The seeds are every shipped .csr file plus one written here that uses a register write, a
    // two-byte sensor write and a poll.
    std::vector<std::string> seeds;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(TARNOCAM_SOURCE_DIR) + "/installations")) {
        if (entry.path().extension() != ".csr") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    seeds.push_back("[AP_ON]\r\nR SensorPower 0x01\r\nIW 0x5A 0x10 0x1234\r\nP Pins 0x01 0x01\r\n");
    const char* sections[] = {"AP_ON", "AP_OFF", "LIB_INIT", "LIB_UNINIT", "DSP_INIT", "LIB_DSP_INIT", "R_VGA",
                              "VGA_FLICKER_50HZ_HS", "AWB", "BRIGHTNESS50", "SAVE_STATE", "RESTORE_STATE", ""};
    // These are characters of the file syntax. The embedded zero counts as one of them, since
    // sizeof - 1 leaves out only the array's own terminator.
    const char alphabet[] = "[]\r\n\t ;/0xX RIWPOACD\0SensorPowerPins";
    // With a fixed seed every run makes the same mutations, so a failure repeats.
    std::mt19937 rng(20261216);
    platform::DebugCapture quiet;  // refused lines are expected by the thousand
    const int kCases = 10000;
    for (int n = 0; n < kCases; ++n) {
        std::string text = seeds[static_cast<size_t>(n) % seeds.size()];
        // Each case gets one to sixteen edits. An edit inserts a random byte, inserts a syntax
        // character, erases up to eight bytes, overwrites a byte, or inserts 60 to 69 'N's to push
        // tokens and names past their limits.
        const int edits = 1 + static_cast<int>(rng() % 16);
        for (int e = 0; e < edits; ++e) {
            // The position may be one past the end, where only insertions apply; erase and
            // overwrite skip it.
            const size_t at = text.empty() ? 0 : rng() % (text.size() + 1);
            switch (rng() % 5) {
            case 0: text.insert(at, 1, static_cast<char>(rng())); break;
            case 1: text.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]); break;
            case 2: if (at < text.size()) text.erase(at, 1 + rng() % 8); break;
            case 3: if (at < text.size()) text[at] = static_cast<char>(rng()); break;
            case 4: text.insert(at, std::string(static_cast<size_t>(60 + rng() % 10), 'N')); break;
            }
        }
        // Every tenth case throws the mutated text away and uses up to 511 random bytes instead.
        if (n % 10 == 0) {  // noise of its own
            text.resize(rng() % 512);
            for (char& c : text) c = static_cast<char>(rng());
        }
        TextFile f(text);
        // The index must stay inside the text: its length may not exceed what was given, each name
        // must fit ScriptNameMax, and each body offset plus length must stay within the file.
        ASSERT_LE(f.file.length, text.size());
        for (ULONG i = 0; i < f.file.sectionCount; ++i) {
            const ScriptSection& s = f.file.sections[i];
            ASSERT_LE(std::strlen(s.name), ScriptNameMax);
            ASSERT_LE(static_cast<size_t>(s.body) + s.bodyLength, f.file.length);
        }
        Recorder r;
        // Every listed name runs, the empty one included, and then the first indexed section
        // whatever its name. Results are ignored, since only bounds and termination are under
        // test.
        for (const char* name : sections) RunScriptSection(r.target(), &f.file, name);
        if (f.file.sectionCount > 0) RunScriptSection(r.target(), &f.file, f.file.sections[0].name);
        // Captured messages are dropped after each case so the capture doesn't grow over ten
        // thousand runs.
        quiet.clear();
    }
}

}  // namespace

namespace {

// Every shipped installation: its .reg imports into a fresh registry, and every section of its
// .csr runs without a refused line against the register names that .reg installs.
TEST(ScriptInstallations, EverySectionRunsWithItsOwnRegisterNames) {
    const std::string dir = std::string(TARNOCAM_SOURCE_DIR) + "/installations/";
    int checked = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        // Each .reg file defines one installation, and a .csr with the same stem must sit beside
        // it.
        if (entry.path().extension() != ".reg") continue;
        const std::string name = entry.path().stem().string();
        platform::RegistryReset();
        auto imported = platform::RegImportFile(entry.path().string());
        ASSERT_TRUE(imported.ok) << name << ": " << imported.error;
        std::ifstream in(dir + name + ".csr", std::ios::binary);
        ASSERT_TRUE(in) << name << " has no settings file";
        TextFile f{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};

        DEVICE_OBJECT device{};
        Recorder r;
        // Names resolve through the registry just imported, not the recorder's defaults. A name
        // the .reg lacks gets -1, and any line that uses it is refused.
        r.names.clear();
        for (const char* n : {"GpioLevel", "GpioDir", "SpeedStrap"}) r.names[n] = ResolveRegisterName(&device, n);
        // 0x8176 starts at 0x44, whose 0x10 bit is clear. After every section has run, that bit
        // must be clear again.
        r.registers[0x8176] = 0x44;
        platform::DebugCapture debug;
        // The required sections are the fixed ones, the resolution sections for 27 with 0 to 4,
        // and the flicker sections for modes 0 to 2 at both speeds. Four picture controls at every
        // tenth level are added too. A missing section still runs as success, so presence is
        // checked on its own.
        std::vector<std::string> expected = {"DSP_INIT", "LIB_DSP_INIT", "AP_ON", "LIB_INIT", "AP_OFF", "LIB_UNINIT",
                                             "SAVE_STATE", "RESTORE_STATE", "AWB", "DAYLIGHT", "TUNGSTEN", "FLUORESCENT"};
        for (ULONG res = 0; res <= 4; ++res) expected.push_back(ResolutionSectionName(27, res));
        for (UCHAR mode = 0; mode < 3; ++mode)
            for (BOOLEAN high : {FALSE, TRUE}) expected.push_back(FlickerSectionName(mode, high));
        for (const char* base : {"BRIGHTNESS", "CONTRAST", "SATURATION", "SHARPNESS"})
            for (ULONG level = 0; level <= 100; level += 10) {
                char n[ScriptNameMax + 1];
                PictureSectionName(base, level, n);
                expected.push_back(n);
            }
        for (const std::string& section : expected) {
            bool present = false;
            for (ULONG i = 0; i < f.file.sectionCount; ++i) present |= section == f.file.sections[i].name;
            EXPECT_TRUE(present) << name << " lacks [" << section << "]";
            EXPECT_EQ(RunScriptSection(r.target(), &f.file, section.c_str()), STATUS_SUCCESS);
        }
        // Every refused line is logged, so any captured line fails the installation.
        EXPECT_TRUE(debug.lines().empty()) << name << ": " << Joined(debug.lines());
        EXPECT_EQ(r.registers[0x8176] & 0x10, 0) << name << ": the indicator ends off";
        ++checked;
    }
    // Exactly ten shipped installations are expected; adding or removing one means changing this
    // count.
    EXPECT_EQ(checked, 10);
    platform::RegistryReset();
}

}  // namespace
