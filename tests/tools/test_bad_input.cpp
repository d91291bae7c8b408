// Bad input to the tool, as a new user makes it: out-of-range and non-finite options, sizes with
// trailing text or that wrap, endless inputs, a full disk, corrupt or oversized PNG scenes,
// .reg files the standard editor writes (UTF-16) or that nest too deep. Each ends in a one-line
// error and a non-zero exit: never a crash, a hang or a silent wrong result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace {

using testsupport::RunTool;
using testsupport::ToolRun;

// The CRC of a PNG chunk (type and data).
uint32_t Crc32(const std::string& bytes) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

std::string Dir() { return ::testing::TempDir() + "tarnocam_bad_input_" + std::to_string(getpid()) + "/"; }

class BadInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::filesystem::create_directories(Dir());
        const ToolRun r = RunTool("sim frame -o " + Dir() + "raw.pgm");
        ASSERT_EQ(r.exitCode, 0) << r.output;
        WriteFiles();
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(Dir()); }

    static void Chunk(std::string& png, const char* type, const std::string& data) {
        auto be32 = [&](uint32_t v) {
            for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<char>(v >> s));
        };
        be32(static_cast<uint32_t>(data.size()));
        const std::string body = std::string(type) + data;
        png += body;
        be32(Crc32(body));
    }

    static void WriteFiles() {
        // A PNG whose header asks for 16384 x 16384 pixels (a few bytes on disk).
        std::string png = "\x89PNG\r\n\x1a\n";
        std::string ihdr = {0, 0, 0x40, 0, 0, 0, 0x40, 0, 8, 2, 0, 0, 0};
        Chunk(png, "IHDR", ihdr);
        Chunk(png, "IDAT", std::string(16, '\0'));
        Chunk(png, "IEND", "");
        std::ofstream(Dir() + "huge.png", std::ios::binary) << png;
        // A small valid PNG cut short in its pixel data.
        std::string small = "\x89PNG\r\n\x1a\n";
        Chunk(small, "IHDR", std::string{0, 0, 0, 8, 0, 0, 0, 8, 8, 2, 0, 0, 0});
        Chunk(small, "IDAT", "\x78\x9c\x63");
        std::ofstream(Dir() + "corrupt.png", std::ios::binary) << small;
        // A .reg key far deeper than the registry allows.
        std::string deep = "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE";
        for (int i = 0; i < 20000; ++i) deep += "\\k";
        std::ofstream(Dir() + "deep.reg") << deep << "]\n\"a\"=dword:1\n";
        // A comment ending in a backslash, then a value that must not be swallowed.
        std::ofstream(Dir() + "comment.reg") << "Windows Registry Editor Version 5.00\n\n"
                                                "[HKEY_LOCAL_MACHINE\\SOFTWARE\\T]\n; a note \\\n\"kept\"=dword:00000007\n";
        // What the standard editor writes: UTF-16LE with a byte-order mark.
        const std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\U]\r\n"
                                 "\"wide\"=\"text\"\r\n";
        std::string wide = "\xFF\xFE";
        for (char c : text) {
            wide.push_back(c);
            wide.push_back('\0');
        }
        std::ofstream(Dir() + "utf16.reg", std::ios::binary) << wide;
    }
};

struct Case {
    const char* name;
    std::string args;  // {dir} is replaced
    const char* message;
};

class Refused : public BadInput, public ::testing::WithParamInterface<Case> {};

TEST_P(Refused, WithOneClearLineAndNonZeroExit) {
    std::string args = GetParam().args;
    for (size_t at; (at = args.find("{dir}")) != std::string::npos;) args.replace(at, 5, Dir());
    // Under a time limit: a hang shows as exit code 124, not as a stuck test.
    ToolRun r;
    FILE* p = popen(("timeout 60 " + std::string(TARNOCAM_TOOL) + " " + args + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512];
    while (fgets(buf, sizeof buf, p)) r.output += buf;
    const int status = pclose(p);
    if (status != -1 && WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
    EXPECT_NE(r.exitCode, 0) << r.output;
    EXPECT_LT(r.exitCode, 100) << "crashed, hung or was killed: " << r.output;
    EXPECT_NE(r.output.find(GetParam().message), std::string::npos) << r.output;
    EXPECT_LT(r.output.size(), 400u) << r.output.substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        Case{"LuxNan", "sim frame --lux nan -o {dir}a.pgm", "--lux must be a number"},
        Case{"LuxInf", "sim frame --lux inf -o {dir}a.pgm", "--lux must be a number"},
        Case{"LuxNegative", "sim frame --lux -1 -o {dir}a.pgm", "--lux must be a number"},
        Case{"CctNan", "sim frame --cct nan -o {dir}a.pgm", "--cct must be a number"},
        Case{"CctNegative", "sim frame --cct -1 -o {dir}a.pgm", "--cct must be a number"},
        Case{"ShutterWiderThanItsRegisters", "sim frame --shutter 65536 -o {dir}a.pgm", "--shutter must be"},
        Case{"GainWiderThanItsRegister", "sim frame --gain 256 -o {dir}a.pgm", "--gain must be"},
        Case{"GainNegative", "sim frame --gain -1 -o {dir}a.pgm", "--gain must be"},
        Case{"SizeWithTrailingText", "sim frame --size 640x480junk -o {dir}a.pgm", "--size must be WxH"},
        Case{"SizeThatWraps", "sim frame --size 4294967297x1 -o {dir}a.pgm", "--size must be WxH"},
        Case{"FrameToAFullDisk", "sim frame -o /dev/full", "cannot write /dev/full"},
        Case{"EndlessPgm", "demosaic /dev/zero {dir}x.y4m", "not a binary PGM"},
        Case{"OutSizeHuge", "demosaic {dir}raw.pgm {dir}x.y4m --out-size 100000x100000", "--out-size must be WxH"},
        Case{"OutSizeWithTrailingText", "demosaic {dir}raw.pgm {dir}x.y4m --out-size 320x240junk",
             "--out-size must be WxH"},
        Case{"EndlessReg", "registry import /dev/zero", "file larger than 64 MiB"},
        Case{"RegKeyTooDeep", "registry import {dir}deep.reg", "at most 512 levels"},
        Case{"ExportToAFullDisk", "registry export -i {dir}comment.reg -o /dev/full", "cannot write /dev/full"},
        Case{"PngSceneTooLarge", "sim frame --scene {dir}huge.png -o {dir}a.pgm", "at most 4096x4096"},
        Case{"PngSceneCorrupt", "sim frame --scene {dir}corrupt.png -o {dir}a.pgm", "not a readable PNG"},
        Case{"UnknownFault", "sim stream --faults nosuch=1", "unknown fault 'nosuch'"},
        Case{"FaultRateOutOfRange", "sim stream --faults packet-errors=2", "bad value for packet-errors"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST_F(BadInput, CommentEndingInABackslashKeepsTheNextValue) {
    const ToolRun r = RunTool("registry import " + Dir() + "comment.reg");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("\"kept\"=dword:00000007"), std::string::npos) << r.output;
}

TEST_F(BadInput, Utf16RegFileWithItsByteOrderMarkIsRead) {
    const ToolRun r = RunTool("registry import " + Dir() + "utf16.reg");
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("[HKEY_LOCAL_MACHINE\\SOFTWARE\\U]\n\"wide\"=\"text\""), std::string::npos) << r.output;
}

// A removal ends the stream early: it says so, shows the fault counters and fails.
TEST_F(BadInput, StreamReportsEveryFaultAndFailsWhenTheCameraIsRemoved) {
    ToolRun r = RunTool("sim stream --seconds 1 --faults remove-after=2");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("the device was removed after"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("failed transfers"), std::string::npos) << r.output;
    r = RunTool("sim stream --seconds 0.5 --faults corrupt-headers=1,seed=3");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find(" 0 bad headers"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("bad headers"), std::string::npos) << r.output;
}

}  // namespace
