// The control loops over the whole stack, as a user sees them: `tarnocam capture` with a light
// step or in darkness, its per-frame trace read back. Frame times are bus time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/run_tool.h"

namespace {

using testsupport::RunTool;
using testsupport::ToolRun;

struct Row {
    double seconds, frameTime;
    int index, divider, shutter, gain, luma, error, wbR, wbG, wbB;
};

std::vector<Row> ReadTrace(const std::string& path) {
    std::vector<Row> rows;
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        Row r{};
        unsigned long long frame = 0;
        if (std::sscanf(line.c_str(), "%llu,%lf,%lf,%d,%d,%d,%d,%d,%d,%d,%d,%d", &frame, &r.seconds, &r.frameTime, &r.index,
                        &r.divider, &r.shutter, &r.gain, &r.luma, &r.error, &r.wbR, &r.wbG, &r.wbB) == 12)
            rows.push_back(r);
    }
    return rows;
}

class CaptureLoops : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(dir); }
    void TearDown() override { std::filesystem::remove_all(dir); }
    const std::string dir = ::testing::TempDir() + "tarnocam_capture_loops_" + std::to_string(getpid()) + "/";
};

// A light step under 50 Hz lamps with the mains setting at 50 Hz: the trace shows the loop
// settling inside its dead band (OV7670: 4 + 6 at rest) on a whole half-period, then resting.
TEST_F(CaptureLoops, LightStepSettlesOnHalfPeriodsAndRests) {
    const std::string csv = dir + "step.csv";
    const ToolRun r = RunTool("capture --sensor ov7670 --frames 200 --scene grey --mains 50 --lux 10 --step 80:150 "
                              "--set setting1=1 --trace " + csv);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<Row> rows = ReadTrace(csv);
    ASSERT_EQ(rows.size(), 200u);
    // Before the step: dim light, a long exposure; after it: back within the dead band.
    EXPECT_GT(rows[79].index, rows[199].index);
    EXPECT_LE(std::abs(rows[199].error), 10);
    EXPECT_EQ(rows[199].shutter % 153, 0);
    int changes = 0;
    for (size_t i = 141; i < rows.size(); ++i) changes += rows[i].index != rows[i - 1].index;
    EXPECT_LE(changes, 2);
}

// Beyond the table's reach the frames come at the last clock divider's rate: the bridge's divider
// d stretches every line by (d + 2) / 2, so 30 x 2 / (d + 2) fps of bus time.
TEST_F(CaptureLoops, DarknessSlowsTheFramesByTheLastDivider) {
    const std::string csv = dir + "dark.csv";
    const ToolRun r = RunTool("capture --sensor ov7670 --frames 90 --scene grey --lux 0.01 --set setting1=0 --trace " + csv);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<Row> rows = ReadTrace(csv);
    ASSERT_EQ(rows.size(), 90u);
    const Row& last = rows.back();
    ASSERT_GT(last.divider, 0);
    // The median frame time over the last frames, all at the last divider (a frame the host
    // missed under load doubles one interval; the sensor's period is the common one).
    std::vector<double> times;
    for (size_t i = rows.size() - 11; i < rows.size(); ++i) times.push_back(rows[i].frameTime);
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    const double median = times[times.size() / 2];
    const double expected = (last.divider + 2) / 2.0 / 30.0;
    EXPECT_NEAR(median, expected, 0.1 * expected);
    std::printf("[ figures ] ov7670 in darkness: divider %d, %.3f s per frame of bus time (%.2f fps)\n", last.divider,
                median, 1 / median);
}

// The S5K4AAFX 1280-wide frames have their own line (their window's samples and blanking: 100 lines
// make a 60 Hz half-period there, not the 134 of the 640 x 480 frame). Under 60 Hz lamps with
// the mains setting at 60 Hz the loop rests on whole half-periods of that line.
TEST_F(CaptureLoops, LargeFrameRestsOnItsOwnHalfPeriods) {
    const std::string csv = dir + "large.csv";
    const ToolRun r = RunTool("capture --sensor s5k4aafx --size 1280x1024 --format yuy2 --frames 100 --scene grey "
                              "--mains 60 --lux 150 --set setting1=2 --trace " + csv);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<Row> rows = ReadTrace(csv);
    ASSERT_EQ(rows.size(), 100u);
    const Row& last = rows.back();
    EXPECT_LE(std::abs(last.error), 10);
    EXPECT_EQ(last.divider, 0);
    EXPECT_EQ(last.shutter % 100, 0) << last.shutter;
    std::printf("[ figures ] s5k4aafx 1280x1024 under 60 Hz lamps: shutter %d lines, error %d\n", last.shutter,
                last.error);
}

}  // namespace
