// What smartcamctl does differently on Linux and on Windows: text and path
// conversion, whether the host's pipe can be there, where the settings live,
// the run folder's check and the monitor's stop requests. One source file
// per system implements it; everything else is shared.
#pragma once

#include <chrono>
#include <string>

namespace settingsctl::platform {

// UTF-8 <-> UTF-16; false for text with no form in the other.
bool Utf8ToWide(const std::string& in, std::wstring& out);
bool WideToUtf8(const std::wstring& in, std::string& out);

// A path typed by the user (UTF-8), made absolute against the current
// folder and normalised. False with a one-line reason.
bool AbsolutePath(const std::string& typed, std::wstring& absolute, std::string& error);

// Empty when path names an existing regular file, else what is wrong.
std::string PathProblem(const std::wstring& path);

// False when nobody can be listening on the host's pipe, so waiting for
// the router's answer would not change anything.
bool HostPipeMayExist();

// Where the settings live; only for telling the user.
std::string StoreLocation();

// True when the folder the host's pipe lives in is this user's alone (on
// Windows the pipe carries its own access rules). False with the reason.
bool RunFolderUsable(std::string& problem);

// SIGINT and SIGTERM on Linux, Ctrl+C, Ctrl+Break and the console closing
// on Windows. Made before any other thread of the process exists.
class StopRequests {
public:
    StopRequests();
    ~StopRequests();
    StopRequests(const StopRequests&) = delete;
    StopRequests& operator=(const StopRequests&) = delete;
    // Waits up to timeout; true when a stop was requested.
    bool WaitFor(std::chrono::nanoseconds timeout);
};

}  // namespace settingsctl::platform
