// The sim subcommands of the tool, run as a user would.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// Runs the tool binary named by TARNOCAM_TOOL through the shell, with stderr merged into stdout,
// and returns all the output. `status` gets pclose's wait status, so 0 means the tool exited with
// 0. If popen fails, the output is empty and `status` is left untouched, which is why callers
// start it at -1.
std::string RunTool(const std::string& args, int* status) {
    std::string out;
    FILE* p = popen((std::string(TARNOCAM_TOOL) + " " + args + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[512];
    while (fgets(buf, sizeof buf, p)) out += buf;
    *status = pclose(p);
    return out;
}

TEST(SimTool, FrameWritesTheRawFrameWithItsMargins) {
    const std::string path = ::testing::TempDir() + "sim_frame_ov7670.pgm";
    int status = -1;
    const std::string out = RunTool("sim frame --sensor ov7670 --size 640x480 -o " + path, &status);
    ASSERT_EQ(status, 0) << out;
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int w = 0, h = 0, max = 0;
    // The 648 x 484 frame is the 640 x 480 picture plus its margins. get() skips the single
    // whitespace byte after the maximum value, where the binary samples begin.
    f >> magic >> w >> h >> max;
    EXPECT_EQ(magic, "P5");
    EXPECT_EQ(w, 648);
    EXPECT_EQ(h, 484);
    EXPECT_EQ(max, 255);
    f.get();
    std::string samples((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(samples.size(), 648u * 484u);
}

TEST(SimTool, InfoListsTheAlternateSettingsAndBadArgumentsAreRefused) {
    int status = -1;
    // At full speed the bandwidth is given per frame; with the default speed it is given per
    // microframe. An unknown sensor and alternate setting 7 must both end with a nonzero status.
    std::string out = RunTool("sim info --speed full", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find("1023 bytes per frame"), std::string::npos) << out;
    EXPECT_NE(out.find("alternate 3"), std::string::npos);
    out = RunTool("sim info", &status);
    EXPECT_NE(out.find("3072 bytes per microframe"), std::string::npos) << out;
    RunTool("sim frame --sensor nosuch --size 640x480 -o /dev/null", &status);
    EXPECT_NE(status, 0);
    RunTool("sim stream --sensor ov7670 --size 640x480 --alt 7", &status);
    EXPECT_NE(status, 0);
}

}  // namespace
