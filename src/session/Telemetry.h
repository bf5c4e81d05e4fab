// Telemetry events the plug-in sends, through the host's report library.
#pragma once

#include <string>

inline constexpr const char* EVT_FRAME_TYPE_CHANGED = "631770005";
inline constexpr const char* EVT_CAMERA_USAGE = "631770006";

// One record with this id and text; nothing is sent for an empty text or a
// null id.
void SendTelemetryEvent(const char* eventId, const std::string& text);
