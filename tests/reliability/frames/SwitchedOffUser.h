// The console user both frame-path suites run as: one active console
// session, the right to read its token, and settings with the camera
// switched off and no effect, so the stream is needed and nothing else runs.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "KxFileUtil.h"
#include "settings/SmartCameraSettings.h"
#include "test_hooks.h"
#include "win32compat.h"

namespace frames {

inline void UseSwitchedOffConsoleUser() {
    compat::SetSessionSourceForTesting(
        [] { return std::vector<compat::SessionRecord>{{1, L"Console", WTSActive, true, 1, true}}; });
    compat::SetTokenPrivilegeForTesting(1);
    const std::wstring key = std::wstring(L"S-1-22-1-1") + SETTINGS_KEY;
    for (auto [name, value] : {std::pair{L"smart_camera_switch", 0}, {L"smart_camera_background_replacement", 0},
                               {L"smart_camera_person_track", 0}, {L"smart_camera_eye_correction", 0}})
        Registry::SetValue(HKEY_USERS, key, name, value, KEY_ALL_ACCESS);
}

inline void ForgetConsoleUser() {
    compat::SetSessionSourceForTesting({});
    compat::SetTokenPrivilegeForTesting(-1);
}

}  // namespace frames
