// The user's settings as the plug-in holds them. Every field is rewritten by
// the settings refresh on the IPC callback thread while the process thread
// reads it, so each is an atomic of its own width; readers may see fields of
// two successive refreshes in one frame, which the design accepts.
#pragma once

#include <atomic>
#include <cstdint>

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
