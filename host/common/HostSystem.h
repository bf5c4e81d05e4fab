// What every host stand-in asks of its system, in the same words on Linux
// and Windows (HostSystem_posix.cpp, HostSystem_win.cpp): time stamps,
// the state files and the installation folder.
#pragma once

#include <string>

namespace hostsys {

// Local time with milliseconds: 2026-12-23T12:00:00.123
std::string LocalTimestamp();

// Appends data with one write at the end of the state file named by
// envVariable (when set and not empty) or <state>/defaultName, the
// appenders of all threads and processes taking turns. True when every byte
// was written. Names are ASCII.
bool AppendToStateFile(const char* envVariable, const char* defaultName, const std::string& data);

}  // namespace hostsys
