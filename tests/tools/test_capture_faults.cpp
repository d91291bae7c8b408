// `tarnocam capture --faults` as a user runs it: the camera fails transfers and the summary shows
// the recoveries that brought the stream back; a fault the tool does not know is refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "support/run_tool.h"

namespace {

using testsupport::RunTool;
using testsupport::ToolRun;

class CaptureFaults : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    ToolRun capture(const std::string& args) { return RunTool("--systemroot " + dir + "systemroot capture " + args); }
    const std::string dir = ::testing::TempDir() + "tarnocam_capture_faults_" + std::to_string(getpid()) + "/";
};

TEST_F(CaptureFaults, SummaryCountsTheRecoveries) {
    const ToolRun r = capture("--sensor ov7670 --size 320x240 --frames 20 --faults fail-transfers=2,corrupt-headers=0.1");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // (Read with sscanf: libstdc++'s <regex> trips GCC's maybe-uninitialized warning in the
    // sanitizer build.)
    const size_t at = r.output.find("recovery: ");
    ASSERT_NE(at, std::string::npos) << r.output;
    unsigned asked = 0, run = 0, succeeded = 0, failed = 0;
    ASSERT_EQ(std::sscanf(r.output.c_str() + at, "recovery: %u asked for, %u run, %u succeeded, %u failed", &asked, &run,
                          &succeeded, &failed),
              4)
        << r.output;
    EXPECT_GE(succeeded, 1u);
    EXPECT_EQ(failed, 0u);
    EXPECT_NE(r.output.find("20 frames delivered"), std::string::npos) << r.output;
}

TEST_F(CaptureFaults, UnknownFaultIsRefused) {
    const ToolRun r = capture("--sensor ov7670 --frames 2 --faults drop-everything=1");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.output.find("unknown fault 'drop-everything'"), std::string::npos) << r.output;
}

}  // namespace
