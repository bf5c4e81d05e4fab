// Telemetry event ids the plug-in sends.
#pragma once

inline constexpr const char* EVT_FRAME_TYPE_CHANGED = "631770005";
inline constexpr const char* EVT_CAMERA_USAGE = "631770006";
