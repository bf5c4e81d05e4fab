// The host stand-ins' log and telemetry files: where each one lives, how a
// line is added to it and the time stamp it starts with. Linux-side helpers
// of the layer; plug-in code never calls these.
#pragma once

#include <string>

namespace compat {

// A state file: $envVariable when set and not empty, else <state>/defaultName
// (the state folder is created then). Read at every call: tests and tools
// repoint the files while a process runs.
std::string StateFilePath(const char* envVariable, const char* defaultName);
// Appends data with one O_APPEND write (a short write goes on with the
// rest), so lines of concurrent threads and processes never interleave.
// True when everything was written and the file closed cleanly.
bool AppendToFile(const std::string& path, const std::string& data);

// Local time "2026-12-23T12:00:00.123", as the host's log and telemetry write it.
std::string LocalTimestamp();

}  // namespace compat
