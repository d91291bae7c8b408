// `tarnocam controls` and `capture --set` as a user runs them: every sensor's camera lists its
// controls with range, step, default and value; a name the tool does not know or a value the
// driver refuses ends in a message and a non-zero exit.
#include <gtest/gtest.h>

#include <string>

#include "support/run_tool.h"

namespace {

using testsupport::RunTool;
using testsupport::ToolRun;

class ControlsTool : public ::testing::TestWithParam<const char*> {};

TEST_P(ControlsTool, ListsTheOfferedControlsWithRangesAndValues) {
    const ToolRun r = RunTool(std::string("controls --sensor ") + GetParam());
    ASSERT_EQ(r.exitCode, 0) << r.output;
    for (const char* line : {"brightness picture     : min=0 max=100 step=1 default=50 value=50",
                             "orientation custom      : min=0 max=3 step=1 default=0 value=0", "quality compression"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    EXPECT_NE(r.output.find("not offered by this camera: hue"), std::string::npos) << r.output;
}

INSTANTIATE_TEST_SUITE_P(EverySensor, ControlsTool,
                         ::testing::Values("ov7660", "ov7670", "ov7725", "ov9650", "po1030", "s5k4aafx", "s5k83afx",
                                           "s5k4b1fx04", "soc360", "mt9d111"),
                         [](const auto& info) { return std::string(info.param); });

TEST(CaptureSet, UnknownNamesAndRefusedValuesFail) {
    ToolRun r = RunTool("capture --sensor ov7670 --frames 2 --set brightnes=3");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.output.find("--set takes NAME=VALUE: brightnes=3; controls: brightness,"), std::string::npos) << r.output;
    r = RunTool("capture --sensor ov7670 --frames 2 --set-at x:brightness=3");
    EXPECT_EQ(r.exitCode, 2) << r.output;
    r = RunTool("capture --sensor ov7670 --frames 3 --set brightness=101");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("capture: brightness=101 refused: STATUS_INVALID_PARAMETER (range 0 to 100)"),
              std::string::npos)
        << r.output;
    r = RunTool("capture --sensor ov7670 --frames 4 --set-at 2:effect=4 --set contrast=7");
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
