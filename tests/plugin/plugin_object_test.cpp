// The plug-in object's life cycle against real stand-ins: a router with the
// host's receiver, the product-feature file, a listening camera device.
#include <gtest/gtest.h>

#include "KxFileUtil.h"
#include "linux_text.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/DeviceListener.h"
#include "support/HostRouter.h"
#include "support/TempEnv.h"
#include "test_hooks.h"

namespace {

using namespace std::chrono_literals;

class PluginObjectTest : public ::testing::Test {
protected:
    // Without a running router the notices would never arrive, and the checks for an empty list
    // would pass for the wrong reason.
    void SetUp() override { ASSERT_TRUE(host.Started()); }

    std::vector<std::string> Log() const { return LogEntries(env.LogFile()); }

    // Members are built in this order and destroyed in reverse, so the temporary environment is
    // there before the router starts and outlives it.
    TempEnv env;
    HostRouter host;
};

// No DeviceListener is created, so opening the device fails.
TEST_F(PluginObjectTest, StartWithoutDriverFailsAndTellsTheHost) {
    // A second client registered as the host module sees the notice too.
    MessageLog clientLog;
    // clientLog is declared before this client and so outlives it, which the callback needs
    // because it holds a reference to the log.
    IPCMessageClient hostClient(HostRouter::HOST_MODULE, false, false, L"\\\\.\\Pipe\\iTravioAssistant");
    hostClient.RegisterMessageCallback(MSG_DRIVER_UNAVAILABLE, [&](TagIPCMessageItem& item) { clientLog.Add(item); });
    // A client that is not yet connected could miss the notice, so this has to hold before Start.
    ASSERT_TRUE(hostClient.IsConnected());

    SmartCameraPlugin plugin;
    EXPECT_FALSE(plugin.Start());
    EXPECT_FALSE(plugin.isRunning);
    EXPECT_EQ(plugin.processThread, nullptr);

    // The inner failure is logged first, then the step of Start that gave up because of it. The
    // comparison is exact, so an extra entry fails too.
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "ERROR hDevice error = INVALID_HANDLE_VALUE(SmartCameraPlugin::CreateFilterHandle)",
                         "ERROR Create Filter Driver(SmartCameraPlugin::Start)",
                     }));
    // The message arrives asynchronously. ASSERT ends the test on a timeout, before Messages()[0]
    // could index an empty list.
    ASSERT_TRUE(clientLog.WaitFor(1));
    const auto notices = host.Notices();
    ASSERT_EQ(notices.size(), 1u);
    for (const RecordedMessage& m : {notices[0], clientLog.Messages()[0]}) {
        // The expected fields are plain numbers, so a change to the constants behind them shows up
        // here as a changed message.
        EXPECT_EQ(m.msgId, 4925246);
        EXPECT_EQ(m.targetModule, 13500416);
        EXPECT_EQ(m.sourceModule, -1);
        EXPECT_EQ(m.msgParam, 0);
        EXPECT_EQ(m.auxA, -1);
        EXPECT_EQ(m.data, std::optional<std::string>("0"));
    }
    // Stop also succeeds after a Start that failed and left no thread.
    EXPECT_TRUE(plugin.Stop());
}

// One row of the table below. The log field is compared only for rows that refuse to start; the
// others leave it empty.
struct FeatureCase {
    const char* name;
    const char* featuresFile;  // null: no file
    bool starts;               // with a device present
    std::vector<std::string> log;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FeatureCase. Failures then show the case name.
void PrintTo(const FeatureCase& c, std::ostream* os) { *os << c.name; }

class FeatureCheckTest : public PluginObjectTest, public ::testing::WithParamInterface<FeatureCase> {};

TEST_P(FeatureCheckTest, DecidesWhetherStartGoesOn) {
    const FeatureCase& c = GetParam();
    // The file must be in place before Start, which makes the decision.
    if (c.featuresFile != nullptr) TempEnv::WriteFile(env.Home() + "/product_features.ini", c.featuresFile);
    // A device is present in every case, so a refusal can only come from the feature check.
    DeviceListener device(env.Path("run"));
    SmartCameraPlugin plugin;
    EXPECT_EQ(plugin.Start(), c.starts);
    EXPECT_TRUE(plugin.Stop());
    // A refusal is quiet: unlike a missing driver it sends no notice, and zero accepted
    // connections show that the check comes before the device is opened.
    if (!c.starts) {
        EXPECT_EQ(Log(), c.log);
        EXPECT_TRUE(host.Notices().empty());
        EXPECT_EQ(device.Accepted(), 0);
    }
}

// A missing file and a missing key differ. With no file Start goes on; with a file that lacks
// SmartCamera the value reads as 0, Start refuses, and one more line is logged than for an
// explicit 0.
INSTANTIATE_TEST_SUITE_P(
    Features, FeatureCheckTest,
    ::testing::Values(
        FeatureCase{"NoFile", nullptr, true, {}},
        FeatureCase{"Enabled", "# product\nSmartCamera = 1\n", true, {}},
        FeatureCase{"Disabled", "SmartCamera=0\n", false, {"INFO Smart Camera Not Support!(SmartCameraPlugin::Start)"}},
        FeatureCase{"Absent",
                    "; nothing about the camera\nOther=1\n",
                    false,
                    {"INFO result=1,GetSupportSmartCamera = 0(SmartCameraPlugin::IsSupportFeature)",
                     "INFO Smart Camera Not Support!(SmartCameraPlugin::Start)"}}),
    [](const auto& info) { return std::string(info.param.name); });

// There is no thread to end in either call, and neither may log anything.
TEST_F(PluginObjectTest, StopWithoutStartIsHarmless) {
    SmartCameraPlugin plugin;
    EXPECT_TRUE(plugin.Stop());
    EXPECT_TRUE(plugin.Stop());
    EXPECT_TRUE(Log().empty());
}

TEST_F(PluginObjectTest, StartStopStartRunsAFreshThreadEachTime) {
    DeviceListener device(env.Path("run"));
    SmartCameraPlugin plugin;
    // Taken after the object is built, so handles it may hold from construction are part of the
    // baseline.
    const std::size_t handlesBefore = compat::LiveHandleCountForTesting();
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(plugin.Start()) << round;
        EXPECT_TRUE(plugin.isRunning);
        EXPECT_NE(plugin.processThread, nullptr);
        EXPECT_NE(plugin.hDevice, INVALID_HANDLE_VALUE);
        // Stop has to wait for the thread to end. The checks below read hDevice without a lock and
        // expect the thread's clean-up to be complete.
        EXPECT_TRUE(plugin.Stop());
        EXPECT_EQ(plugin.processThread, nullptr);
        // The thread closed the device on its way out.
        EXPECT_EQ(plugin.hDevice, INVALID_HANDLE_VALUE);
        EXPECT_EQ(compat::LiveHandleCountForTesting(), handlesBefore);
    }
    // One connection per round: the second Start opens the device anew.
    EXPECT_EQ(device.Accepted(), 2);
}

TEST_F(PluginObjectTest, SecondStartWithoutStopEndsTheFirstThread) {
    DeviceListener device(env.Path("run"));
    SmartCameraPlugin plugin;
    const std::size_t handlesBefore = compat::LiveHandleCountForTesting();
    ASSERT_TRUE(plugin.Start());
    const std::thread::id first = plugin.processThread->get_id();
    // Start is called on a running object, so it has to end the earlier run itself.
    ASSERT_TRUE(plugin.Start());
    EXPECT_NE(plugin.processThread->get_id(), first);
    // Only the second run's device handle is open.
    EXPECT_EQ(compat::LiveHandleCountForTesting(), handlesBefore + 1);
    EXPECT_TRUE(plugin.Stop());
    EXPECT_EQ(compat::LiveHandleCountForTesting(), handlesBefore);
}

TEST_F(PluginObjectTest, FailedThreadAllocationClosesTheDevice) {
    DeviceListener device(env.Path("run"));
    SmartCameraPlugin plugin;
    const std::size_t handlesBefore = compat::LiveHandleCountForTesting();
    // The switch is static, not tied to this object, and works once: the later Start in this test
    // succeeds. The device is opened before the thread is made, so the failing Start has a handle
    // to give back.
    SmartCameraPlugin::FailNextThreadAllocationForTesting();
    EXPECT_FALSE(plugin.Start());
    EXPECT_EQ(plugin.hDevice, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(plugin.isRunning);
    EXPECT_EQ(compat::LiveHandleCountForTesting(), handlesBefore);
    const auto log = Log();
    ASSERT_FALSE(log.empty());
    // Only the last entry is checked, so earlier lines in the log do not matter.
    EXPECT_EQ(log.back(), "ERROR Create Process Thread Failed, Quit Plugin(SmartCameraPlugin::Start)");

    ASSERT_TRUE(plugin.Start());
    EXPECT_TRUE(plugin.Stop());
    EXPECT_EQ(compat::LiveHandleCountForTesting(), handlesBefore);
}

TEST_F(PluginObjectTest, SettingsChangedNeedsData) {
    SmartCameraPlugin plugin;
    // The registry key is the SID followed by SETTINGS_KEY, so with an empty SID it is
    // SETTINGS_KEY alone.
    const std::wstring key = std::wstring(SETTINGS_KEY);  // before the first Start: empty SID
    int value = 0;

    TagIPCMessageItem item;
    item.msgId = MSG_SETTINGS_CHANGED;
    plugin.OnIPCMessage(item);
    // A refresh stores defaults for missing values, so a value that is still absent shows that no
    // refresh ran.
    EXPECT_FALSE(Registry::GetValue(HKEY_USERS, key, L"smart_camera_switch", value, KEY_ALL_ACCESS));

    // Now the data is there but the id is off by one. Both the right id and some data are needed.
    item.msgId = MSG_SETTINGS_CHANGED + 1;
    item.data = "1";
    plugin.OnIPCMessage(item);
    EXPECT_FALSE(Registry::GetValue(HKEY_USERS, key, L"smart_camera_switch", value, KEY_ALL_ACCESS));
    EXPECT_TRUE(host.Notices().empty());
}

TEST_F(PluginObjectTest, SettingsChangedThroughTheRouterRereadsTheSettings) {
    SmartCameraPlugin plugin;
    // This client has a module code of its own; the router delivers by targetModule. The plug-in
    // receives messages from its construction on, so no Start is needed.
    IPCMessageClient ui(0x123456, false, false, L"\\\\.\\Pipe\\iTravioAssistant");
    TagIPCMessageItem item;
    item.targetModule = PLUGIN_MODULE_CODE;
    item.msgId = MSG_SETTINGS_CHANGED;
    item.data = "1";
    ASSERT_TRUE(ui.PostIPCMessage(item));

    // Missing values get their defaults stored, and the host hears of it.
    ASSERT_TRUE(host.Log().WaitFor(1));
    const auto notices = host.Notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].msgId, MSG_SETTINGS_CHANGED);
    int value = 0;
    // The read relies on the defaults being stored before the notice goes out. The key has no SID
    // in front because Start has not run.
    EXPECT_TRUE(Registry::GetValue(HKEY_USERS, SETTINGS_KEY, L"smart_camera_switch", value, KEY_ALL_ACCESS));
    EXPECT_EQ(value, 1);
}

// The test has no expectations: it passes if no round crashes or hangs. The sender lives outside
// the loop, so messages may still be on their way while an object is destroyed.
TEST_F(PluginObjectTest, DestructionWaitsForARunningSettingsRefresh) {
    IPCMessageClient ui(0x123456, false, false, L"\\\\.\\Pipe\\iTravioAssistant");
    TagIPCMessageItem item;
    item.targetModule = PLUGIN_MODULE_CODE;
    item.msgId = MSG_SETTINGS_CHANGED;
    item.data = "1";
    // Sanitizer builds catch any callback that reaches a destroyed object.
    for (int round = 0; round < 10; ++round) {
        auto plugin = std::make_unique<SmartCameraPlugin>();
        for (int i = 0; i < 5; ++i) ui.PostIPCMessage(item);
        // The pause grows from 0 to 9 ms, so destruction meets the five posted messages at
        // different stages of delivery and handling.
        std::this_thread::sleep_for(std::chrono::milliseconds(round));
        plugin.reset();
    }
}

TEST_F(PluginObjectTest, StartReadsTheConsoleUserAndItsSettings) {
    DeviceListener device(env.Path("run"));
    SmartCameraPlugin plugin;
    ASSERT_TRUE(plugin.Start());
    const std::wstring sid = plugin.userSid.Get();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(sid.rfind(L"S-1-", 0), 0u);
    EXPECT_EQ(plugin.switchOffImgPath, compat::ToWide(env.Home()) + L"/res/drawable/SmartCamera/switch.png");
    int value = 0;
    // Start has read the user, so the key now begins with the SID. No message was sent: Start
    // stores the missing defaults itself.
    EXPECT_TRUE(Registry::GetValue(HKEY_USERS, sid + SETTINGS_KEY, L"smart_camera_switch", value, KEY_ALL_ACCESS));
    EXPECT_TRUE(plugin.Stop());
}

}  // namespace
