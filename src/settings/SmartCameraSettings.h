// The user's settings as the plug-in holds them. Every field is rewritten by
// the settings refresh on the IPC callback thread while the process thread
// reads it, so each is an atomic of its own width; readers may see fields of
// two successive refreshes in one frame, which the design accepts.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>

enum BackgroundMode : std::int32_t {
    BACKGROUND_OFF = 0,
    BACKGROUND_PRESET_1 = 1,
    BACKGROUND_PRESET_2 = 2,
    BACKGROUND_PRESET_3 = 3,
    BACKGROUND_NO_PICTURE = 4,
    BACKGROUND_USER_FILE = 5,
};

struct SmartCameraSettings {
    std::atomic<bool> effectEnabled{false};
    std::atomic<bool> switchOn{true};
    std::atomic<std::int32_t> backgroundMode{BACKGROUND_OFF};
    std::atomic<bool> personTrack{false};
    std::atomic<bool> eyeCorrection{false};
};

inline constexpr const wchar_t* SETTINGS_KEY = L"\\SOFTWARE\\Kestrix\\Pelmora\\SmartCamera";

// Registry values under SETTINGS_KEY that are not an effect switch.
inline constexpr const wchar_t* VALUE_SWITCH = L"smart_camera_switch";
inline constexpr const wchar_t* VALUE_BACKGROUND = L"smart_camera_background_replacement";
inline constexpr const wchar_t* VALUE_BACKGROUND_PATH = L"smart_camera_background_image_path";

// The effects turned on and off by a switch of their own, one row each, in
// the order the store reads them: the name the control tools use
// (smartcamctl, the preview page), the registry value, and the field of the
// record. A switch is on only for exactly 1; a missing one is stored as
// EFFECT_SWITCH_DEFAULT. The background is not a switch: its mode also
// names the picture.
struct EffectSwitch {
    const char* controlName;
    const wchar_t* valueName;
    std::atomic<bool> SmartCameraSettings::*field;
};
inline constexpr EffectSwitch EFFECT_SWITCHES[] = {
    {"track", L"smart_camera_person_track", &SmartCameraSettings::personTrack},
    {"eye", L"smart_camera_eye_correction", &SmartCameraSettings::eyeCorrection},
};
inline constexpr std::size_t EFFECT_SWITCH_COUNT = std::size(EFFECT_SWITCHES);
inline constexpr int EFFECT_SWITCH_DEFAULT = 0;
