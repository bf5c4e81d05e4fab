// Copies the console user's settings from the registry into the settings
// record, storing a default for every value that is missing.
#include "settings/SettingsStore.h"

#include "HostMessages.h"
#include "KxFileUtil.h"

namespace {

// Null means the mode has no preset picture, which the caller uses to go on to the user's own
// file.
const wchar_t* PresetPicture(int mode) {
    switch (mode) {
        case BACKGROUND_PRESET_1: return L"res\\drawable\\SmartCamera\\yuzhi1.jpg";
        case BACKGROUND_PRESET_2: return L"res\\drawable\\SmartCamera\\yuzhi2.jpg";
        case BACKGROUND_PRESET_3: return L"res\\drawable\\SmartCamera\\yuzhi3.jpg";
        default: return nullptr;
    }
}

bool AnySwitchOn(const SmartCameraSettings& settings) {
    for (const EffectSwitch& effect : EFFECT_SWITCHES)
        if ((settings.*effect.field).load()) return true;
    return false;
}

}  // namespace

// Writes the two values LoadSettingsFromRegistry reads, under the same subkey, so the next load
// finds this choice. An empty path is stored as an empty string, not removed.
void StoreBackgroundChoice(const std::wstring& userSid, std::int32_t mode, const std::wstring& path) {
    const std::wstring subKey = userSid + SETTINGS_KEY;
    Registry::SetValue(HKEY_USERS, subKey, VALUE_BACKGROUND, static_cast<int>(mode), KEY_ALL_ACCESS);
    Registry::SetValue(HKEY_USERS, subKey, VALUE_BACKGROUND_PATH, path, KEY_ALL_ACCESS);
}

bool LoadSettingsFromRegistry(const SharedWString& userSid, SmartCameraSettings& settings,
                              SharedWString& backImgPath, std::atomic<std::uint32_t>& backgroundChanged,
                              const NoticeSink& notices) {
    const std::wstring subKey = userSid.Get() + SETTINGS_KEY;
    auto readInt = [&](const wchar_t* name, int& value) {
        return Registry::GetValue(HKEY_USERS, subKey, name, value, KEY_ALL_ACCESS);
    };
    auto storeInt = [&](const wchar_t* name, int value) {
        Registry::SetValue(HKEY_USERS, subKey, name, value, KEY_ALL_ACCESS);
    };

    int value = 0;
    bool defaultStored = false;

    if (readInt(VALUE_SWITCH, value)) {
        settings.switchOn = (value != 0);
    } else {
        settings.switchOn = true;
        storeInt(VALUE_SWITCH, 1);
        defaultStored = true;
    }

    if (!readInt(VALUE_BACKGROUND, value)) {
        settings.backgroundMode = BACKGROUND_OFF;
        storeInt(VALUE_BACKGROUND, BACKGROUND_OFF);
        defaultStored = true;
    } else {
        settings.backgroundMode = value;
        std::wstring path;
        bool havePath = false;
        if (const wchar_t* preset = PresetPicture(value)) {
            FileInfo::GetSelfFullFilePath(path, preset);
            havePath = true;
        } else if (value == BACKGROUND_USER_FILE) {
            havePath = Registry::GetValue(HKEY_USERS, subKey, VALUE_BACKGROUND_PATH, path, KEY_ALL_ACCESS);
            if (!havePath) {
                // Mode 5 without a file names nothing to show: turn the background off.
                settings.backgroundMode = BACKGROUND_OFF;
                storeInt(VALUE_BACKGROUND, BACKGROUND_OFF);
                defaultStored = true;
            }
        }
        if (havePath && backImgPath.SetIfDifferent(path)) backgroundChanged = 1;
    }

    for (const EffectSwitch& effect : EFFECT_SWITCHES) {
        std::atomic<bool>& field = settings.*effect.field;
        if (readInt(effect.valueName, value)) {
            field = (value == 1);
        } else {
            field = false;
            storeInt(effect.valueName, EFFECT_SWITCH_DEFAULT);
            defaultStored = true;
        }
    }

    settings.effectEnabled = settings.backgroundMode != BACKGROUND_OFF || AnySwitchOn(settings);

    if (defaultStored) notices.Post(MSG_SETTINGS_CHANGED);
    return true;
}
