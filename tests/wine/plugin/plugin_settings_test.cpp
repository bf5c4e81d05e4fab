// The plug-in object of the Windows build over the real registry, the real
// console session calls and the host's named pipe: defaults stored under the
// console user's key, and a settings-changed message that makes the plug-in
// read them again.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "HostMessages.h"
#include "IPCMessage.h"
#include "plugin/SmartCameraPlugin.h"
#include "session/ConsoleSession.h"
#include "settings/SmartCameraSettings.h"
#include "wine/support/WinTestSupport.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int32_t kTool = 0x123;

// The host's side: a router on the host's pipe that records the notices.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        router.RegisterLocal(HOST_MODULE_CODE, [this](TagIPCMessageItem& item) {
            std::lock_guard<std::mutex> lock(noticesMutex);
            notices.push_back(item.msgId);
        });
        ASSERT_TRUE(router.Start());
        sid = GetConsoleUserSid();
        ASSERT_FALSE(sid.empty());
        key = sid + SETTINGS_KEY;
        RegDeleteTreeW(HKEY_USERS, key.c_str());
    }
    void TearDown() override { RegDeleteTreeW(HKEY_USERS, key.c_str()); }

    std::vector<std::int32_t> TakeNotices() {
        router.Drain();
        std::lock_guard<std::mutex> lock(noticesMutex);
        return std::move(notices);
    }
    // A value as the registry itself holds it; nullopt-like -1 with type 0 when missing.
    std::pair<DWORD, DWORD> Stored(const wchar_t* name) const {
        DWORD type = 0, data = 0, size = sizeof data;
        if (RegGetValueW(HKEY_USERS, key.c_str(), name, RRF_RT_ANY, &type, &data, &size) != ERROR_SUCCESS)
            return {0, 0xFFFFFFFF};
        return {type, data};
    }
    void Store(const wchar_t* name, DWORD value) const {
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_USERS, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS);
        RegCloseKey(k);
    }
    // What a settings tool sends after writing the registry.
    void SendSettingsChanged(const char* data) const {
        IPCMessageClient tool(kTool, false, false, HOST_PIPE_NAME);
        ASSERT_TRUE(tool.IsConnected());
        TagIPCMessageItem item;
        item.targetModule = PLUGIN_MODULE_CODE;
        item.msgId = MSG_SETTINGS_CHANGED;
        item.msgParam = 0;
        item.data = data;
        ASSERT_TRUE(tool.PostIPCMessage(item));
    }

    IPCMessageRouter router{HOST_PIPE_NAME};
    std::mutex noticesMutex;
    std::vector<std::int32_t> notices;
    std::wstring sid;
    std::wstring key;
};

TEST_F(SettingsTest, TheConsoleUserIsTheUserOfTheInteractiveSession) {
    // Under Wine the only session is the user running it.
    EXPECT_EQ(sid, wintest::ProcessUserSid());
    EXPECT_EQ(sid.rfind(L"S-1-5-21-", 0), 0u) << wintest::Narrow(sid);
}

TEST_F(SettingsTest, DefaultsAreStoredAsDwordsUnderTheConsoleUsersKey) {
    SmartCameraPlugin plugin;
    ASSERT_TRUE(wintest::WaitFor([&] { return plugin.ipcClient.IsConnected(); }, 5s));
    plugin.userSid.Set(sid);
    ASSERT_TRUE(plugin.LoadSettings());

    const std::pair<const wchar_t*, DWORD> defaults[] = {
        {L"smart_camera_switch", 1},
        {L"smart_camera_background_replacement", 0},
        {L"smart_camera_person_track", 0},
        {L"smart_camera_eye_correction", 0},
    };
    for (const auto& [name, value] : defaults) {
        SCOPED_TRACE(wintest::Narrow(name));
        EXPECT_EQ(Stored(name), std::make_pair(static_cast<DWORD>(REG_DWORD), value));
    }
    EXPECT_TRUE(plugin.settings.switchOn);
    EXPECT_FALSE(plugin.settings.effectEnabled);
    EXPECT_EQ(TakeNotices(), std::vector<std::int32_t>{MSG_SETTINGS_CHANGED});

    // With every value present nothing is stored and nothing announced.
    ASSERT_TRUE(plugin.LoadSettings());
    EXPECT_TRUE(TakeNotices().empty());
}

TEST_F(SettingsTest, SettingsChangedOverThePipeMakesThePluginReadThemAgain) {
    SmartCameraPlugin plugin;
    ASSERT_TRUE(wintest::WaitFor([&] { return plugin.ipcClient.IsConnected(); }, 5s));
    plugin.userSid.Set(sid);
    ASSERT_TRUE(plugin.LoadSettings());
    TakeNotices();
    ASSERT_TRUE(plugin.settings.switchOn);
    ASSERT_FALSE(plugin.settings.personTrack);

    // A settings tool writes the registry, then tells the plug-in.
    Store(L"smart_camera_switch", 0);
    Store(L"smart_camera_person_track", 1);
    // Without data the message is not a request to read.
    SendSettingsChanged(nullptr);
    router.Drain();
    Sleep(300);
    EXPECT_TRUE(plugin.settings.switchOn);

    SendSettingsChanged("1");
    // effectEnabled is the refresh's last step.
    ASSERT_TRUE(wintest::WaitFor([&] { return plugin.settings.effectEnabled.load(); }, 5s));
    EXPECT_FALSE(plugin.settings.switchOn);
    EXPECT_TRUE(plugin.settings.personTrack);

    // A value removed meanwhile is stored again with its default, and announced.
    ASSERT_EQ(RegDeleteKeyValueW(HKEY_USERS, key.c_str(), L"smart_camera_eye_correction"), ERROR_SUCCESS);
    SendSettingsChanged("1");
    ASSERT_TRUE(wintest::WaitFor([&] { return Stored(L"smart_camera_eye_correction").first == REG_DWORD; }, 5s));
    ASSERT_TRUE(wintest::WaitFor(
        [&] {
            std::lock_guard<std::mutex> lock(noticesMutex);
            return !notices.empty();
        },
        5s));
    EXPECT_EQ(TakeNotices(), std::vector<std::int32_t>{MSG_SETTINGS_CHANGED});
}

TEST_F(SettingsTest, UserFileModeWithoutAPathTurnsTheBackgroundOff) {
    SmartCameraPlugin plugin;
    plugin.userSid.Set(sid);
    Store(L"smart_camera_switch", 1);
    Store(L"smart_camera_person_track", 0);
    Store(L"smart_camera_eye_correction", 0);
    Store(L"smart_camera_background_replacement", BACKGROUND_USER_FILE);
    ASSERT_TRUE(plugin.LoadSettings());
    EXPECT_EQ(plugin.settings.backgroundMode, BACKGROUND_OFF);
    EXPECT_EQ(Stored(L"smart_camera_background_replacement"),
              std::make_pair(static_cast<DWORD>(REG_DWORD), static_cast<DWORD>(BACKGROUND_OFF)));
}

}  // namespace
