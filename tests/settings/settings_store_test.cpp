// Reading the console user's settings from the registry store.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <variant>

#include "KxFileUtil.h"
#include "linux_text.h"
#include "plugin/SmartCameraPlugin.h"
#include "support/HostRouter.h"
#include "support/TempEnv.h"

namespace {

using Value = std::variant<int, std::wstring>;
using Values = std::map<std::wstring, Value>;

// The same SID goes to the plugin in SetUp, so that LoadSettings and the helpers below meet at one
// registry key. If the two differed, the tests would store values the plugin does not look up.
const std::wstring SID = L"S-1-22-1-4242";
const std::wstring KEY = SID + SETTINGS_KEY;

// The type held by each variant picks the SetValue overload, so a test can store text under a name
// that normally holds a number. Names absent from the map are left as they are, which lets a later
// call change one setting and keep the rest.
void Store(const Values& values) {
    for (const auto& [name, value] : values) {
        if (std::holds_alternative<int>(value))
            Registry::SetValue(HKEY_USERS, KEY, name, std::get<int>(value), KEY_ALL_ACCESS);
        else
            Registry::SetValue(HKEY_USERS, KEY, name, std::get<std::wstring>(value), KEY_ALL_ACCESS);
    }
}

// A failed read becomes nullopt, so a missing value is not mistaken for a stored 0.
std::optional<int> ReadInt(const std::wstring& name) {
    int value = 0;
    if (!Registry::GetValue(HKEY_USERS, KEY, name, value, KEY_ALL_ACCESS)) return std::nullopt;
    return value;
}

// As with ReadInt, nullopt keeps an absent path apart from one stored as an empty string.
std::optional<std::wstring> ReadText(const std::wstring& name) {
    std::wstring value;
    if (!Registry::GetValue(HKEY_USERS, KEY, name, value, KEY_ALL_ACCESS)) return std::nullopt;
    return value;
}

class SettingsStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here makes GoogleTest skip the test body, so no test counts notices on a
        // host that did not start.
        ASSERT_TRUE(host.Started());
        plugin.userSid.Set(SID);
    }
    std::size_t Notices() { return host.Notices().size(); }

    // Members are built in this order and destroyed in reverse, so the environment is in place
    // before the host and the plugin exist and outlasts both.
    TempEnv env;
    HostRouter host;
    SmartCameraPlugin plugin;
};

// The four numeric settings, without an image path. With these stored, a load finds no default to
// fill in and posts no notice, so a test that overrides one entry sees the effect of that entry
// alone.
const Values ALL_PRESENT = {
    {L"smart_camera_switch", 1},       {L"smart_camera_background_replacement", 0},
    {L"smart_camera_person_track", 0}, {L"smart_camera_eye_correction", 0},
};

TEST_F(SettingsStoreTest, EmptyKeyStoresEveryDefaultAndPostsOnce) {
    // Starts from the opposite of the default, so the final check shows that the load itself
    // turned the switch on.
    plugin.settings.switchOn = false;
    plugin.LoadSettings();
    EXPECT_EQ(ReadInt(L"smart_camera_switch"), 1);
    EXPECT_EQ(ReadInt(L"smart_camera_background_replacement"), 0);
    EXPECT_EQ(ReadInt(L"smart_camera_person_track"), 0);
    EXPECT_EQ(ReadInt(L"smart_camera_eye_correction"), 0);
    EXPECT_EQ(ReadText(L"smart_camera_background_image_path"), std::nullopt);
    // Four defaults are written but one notice is posted. The check is fatal because the next line
    // indexes the first notice.
    ASSERT_EQ(Notices(), 1u);
    EXPECT_EQ(host.Notices()[0].msgId, MSG_SETTINGS_CHANGED);
    EXPECT_TRUE(plugin.settings.switchOn);
    EXPECT_FALSE(plugin.settings.effectEnabled);
}

TEST_F(SettingsStoreTest, AllValuesPresentStoresNothing) {
    Store(ALL_PRESENT);
    plugin.LoadSettings();
    EXPECT_EQ(Notices(), 0u);
}

// The values are overrides laid on ALL_PRESENT; the remaining fields are the settings expected
// after the load.
struct ReadCase {
    const char* name;
    Values values;
    bool switchOn, personTrack, eyeCorrection, effectEnabled;
    int mode;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class SettingsReadTest : public SettingsStoreTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(SettingsReadTest, MapsRegistryValuesToTheRecord) {
    const ReadCase& c = GetParam();
    Values values = ALL_PRESENT;
    // Indexing replaces the baseline entry; insert would keep the old value and the override would
    // be lost.
    for (const auto& [name, value] : c.values) values[name] = value;
    Store(values);
    // A marker path: modes 4 and 7 name no picture, so the load must leave it untouched.
    plugin.backImgPath.Set(L"/kept");
    plugin.LoadSettings();
    EXPECT_EQ(plugin.settings.switchOn, c.switchOn);
    EXPECT_EQ(plugin.settings.personTrack, c.personTrack);
    EXPECT_EQ(plugin.settings.eyeCorrection, c.eyeCorrection);
    EXPECT_EQ(plugin.settings.effectEnabled, c.effectEnabled);
    EXPECT_EQ(plugin.settings.backgroundMode, c.mode);
    if (c.mode == 4 || c.mode == 7) {
        EXPECT_EQ(plugin.backImgPath.Get(), L"/kept");
    }
    EXPECT_EQ(Notices(), 0u);
}

// The switch counts 2 as on, while person tracking counts 2 as off. The switch alone leaves
// effectEnabled false; eye correction at 1 or a background mode of 4 or 7 sets it. Case names
// become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Values, SettingsReadTest,
    ::testing::Values(ReadCase{"SwitchTwoIsOn", {{L"smart_camera_switch", 2}}, true, false, false, false, 0},
                      ReadCase{"SwitchZeroIsOff", {{L"smart_camera_switch", 0}}, false, false, false, false, 0},
                      ReadCase{"TrackTwoIsOff", {{L"smart_camera_person_track", 2}}, true, false, false, false, 0},
                      ReadCase{"EyeOneIsOn", {{L"smart_camera_eye_correction", 1}}, true, false, true, true, 0},
                      ReadCase{"NoPictureModeIsAnEffect",
                               {{L"smart_camera_background_replacement", 4}},
                               true, false, false, true, 4},
                      ReadCase{"UnknownModeIsAnEffect",
                               {{L"smart_camera_background_replacement", 7}},
                               true, false, false, true, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsStoreTest, ValueOfTheWrongKindIsAMissingValue) {
    Values values = ALL_PRESENT;
    // Parsed as numbers, these texts would give switch off and mode 2. Getting on and 0 instead
    // shows that the defaults replaced them, with one notice for both.
    values[L"smart_camera_switch"] = std::wstring(L"0");
    values[L"smart_camera_background_replacement"] = std::wstring(L"2");
    Store(values);
    plugin.LoadSettings();
    EXPECT_TRUE(plugin.settings.switchOn);
    EXPECT_EQ(plugin.settings.backgroundMode, 0);
    EXPECT_EQ(ReadInt(L"smart_camera_switch"), 1);
    EXPECT_EQ(ReadInt(L"smart_camera_background_replacement"), 0);
    EXPECT_EQ(Notices(), 1u);
}

TEST_F(SettingsStoreTest, UserFileModeWithoutPathTurnsTheBackgroundOff) {
    Values values = ALL_PRESENT;
    // Mode 5 takes its picture from the stored path, which is missing here. The load falls back to
    // mode 0 and writes that back, but leaves the current path and the change flag alone.
    values[L"smart_camera_background_replacement"] = 5;
    Store(values);
    plugin.backImgPath.Set(L"/before");
    plugin.LoadSettings();
    EXPECT_EQ(plugin.settings.backgroundMode, 0);
    EXPECT_EQ(ReadInt(L"smart_camera_background_replacement"), 0);
    EXPECT_EQ(ReadText(L"smart_camera_background_image_path"), std::nullopt);
    EXPECT_EQ(plugin.backImgPath.Get(), L"/before");
    EXPECT_EQ(plugin.backgroundChanged, 0u);
    EXPECT_EQ(Notices(), 1u);
}

TEST_F(SettingsStoreTest, RequestedFileChangesOnlyWhenItDiffers) {
    Values values = ALL_PRESENT;
    values[L"smart_camera_background_replacement"] = 5;
    values[L"smart_camera_background_image_path"] = std::wstring(L"/pictures/beach.jpg");
    Store(values);
    plugin.LoadSettings();
    EXPECT_EQ(plugin.backImgPath.Get(), L"/pictures/beach.jpg");
    EXPECT_EQ(plugin.backgroundChanged, 1u);

    // Cleared by hand so that the second load, which finds the same path, can show that it does
    // not raise the flag again.
    plugin.backgroundChanged = 0;
    plugin.LoadSettings();
    EXPECT_EQ(plugin.backgroundChanged, 0u);

    // A preset resolves against the installation folder.
    Store({{L"smart_camera_background_replacement", 2}});
    // The flag is still 0 from the check above, so the 1 expected below comes from this load. Mode
    // 2 selects yuzhi2.jpg although beach.jpg is still stored as the path.
    plugin.LoadSettings();
    EXPECT_EQ(plugin.backImgPath.Get(), compat::ToWide(env.Home()) + L"/res/drawable/SmartCamera/yuzhi2.jpg");
    EXPECT_EQ(plugin.backgroundChanged, 1u);

    // An empty path is a change too; the background stage then finds no file.
    Store({{L"smart_camera_background_replacement", 5}, {L"smart_camera_background_image_path", std::wstring()}});
    plugin.backgroundChanged = 0;
    plugin.LoadSettings();
    // A path stored as empty is present, so mode 5 is kept and no default is written, unlike the
    // missing path in the previous test.
    EXPECT_EQ(plugin.backImgPath.Get(), L"");
    EXPECT_EQ(plugin.backgroundChanged, 1u);
    EXPECT_EQ(Notices(), 0u);
}

}  // namespace
