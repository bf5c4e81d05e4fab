// smartcamctl.exe of the Windows stage as a real process, over the real
// registry and the host's named pipe: set writes the values the plug-in
// reads (their types included) and tells the plug-in; get prints them;
// monitor prints the plug-in's notices as the host does.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <string>
#include <vector>

#include "HostMessages.h"
#include "IPCMessage.h"
#include "wine/support/WinTestSupport.h"

namespace {

using namespace std::chrono_literals;

// Each test runs the staged tool as a child process and checks what it leaves in the registry,
// sends over the pipe or prints. The fixture supplies both ends the tool needs: a settings key
// emptied before and after every test, and a running router on the host's pipe. Where the
// plug-in's side matters, a client in the test process registers under the plug-in's module code
// and either receives the tool's message or posts a notice. That client must be connected before
// anything is sent.
const std::wstring kCtl = wintest::BuildPath(SMARTCAM_STAGE_DIR) + L"\\smartcamctl.exe";
constexpr DWORD kRunTimeoutMs = 30000;

class SmartcamctlTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Relative to HKEY_USERS and led by the user's SID, so the same string serves the
        // deletions and the reads.
        key = wintest::ProcessUserSid() + L"\\SOFTWARE\\Kestrix\\Pelmora\\SmartCamera";
        // The result is ignored because the key is usually missing at this point; the call matters
        // when an aborted run left values behind.
        RegDeleteTreeW(HKEY_USERS, key.c_str());
        ASSERT_TRUE(router.Start());
    }
    void TearDown() override { RegDeleteTreeW(HKEY_USERS, key.c_str()); }

    // The value's type and data as stored, or type REG_NONE when missing.
    std::pair<DWORD, std::vector<BYTE>> Value(const wchar_t* name) const {
        DWORD type = REG_NONE, size = 0;
        // The first call passes no buffer and only asks for type and size. RRF_RT_ANY accepts
        // whatever type is stored, so a test can check it, and RRF_NOEXPAND keeps an expandable
        // string from being expanded.
        if (RegGetValueW(HKEY_USERS, key.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) != ERROR_SUCCESS)
            return {REG_NONE, {}};
        std::vector<BYTE> data(size);
        RegGetValueW(HKEY_USERS, key.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(), &size);
        // The size asked for first may be larger than what the second call really copied, so the
        // buffer is cut to the final count.
        data.resize(size);
        return {type, data};
    }
    DWORD Dword(const wchar_t* name) const {
        const auto [type, data] = Value(name);
        EXPECT_EQ(type, static_cast<DWORD>(REG_DWORD)) << wintest::Narrow(name);
        // Stays 0xFFFFFFFF when the data is not exactly four bytes. No case expects that number,
        // so the caller's comparison fails as well as the type check.
        DWORD value = 0xFFFFFFFF;
        if (data.size() == sizeof value) std::memcpy(&value, data.data(), sizeof value);
        return value;
    }

    std::wstring key;
    // Started in SetUp. As a fixture member it outlives the clients, which are locals of the test
    // bodies.
    IPCMessageRouter router{HOST_PIPE_NAME};
};

// The arguments may come in any order, but the expected values always follow the field order. In
// "AnyOrder" the arguments run eye=0, track=1, background=4, switch=0, and the expectation reads
// 0, 4, 1, 0.
struct SetCase {
    const char* name;
    std::vector<std::wstring> args;
    DWORD switchOn, background, track, eye;
};

class SmartcamctlSetTest : public SmartcamctlTest, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SmartcamctlSetTest, WritesDwordsUnderTheConsoleUsersKeyAndTellsThePlugIn) {
    const SetCase& c = GetParam();
    std::atomic<int> told{0};
    std::string data;
    IPCMessageClient plugin(PLUGIN_MODULE_CODE, false, false, HOST_PIPE_NAME);
    // The text is stored before the counter goes up, so once the test sees told at 1, data is
    // complete even if the callback runs on another thread. A null item.data becomes an empty
    // string, since std::string cannot be built from null.
    plugin.RegisterMessageCallback(MSG_SETTINGS_CHANGED, [&](TagIPCMessageItem& item) {
        data = item.data != nullptr ? item.data : "";
        ++told;
    });
    // Without this wait the tool could send its message before the client is there to receive it.
    ASSERT_TRUE(wintest::WaitFor([&] { return plugin.IsConnected(); }, 5000ms));
    std::vector<std::wstring> args = {L"set"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const wintest::ChildResult run = wintest::Run(kCtl, args, kRunTimeoutMs);
    ASSERT_TRUE(run.started);
    ASSERT_EQ(run.exitCode, 0u) << run.output;
    EXPECT_EQ(Dword(L"smart_camera_switch"), c.switchOn);
    EXPECT_EQ(Dword(L"smart_camera_background_replacement"), c.background);
    EXPECT_EQ(Dword(L"smart_camera_person_track"), c.track);
    EXPECT_EQ(Dword(L"smart_camera_eye_correction"), c.eye);
    ASSERT_TRUE(wintest::WaitFor([&] { return told.load() == 1; }, 5000ms)) << run.output;
    // The callback refers to locals of this test, so it is removed before data is read and before
    // they go out of scope.
    plugin.UnRegisterMessageCallbackAll();
    EXPECT_EQ(data, "1");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmartcamctlSetTest,
    ::testing::Values(SetCase{"AllFour", {L"switch=1", L"background=1", L"track=0", L"eye=1"}, 1, 1, 0, 1},
                      SetCase{"AnyOrder", {L"eye=0", L"track=1", L"background=4", L"switch=0"}, 0, 4, 1, 0}),
    [](const ::testing::TestParamInfo<SetCase>& info) { return std::string(info.param.name); });

TEST_F(SmartcamctlTest, APathIsStoredAsTextAndGetPrintsTheFiveSettings) {
    wintest::TempDir dir;
    const std::wstring picture = dir / L"back.png";
    wintest::WriteText(picture, "not read here");
    ASSERT_EQ(wintest::Run(kCtl, {L"set", L"switch=1", L"background=5", L"path=" + picture, L"track=0", L"eye=0"},
                           kRunTimeoutMs)
                  .exitCode,
              0u);
    const auto [type, data] = Value(L"smart_camera_background_image_path");
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    const wintest::ChildResult get = wintest::Run(kCtl, {L"get"}, kRunTimeoutMs);
    ASSERT_EQ(get.exitCode, 0u) << get.output;
    // The whole list is compared, so an extra line or another order fails. The path checked here
    // is also the proof that the stored text reads back unchanged.
    EXPECT_EQ(wintest::Lines(get.output),
              (std::vector<std::string>{"switch=1", "background=5", "path=" + wintest::Narrow(picture), "track=0",
                                        "eye=0"}));
}

TEST_F(SmartcamctlTest, AWrongValueWritesNothingAndExitsWithUsage) {
    const wintest::ChildResult run = wintest::Run(kCtl, {L"set", L"switch=1", L"background=9"}, kRunTimeoutMs);
    EXPECT_EQ(run.exitCode, 2u) << run.output;
    EXPECT_NE(run.output.find("background=9: out of range 0..5"), std::string::npos) << run.output;
    // switch=1 is valid and stands before the bad background=9, yet it must not be stored: all
    // arguments have to be checked before the first write. SetUp emptied the key, so REG_NONE can
    // only mean that nothing was written.
    EXPECT_EQ(Value(L"smart_camera_switch").first, static_cast<DWORD>(REG_NONE));
}

TEST_F(SmartcamctlTest, MonitorPrintsThePlugInsNoticesAsTheHostDoes) {
    wintest::Child monitor;
    ASSERT_TRUE(monitor.Start(kCtl, {L"monitor", L"--count", L"1", L"--seconds", L"20"}));
    IPCMessageClient plugin(PLUGIN_MODULE_CODE, false, false, HOST_PIPE_NAME);
    ASSERT_TRUE(wintest::WaitFor([&] { return plugin.IsConnected(); }, 5000ms));
    TagIPCMessageItem item;
    item.targetModule = HOST_MODULE_CODE;
    item.msgId = MSG_BACKGROUND_MISSING;
    item.msgParam = 0;
    item.data = "0";
    // The monitor registers a moment after it starts: post until it prints.
    for (int i = 0; i < 100 && monitor.Running(); ++i) {
        // Repeats do no harm, because one matching line is enough. A hundred rounds of 100 ms take
        // about 10 seconds, within the 20 given to the monitor, and the loop ends early once the
        // monitor has exited.
        plugin.PostIPCMessage(item);
        router.Drain();
        Sleep(100);
    }
    const wintest::ChildResult result = monitor.Finish(kRunTimeoutMs);
    EXPECT_EQ(result.exitCode, 0u) << result.output;
    // Only targetModule, msgId, msgParam and data are set above. The other fields are printed too,
    // so their unset values, such as -1 for auxA, are part of the expected text.
    const std::string line =
        R"(notice 4925245 MSG_BACKGROUND_MISSING {"text":"","targetModule":13500416,"sourceModule":-1,"msgId":4925245,"msgParam":0,"auxA":-1,"auxB":0,"auxC":0,"data":"0","auxFlag":false,"auxD":0})";
    EXPECT_NE(result.output.find(line), std::string::npos) << result.output;
}

}  // namespace
