// The host process end to end: router, manager, plug-in, notices on stdout,
// exit codes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/DeviceListener.h"
#include "support/TempEnv.h"

namespace {

const std::string HOST = std::string(SMARTCAM_STAGE_DIR) + "/smartcam-host";

// The exit code stays -1 when the pipe cannot be opened or the child does not exit normally. A
// real exit code lies between 0 and 255, so the two cannot be confused.
struct RunResult {
    int exitCode = -1;
    std::vector<std::string> stdoutLines;
};

// Runs the host with the test's environment; stdout is captured.
RunResult RunHost(const std::string& args) {
    RunResult result;
    // The command goes through the shell, which splits args into words and discards stderr, so the
    // captured lines are stdout alone.
    FILE* pipe = popen((HOST + " " + args + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[8192];
    while (fgets(buf, sizeof buf, pipe) != nullptr) {
        std::string line(buf);
        // fgets keeps the newline, and a last line without one is stored too.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        result.stdoutLines.push_back(line);
    }
    // pclose waits for the child and returns a wait status, not the exit code itself, hence the
    // macros below.
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

TEST(HostProcessTest, WithoutDriverExitsThreeAndPrintsTheNotice) {
    TempEnv env;
    // No DeviceListener exists in this test, so the plug-in has no device to open and its start
    // fails.
    const RunResult run = RunHost("--home " + std::string(SMARTCAM_STAGE_DIR));
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_EQ(LogEntries(env.LogFile()),
              (std::vector<std::string>{
                  "ERROR hDevice error = INVALID_HANDLE_VALUE(SmartCameraPlugin::CreateFilterHandle)",
                  "ERROR Create Filter Driver(SmartCameraPlugin::Start)",
              }));
    ASSERT_EQ(run.stdoutLines.size(), 1u);
    const std::string prefix = "notice 4925246 MSG_DRIVER_UNAVAILABLE ";
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. What
    // follows the prefix has to be one JSON object.
    ASSERT_EQ(run.stdoutLines[0].rfind(prefix, 0), 0u) << run.stdoutLines[0];
    const auto record = nlohmann::json::parse(run.stdoutLines[0].substr(prefix.size()));
    EXPECT_EQ(record["msgId"], 4925246);
    EXPECT_EQ(record["targetModule"], 13500416);
    EXPECT_EQ(record["msgParam"], 0);
    EXPECT_EQ(record["data"], "0");
}

TEST(HostProcessTest, UnsupportedProductExitsThreeSilently) {
    TempEnv env;
    TempEnv::WriteFile(env.Home() + "/product_features.ini", "SmartCamera=0\n");
    const RunResult run = RunHost("--plugin " + std::string(SMARTCAM_STAGE_DIR) + "/SmartCamera.so");
    // The exit code is the same as for a missing driver. The log entry and the absence of a notice
    // tell the two cases apart.
    EXPECT_EQ(run.exitCode, 3);
    EXPECT_TRUE(run.stdoutLines.empty());
    EXPECT_EQ(LogEntries(env.LogFile()),
              (std::vector<std::string>{"INFO Smart Camera Not Support!(SmartCameraPlugin::Start)"}));
}

TEST(HostProcessTest, RunsUntilItsTimeIsUpWithADevice) {
    TempEnv env;
    DeviceListener device(env.Path("run"));
    // RunHost reads until the host closes its output, so the time limit is what lets this call
    // return.
    const RunResult run = RunHost("--plugin " + std::string(SMARTCAM_STAGE_DIR) + "/SmartCamera.so --run-for 0.3");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(device.Accepted(), 1);
    // Defaults were stored for the console user, and the host heard of it.
    ASSERT_EQ(run.stdoutLines.size(), 1u);
    EXPECT_EQ(run.stdoutLines[0].rfind("notice 4925243 MSG_SETTINGS_CHANGED ", 0), 0u);
}

TEST(HostProcessTest, TermSignalStopsItCleanly) {
    TempEnv env;
    DeviceListener device(env.Path("run"));
    // The host is started by fork and exec and not through RunHost, because the test needs its
    // process id to send the signal.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(HOST.c_str(), HOST.c_str(), "--plugin", (std::string(SMARTCAM_STAGE_DIR) + "/SmartCamera.so").c_str(),
              static_cast<char*>(nullptr));
        // Reached only when execl fails. _exit leaves the forked copy without running the test
        // program's exit handlers, and 127 then fails the exit code check below.
        _exit(127);
    }
    // Wait until the plug-in opened the device, then ask it to stop.
    for (int i = 0; i < 500 && device.Accepted() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The wait above gives up after 500 × 10 ms, about 5 s. This check is not fatal, so the child
    // is still signalled and reaped when it fails.
    EXPECT_EQ(device.Accepted(), 1);
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // A process killed by SIGTERM itself would not count as exited, so this shows that the host
    // handled the signal and ended by its own exit.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
