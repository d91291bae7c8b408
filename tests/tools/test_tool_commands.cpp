// The tool's subcommands end to end, as a user runs them: exit codes, the errors bad arguments
// get, and outputs read back by other programs (the .y4m header, the PNG, a .reg export
// re-imported).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace {

using testsupport::RunTool;
using testsupport::ToolRun;

// Gives an empty string when the file cannot be opened, so a missing output fails the header and
// size checks instead of throwing.
std::string Slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// With no newline, find gives npos and substr returns the whole text.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// Relies on the shell's `command -v`, which exits with 0 only when the program is found; its
// output is discarded.
bool OnPath(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// One raw frame from the virtual camera, made once for the whole suite.
class ToolFiles : public ::testing::Test {
protected:
    // CTest runs every case as its own process, in parallel: each gets its own folder.
    static std::string Dir() { return ::testing::TempDir() + "tarnocam_tool_test_" + std::to_string(getpid()) + "/"; }
    static std::string Raw() { return Dir() + "raw_ov7670_640x480.pgm"; }

    // Each case runs in its own process, so each process makes its own raw frame in its own folder
    // before its case runs.
    static void SetUpTestSuite() {
        std::filesystem::create_directories(Dir());
        const ToolRun r = RunTool("sim frame --sensor ov7670 --size 640x480 -o " + Raw());
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(Dir()); }
};

// Every command that writes a .y4m: the header, the frames and what a player reads from them.
struct Y4mCase {
    const char* name;
    // Every occurrence of each placeholder is replaced, not just the first.
    std::string args;  // {raw} and {out} are replaced
    // Only the leading tokens of the header are checked, so a case may add more: capture_yuy2
    // expects "W320 H240 F15:1" because it asks for --fps 15.
    const char* size;  // "W640 H480"
    const char* width;
    const char* height;
    const char* colourSpace;
    // Bytes of one frame's pixel data after its "FRAME" line: I420 at 640x480 is 307200 * 3 / 2 =
    // 460800.
    size_t frameBytes;
    size_t frames;
};

class Y4mOutput : public ToolFiles, public ::testing::WithParamInterface<Y4mCase> {};

TEST_P(Y4mOutput, HeaderSaysSizeLayoutAndFullRange) {
    const Y4mCase& c = GetParam();
    const std::string out = Dir() + c.name + ".y4m";
    std::string args = c.args;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{raw}", Raw()}, {"{out}", out}})
        for (size_t at; (at = args.find(key)) != std::string::npos;) args.replace(at, key.size(), value);
    // A system root of its own: a capture saves the registry hive into it.
    const ToolRun r = RunTool("--systemroot " + Dir() + c.name + "_root " + args);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string file = Slurp(out);
    const std::string header = FirstLine(file);
    // rfind at position 0 is a starts-with test, and the trailing space stops "H480" from also
    // matching a longer token such as "H4800".
    EXPECT_EQ(header.rfind(std::string("YUV4MPEG2 ") + c.size + " ", 0), 0u) << header;
    EXPECT_NE(header.find(std::string(" ") + c.colourSpace + " "), std::string::npos) << header;
    EXPECT_NE(header.find(" XCOLORRANGE=FULL"), std::string::npos) << header;
    // The file is the header, its newline, and for each frame "FRAME\n" (6 bytes) plus the pixel
    // data. For develop_i420 that is the header + 1 + 2 * (6 + 115200).
    EXPECT_EQ(file.size(), header.size() + 1 + c.frames * (std::string("FRAME\n").size() + c.frameBytes));
    // Only the first frame marker is checked in place; the total size above covers the ones after
    // it.
    EXPECT_EQ(file.compare(header.size() + 1, 6, "FRAME\n"), 0);

    // A program that knows the header reads the range from it.
    if (!OnPath("ffprobe")) GTEST_SKIP() << "ffprobe is not installed; header checked by hand only";
    const std::string probe = Dir() + "ffprobe_" + c.name + ".txt";
    // Both of ffprobe's output streams go to a file, so its error text shows in the failure
    // message.
    const int status = std::system(("ffprobe -v error -count_frames -show_entries "
                                    "stream=width,height,color_range,nb_read_frames -of default=nw=1 " +
                                    out + " > " + probe + " 2>&1")
                                       .c_str());
    const std::string said = Slurp(probe);
    ASSERT_EQ(status, 0) << said;
    EXPECT_NE(said.find(std::string("width=") + c.width), std::string::npos) << said;
    EXPECT_NE(said.find(std::string("height=") + c.height), std::string::npos) << said;
    // ffprobe names full range "pc", the same range the header declares with XCOLORRANGE=FULL.
    EXPECT_NE(said.find("color_range=pc"), std::string::npos) << said;
    EXPECT_NE(said.find("nb_read_frames=" + std::to_string(c.frames)), std::string::npos) << said;
}

// Pixel counts: I420 needs 3/2 bytes a pixel, YUY2 2 and RGB24 3, so QVGA RGB24 is 76800 * 3 =
// 230400 bytes a frame.
constexpr size_t kVga = 640 * 480, kQvga = 320 * 240;

INSTANTIATE_TEST_SUITE_P(
    Commands, Y4mOutput,
    ::testing::Values(
        Y4mCase{"demosaic_i420", "demosaic {raw} {out} --format i420", "W640 H480", "640", "480", "C420jpeg",
                kVga * 3 / 2, 1},
        Y4mCase{"demosaic_yuy2", "demosaic {raw} {out} --format yuy2", "W640 H480", "640", "480", "C422", kVga * 2, 1},
        Y4mCase{"develop_i420", "develop --size 320x240 --frames 2 --format i420 -o {out}", "W320 H240", "320", "240",
                "C420jpeg", kQvga * 3 / 2, 2},
        Y4mCase{"develop_yuy2", "develop --size 320x240 --frames 2 --format yuy2 -o {out}", "W320 H240", "320", "240",
                "C422", kQvga * 2, 2},
        Y4mCase{"develop_rgb24", "develop --size 320x240 --frames 2 --format rgb24 -o {out}", "W320 H240", "320",
                "240", "C444", kQvga * 3, 2},
        Y4mCase{"capture_i420", "capture --sensor ov7670 --size 320x240 --frames 2 --format i420 -o {out}",
                "W320 H240", "320", "240", "C420jpeg", kQvga * 3 / 2, 2},
        Y4mCase{"capture_yuy2", "capture --sensor ov7670 --size 320x240 --frames 2 --format yuy2 --fps 15 -o {out}",
                "W320 H240 F15:1", "320", "240", "C422", kQvga * 2, 2}),
    [](const ::testing::TestParamInfo<Y4mCase>& info) { return std::string(info.param.name); });

TEST_F(ToolFiles, DemosaicPngIsAnRgbPictureOfTheFrameSize) {
    const std::string out = Dir() + "demosaic.png";
    const ToolRun r = RunTool("demosaic " + Raw() + " " + out);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string png = Slurp(out);
    // 33 bytes is the 8-byte signature plus the whole first chunk: 4 bytes of length, 4 of type,
    // 13 of IHDR data and 4 of CRC. This covers every byte read below.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // Bytes 8 to 11 are the first chunk's length and bytes 12 to 15 its type.
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    // PNG stores integers big-endian; each byte is widened through uint8_t so a high byte in a
    // signed char does not sign-extend.
    auto be32 = [&](size_t at) {
        return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
               (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
    };
    // The IHDR data starts at 16: width at 16, height at 20, bit depth at 24 and colour type at
    // 25.
    EXPECT_EQ(be32(16), 640u);
    EXPECT_EQ(be32(20), 480u);
    EXPECT_EQ(uint8_t(png[24]), 8) << "bit depth";
    EXPECT_EQ(uint8_t(png[25]), 2) << "colour type RGB";
}

TEST_F(ToolFiles, DemosaicHalfSizeHalvesThePicture) {
    const std::string out = Dir() + "demosaic_half.y4m";
    // The 640x480 raw frame made once for the suite should come out as 320x240.
    const ToolRun r = RunTool("demosaic " + Raw() + " " + out + " --half demosaic");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(FirstLine(Slurp(out)).rfind("YUV4MPEG2 W320 H240 ", 0), 0u);
}

struct BadArguments {
    const char* name;
    std::string args;  // {raw} and {dir} are replaced
    const char* message;
};

class ToolRefuses : public ToolFiles, public ::testing::WithParamInterface<BadArguments> {};

TEST_P(ToolRefuses, WithAnExitCodeAndAClearMessage) {
    std::string args = GetParam().args;
    for (auto [key, value] : {std::pair<std::string, std::string>{"{raw}", Raw()}, {"{dir}", Dir()}})
        for (size_t at; (at = args.find(key)) != std::string::npos;) args.replace(at, key.size(), value);
    // The helper files are written before each case, whatever its arguments. small.pgm is a
    // well-formed 10 x 10 PGM with 100 pixel bytes, which DemosaicFrameTooSmall expects to be
    // refused for its size.
    std::ofstream(Dir() + "small.pgm", std::ios::binary) << "P5\n10 10\n255\n" << std::string(100, '\0');
    std::ofstream(Dir() + "garbage.reg") << "garbage\n";
    const ToolRun r = RunTool(args);
    EXPECT_NE(r.exitCode, 0) << r.output;
    // Checked apart from the non-zero test so that a crash is reported as a crash, not as an
    // ordinary refusal.
    EXPECT_NE(r.exitCode, -1) << "the tool crashed: " << r.output;
    EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolRefuses,
    ::testing::Values(
        BadArguments{"NoSubcommand", "", "A subcommand is required"},
        BadArguments{"DemosaicMissingInput", "demosaic {dir}nosuch.pgm {dir}x.y4m", "File does not exist"},
        BadArguments{"DemosaicUnknownOutputKind", "demosaic {raw} {dir}x.bmp", "OUT must end in .y4m, .yuv or .png"},
        BadArguments{"DemosaicFrameTooSmall", "demosaic {dir}small.pgm {dir}x.y4m", "a raw frame is (W + 8) x (H + 4)"},
        BadArguments{"DemosaicUnknownFormat", "demosaic {raw} {dir}x.y4m --format rgb", "--format"},
        BadArguments{"RegAddressTooLarge", "reg read 0x10000", "bad register address: 0x10000"},
        BadArguments{"RegValueTooLarge", "reg write 0x8140 0x100", "bad register value (one byte): 0x100"},
        BadArguments{"RegSensorValueTooLarge", "reg sensor-write 0x42 0x12 0x10000:16", "bad sensor value: 0x10000:16"},
        BadArguments{"RegEepromTooLong", "reg eeprom-read 4097", "EEPROM length must be 0 to 4096: 4097"},
        BadArguments{"RegUnknownSensor", "reg --sensor nosuch read 0", "unknown sensor: nosuch"},
        BadArguments{"RegUnknownSpeed", "reg --speed warp read 0", "speed must be high or full, not warp"},
        BadArguments{"RegistryNotARegFile", "registry import {dir}garbage.reg",
                     "expected \"Windows Registry Editor Version 5.00\" or \"REGEDIT4\""},
        BadArguments{"RegistryNoSuchKey", "registry export HKEY_LOCAL_MACHINE\\\\Nope", "no key HKEY_LOCAL_MACHINE\\Nope"}),
    [](const ::testing::TestParamInfo<BadArguments>& info) { return std::string(info.param.name); });

TEST(RegTool, ReadsWritesAndDumpsThroughTheBridge) {
    ToolRun r = RunTool("reg read 0x8140");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.rfind("0x8140 = 0x", 0), 0u) << r.output;

    // The trace shows the write crossing the bus as a vendor request carrying the value.
    r = RunTool("reg --trace write 0x8140 0x12");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("0x8140 <- 0x12"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("OUT req="), std::string::npos) << r.output;
    // The written byte appears as the last data byte before the trace line's closing bracket and
    // its "ok".
    EXPECT_NE(r.output.find(" 12] ok"), std::string::npos) << r.output;

    r = RunTool("reg sensor-write 0x42 0x12 0x1234:16");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("sensor 0x42 reg 0x12 <- 0x1234"), std::string::npos) << r.output;

    // Dumps 20 bytes, 16 to a line, so the second line "0010:" must hold exactly the remaining 4
    // bytes and be the last line.
    r = RunTool("reg --speed full eeprom-read 20");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.rfind("0000:", 0), 0u) << r.output;
    const size_t second = r.output.find("\n0010:");
    ASSERT_NE(second, std::string::npos) << r.output;
    // Compares lengths only; the zeros in the literal just fix the width of a four-byte line.
    EXPECT_EQ(r.output.substr(second + 1).size(), std::string("0010: 00 00 00 00\n").size()) << r.output;
}

// Imports every .reg file the installations folder ships, then exports the result again.
TEST_F(ToolFiles, RegistryExportReimportsToTheSameText) {
    std::string files;
    for (const auto& entry : std::filesystem::directory_iterator(TARNOCAM_SOURCE_DIR "/installations"))
        if (entry.path().extension() == ".reg") files += " " + entry.path().string();
    // Fails when the folder has no .reg files, which would otherwise make the import test nothing.
    ASSERT_FALSE(files.empty());
    const std::string first = Dir() + "export_first.reg", second = Dir() + "export_second.reg";
    // A system root of its own: the export starts from the hive a run left there, and other
    // tests capture into the shared default one at the same time.
    const std::string root = "--systemroot " + Dir() + "systemroot ";
    ToolRun r = RunTool(root + "registry import" + files + " -o " + first);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    r = RunTool(root + "registry export -i " + first + " -o " + second);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string a = Slurp(first), b = Slurp(second);
    EXPECT_NE(a.find("\"SensorType\"=dword:"), std::string::npos);
    // A round trip must give the same text back: exporting what the import wrote reproduces it
    // byte for byte.
    EXPECT_EQ(a, b);

    // Only the asked-for key comes out, and what comes out reads back.
    r = RunTool(root + "registry export HKEY_LOCAL_MACHINE\\\\SYSTEM\\\\CurrentControlSet\\\\Services\\\\Tarnocam -i " + first);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // The parent key's header must be absent, which shows that the export starts at the asked-for
    // key rather than at the root.
    EXPECT_EQ(r.output.find("[HKEY_LOCAL_MACHINE\\SYSTEM]"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Tarnocam]"), std::string::npos)
        << r.output;
}

}  // namespace
