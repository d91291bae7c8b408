// `tarnocam capture` at full speed, as a user runs it: a camera whose frames never become pictures
// ends the capture with a clear message and a failing exit code instead of waiting for ever.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/run_tool.h"

namespace {

using testsupport::RunTool;
using testsupport::ToolRun;

class CaptureTool : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    // A system root of its own: the capture saves the registry hive into it.
    ToolRun capture(const std::string& args) { return RunTool("--systemroot " + dir + "systemroot capture " + args); }
    const std::string dir = ::testing::TempDir() + "tarnocam_capture_tool_" + std::to_string(getpid()) + "/";
};

TEST_F(CaptureTool, FullSpeedWithoutPicturesEndsWithAMessage) {
    const ToolRun r = capture("--sensor ov7670 --speed full --size 320x240 --frames 5");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("capture: no picture for 5 s of bus time"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("0 frames delivered"), std::string::npos) << r.output;
    // What an application reads from the driver counts the frames the library refused.
    const std::string dropped = "dropped-frames property: ";
    const size_t at = r.output.find(dropped);
    ASSERT_NE(at, std::string::npos) << r.output;
    EXPECT_GE(std::stoll(r.output.substr(at + dropped.size())), 10) << r.output;
}

TEST_F(CaptureTool, FullSpeedPo1030Delivers) {
    const ToolRun r = capture("--sensor po1030 --speed full --size 320x240 --frames 6");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("6 frames delivered"), std::string::npos) << r.output;
}

}  // namespace
