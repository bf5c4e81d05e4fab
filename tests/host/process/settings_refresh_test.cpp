// The whole system in separate processes: driver stand-in, host with the
// plug-in, and the control tool changing a setting while the host runs.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>

#include "support/ChildProcess.h"
#include "support/TempEnv.h"

namespace {

using namespace std::chrono_literals;
const std::string STAGE = SMARTCAM_STAGE_DIR;

bool ProcessedFramesArrived(const std::string& line) {
    static const std::regex stats(R"(^stats in=\d+ out=(\d+) )");
    std::smatch m;
    return std::regex_search(line, m, stats) && std::stoul(m[1]) > 0;
}

TEST(SettingsRefreshTest, SetOnARunningHostIsReadAtOnce) {
    TempEnv env;
    ChildProcess driver({STAGE + "/smartcam-driverd", "--format", "mjpeg", "--size", "640x480", "--fps", "30"});
    ASSERT_TRUE(driver.WaitForOutput([](const std::string& l) { return l.rfind("stats ", 0) == 0; }, 20s));

    ChildProcess host({STAGE + "/smartcam-host", "--home", STAGE});
    // First start: every value is missing, the defaults are stored and the
    // host hears of it. Switch on with no effect: no stream is needed.
    ASSERT_TRUE(host.WaitForOutput(
        [](const std::string& l) { return l.rfind("notice 4925243 MSG_SETTINGS_CHANGED ", 0) == 0; }, 20s));
    EXPECT_FALSE(driver.WaitForOutput(ProcessedFramesArrived, 300ms));

    ChildProcess ctl({STAGE + "/smartcamctl", "set", "background=2"});
    ASSERT_TRUE(ctl.WaitExit(20s));
    EXPECT_EQ(ctl.ExitCode(), 0) << (ctl.Err().empty() ? "" : ctl.Err()[0]);

    // A background effect needs the stream: frames start to flow.
    EXPECT_TRUE(driver.WaitForOutput(ProcessedFramesArrived, 20s));

    host.Signal(SIGTERM);
    ASSERT_TRUE(host.WaitExit(20s));
    EXPECT_EQ(host.ExitCode(), 0);
}

}  // namespace
