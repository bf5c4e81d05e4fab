// The host's IPC vocabulary for the smart camera: the pipe, the module codes
// and the message ids the plug-in listens for and posts.
#pragma once

#include <cstdint>

inline constexpr const wchar_t* HOST_PIPE_NAME = L"\\\\.\\Pipe\\iTravioAssistant";
inline constexpr std::int32_t PLUGIN_MODULE_CODE = 0xCD0000;
inline constexpr std::int32_t HOST_MODULE_CODE = 0xCE0000;

inline constexpr std::int32_t MSG_SETTINGS_CHANGED = 0x4B273B;
inline constexpr std::int32_t MSG_BACKGROUND_LOAD_FAILED = 0x4B273C;
inline constexpr std::int32_t MSG_BACKGROUND_MISSING = 0x4B273D;
inline constexpr std::int32_t MSG_DRIVER_UNAVAILABLE = 0x4B273E;

// The name printed beside a notice; "UNKNOWN" for any other id.
inline const char* NoticeName(std::int32_t msgId) {
    switch (msgId) {
        case MSG_SETTINGS_CHANGED: return "MSG_SETTINGS_CHANGED";
        case MSG_BACKGROUND_LOAD_FAILED: return "MSG_BACKGROUND_LOAD_FAILED";
        case MSG_BACKGROUND_MISSING: return "MSG_BACKGROUND_MISSING";
        case MSG_DRIVER_UNAVAILABLE: return "MSG_DRIVER_UNAVAILABLE";
        default: return "UNKNOWN";
    }
}
