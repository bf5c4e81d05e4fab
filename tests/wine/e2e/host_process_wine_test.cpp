// smartcam-host.exe of the Windows stage as a real process: it starts its
// router on the host's pipe, loads the manager and the plug-in, runs the
// life cycle and prints the plug-in's notices; the plug-in's log lines have
// the Linux build's shape. Wine has no camera filter driver, so Start fails
// and the host exits 3 after a clean stop.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "HostMessages.h"
#include "IPCMessage.h"
#include "wine/support/WinTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Each test runs the staged host as a child process and judges it by its exit code, its captured
// output and the log left in the test's own temporary folder. The fixture's environment variables
// name that log, so they have to be in place before the child starts. Exit code 2 marks a failed
// setup (pipe taken, plug-in not loadable), and 3 marks a plug-in that loaded but did not start.
// Log checks count the lines first and then match each one, so an extra line fails a test just as
// a missing one does.
const std::wstring kStage = wintest::BuildPath(SMARTCAM_STAGE_DIR);
const std::wstring kHost = kStage + L"\\smartcam-host.exe";
constexpr DWORD kRunTimeoutMs = 60000;

// time, level, thread id, message "(" context ")"
const std::regex kPluginLogLine(
    R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3} (INFO|ERROR) \d+ (.*)\((SmartCameraPlugin::[A-Za-z]+)\)$)");

class HostProcessTest : public ::testing::Test {
protected:
    // Has to stay the first member: log and telemetry take their paths from it while they are
    // constructed. Destruction runs in reverse, so both variables are dropped before the folder
    // object goes.
    wintest::TempDir dir;
    wintest::ScopedEnv log{L"SMARTCAM_LOG", dir / L"smartcam.log"};
    wintest::ScopedEnv telemetry{L"SMARTCAM_TELEMETRY", dir / L"telemetry.jsonl"};
    wintest::ScopedEnv home{L"SMARTCAM_HOME", nullptr};

    std::vector<std::string> LogLines() const { return wintest::Lines(wintest::ReadText(dir / L"smartcam.log")); }
};

TEST_F(HostProcessTest, WithoutADriverStartFailsCleanlyAndTheNoticeIsPrinted) {
    const wintest::ChildResult run = wintest::Run(kHost, {L"--run-for", L"5"}, kRunTimeoutMs);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 3u) << run.output;
    // Compared character for character, so the order of the JSON fields and the unset ones (-1, 0,
    // false) count too. The notice's number appears twice, in front of the name and as msgId.
    const std::string notice =
        R"(notice 4925246 MSG_DRIVER_UNAVAILABLE {"text":"","targetModule":13500416,"sourceModule":-1,"msgId":4925246,"msgParam":0,"auxA":-1,"auxB":0,"auxC":0,"data":"0","auxFlag":false,"auxD":0})";
    EXPECT_NE(run.output.find(notice), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("smartcam-host: the plug-in did not start"), std::string::npos) << run.output;

    const auto lines = LogLines();
    // Fatal on purpose: the checks below index lines[0] and lines[1], which must exist.
    ASSERT_EQ(lines.size(), 2u) << wintest::ReadText(dir / L"smartcam.log");
    std::smatch m;
    // Group 1 is the level, 2 the message, 3 the context. For "... ERROR 12 Create Filter
    // Driver(SmartCameraPlugin::Start)" they are "ERROR", "Create Filter Driver" and
    // "SmartCameraPlugin::Start". The match holds iterators into the string, so it must be a named
    // one that outlives m, not a temporary.
    ASSERT_TRUE(std::regex_match(lines[0], m, kPluginLogLine)) << lines[0];
    EXPECT_EQ(m[1].str(), "ERROR");
    EXPECT_EQ(m[2].str(), "hDevice error = INVALID_HANDLE_VALUE");
    EXPECT_EQ(m[3].str(), "SmartCameraPlugin::CreateFilterHandle");
    // The inner step reports first and Start, which gives up because of it, second; the order is
    // part of the check.
    ASSERT_TRUE(std::regex_match(lines[1], m, kPluginLogLine)) << lines[1];
    EXPECT_EQ(m[1].str(), "ERROR");
    EXPECT_EQ(m[2].str(), "Create Filter Driver");
    EXPECT_EQ(m[3].str(), "SmartCameraPlugin::Start");
}

TEST_F(HostProcessTest, FeatureSwitchedOffInTheFeaturesFileStopsStartBeforeTheDevice) {
    // An installation folder of its own: the stage with a features file.
    const std::wstring install = dir / L"install";
    // The folder must exist before the features file can be written into it. It is a subfolder, so
    // the log stays beside it in dir.
    ASSERT_TRUE(CreateDirectoryW(install.c_str(), nullptr));
    // Comment line, spaces around the equals sign and CRLF ends are all part of the input here;
    // the next test writes the compact form with a bare LF.
    wintest::WriteText(install + L"\\product_features.ini", "# this product\r\nSmartCamera = 0\r\n");
    // The plug-in is named by its full path because this home folder holds nothing but the
    // features file.
    const wintest::ChildResult run = wintest::Run(kHost, {L"--home", install, L"--plugin", kStage + L"\\SmartCamera.dll",
                                                          L"--run-for", L"5"},
                                                  kRunTimeoutMs);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(run.exitCode, 3u) << run.output;
    // The first test gets this notice from a failed device open, so its absence shows that Start
    // returned before trying the device.
    EXPECT_EQ(run.output.find("MSG_DRIVER_UNAVAILABLE"), std::string::npos) << run.output;
    const auto lines = LogLines();
    // A single INFO line: a feature that is switched off is a normal state, not an error.
    ASSERT_EQ(lines.size(), 1u) << wintest::ReadText(dir / L"smartcam.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kPluginLogLine)) << lines[0];
    EXPECT_EQ(m[1].str(), "INFO");
    EXPECT_EQ(m[2].str(), "Smart Camera Not Support!");
    EXPECT_EQ(m[3].str(), "SmartCameraPlugin::Start");
}

// The value "maybe" is not a number. The read then reports result=1 with the value 0, and Start
// refuses just as it does for an explicit 0, so two lines are logged instead of one.
TEST_F(HostProcessTest, AFeaturesFileWithoutAValidValueIsLoggedWithItsResult) {
    const std::wstring install = dir / L"install";
    ASSERT_TRUE(CreateDirectoryW(install.c_str(), nullptr));
    wintest::WriteText(install + L"\\product_features.ini", "SmartCamera=maybe\n");
    const wintest::ChildResult run =
        wintest::Run(kHost, {L"--home", install, L"--plugin", kStage + L"\\SmartCamera.dll", L"--run-for", L"5"},
                     kRunTimeoutMs);
    EXPECT_EQ(run.exitCode, 3u) << run.output;
    const auto lines = LogLines();
    ASSERT_EQ(lines.size(), 2u) << wintest::ReadText(dir / L"smartcam.log");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[0], m, kPluginLogLine)) << lines[0];
    EXPECT_EQ(m[2].str(), "result=1,GetSupportSmartCamera = 0");
    EXPECT_EQ(m[3].str(), "SmartCameraPlugin::IsSupportFeature");
    ASSERT_TRUE(std::regex_match(lines[1], m, kPluginLogLine)) << lines[1];
    EXPECT_EQ(m[2].str(), "Smart Camera Not Support!");
}

TEST_F(HostProcessTest, AHostFindsThePipeTakenAndGivesUp) {
    {
        // Another router (another host) has the pipe.
        IPCMessageRouter other(HOST_PIPE_NAME);
        // The pipe must be held before the host runs. The enclosing block ends this router's life,
        // which frees the name for the second run below.
        ASSERT_TRUE(other.Start());
        const wintest::ChildResult run = wintest::Run(kHost, {L"--run-for", L"1"}, kRunTimeoutMs);
        EXPECT_EQ(run.exitCode, 2u) << run.output;
        EXPECT_NE(run.output.find("cannot start the IPC router"), std::string::npos) << run.output;
        EXPECT_TRUE(LogLines().empty());  // the plug-in was never loaded
    }
    // Free again once that router is gone.
    const wintest::ChildResult run = wintest::Run(kHost, {L"--run-for", L"1"}, kRunTimeoutMs);
    // Code 3 instead of 2 means the host got past its router this time and reached the usual
    // failure without a driver.
    EXPECT_EQ(run.exitCode, 3u) << run.output;
}

// The temporary folder holds no such DLL. A taken pipe also exits with 2, so the message is what
// tells the two failures apart.
TEST_F(HostProcessTest, AMissingPluginIsASetupFailure) {
    const wintest::ChildResult run =
        wintest::Run(kHost, {L"--plugin", dir / L"NoSuchPlugin.dll", L"--run-for", L"1"}, kRunTimeoutMs);
    EXPECT_EQ(run.exitCode, 2u) << run.output;
    EXPECT_NE(run.output.find("cannot load the plug-in"), std::string::npos) << run.output;
}

}  // namespace
