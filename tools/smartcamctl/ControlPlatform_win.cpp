/*
 * Answers the control tool's system questions on Windows, with winhost supplying the text
 * conversion and the console's stop event and std::filesystem the path checks. StopRequests holds
 * nothing itself: its constructor asks winhost for the event early, and WaitFor asks again and
 * waits on what it gets.
 */
#include "ControlPlatform.h"

#include <windows.h>

#include <filesystem>

#include "HostFiles.h"
#include "HostMessages.h"

namespace settingsctl::platform {

bool Utf8ToWide(const std::string& in, std::wstring& out) { return winhost::Utf8ToWide(in, out); }

bool WideToUtf8(const std::wstring& in, std::string& out) { return winhost::WideToUtf8(in, out); }

bool AbsolutePath(const std::string& typed, std::wstring& absolute, std::string& error) {
    std::wstring wide;
    // Converted first, because a path built from a narrow string would be read in the system's
    // code page rather than as UTF-8.
    if (!Utf8ToWide(typed, wide)) {
        error = "the path is not valid UTF-8";
        return false;
    }
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(std::filesystem::path(wide), ec).lexically_normal();
    if (ec) {
        error = "cannot make the path absolute (" + ec.message() + ")";
        return false;
    }
    absolute = full.wstring();
    return true;
}

std::string PathProblem(const std::wstring& path) {
    std::string shown;
    if (!WideToUtf8(path, shown)) shown = "the path";
    std::error_code ec;
    const auto status = std::filesystem::status(std::filesystem::path(path), ec);
    if (!std::filesystem::exists(status)) return shown + " does not exist";
    if (!std::filesystem::is_regular_file(status)) return shown + " is not a regular file";
    return {};
}

// A pipe with no free instance still exists: only "not found" says nobody
// listens.
bool HostPipeMayExist() {
    // A timeout of 0 means the pipe's own default wait, not an immediate return; without a pipe
    // the call fails at once.
    return WaitNamedPipeW(HOST_PIPE_NAME, 0) != 0 || GetLastError() != ERROR_FILE_NOT_FOUND;
}

std::string StoreLocation() { return "the registry (HKEY_USERS)"; }

bool RunFolderUsable(std::string&) { return true; }

// The console's stop event lives as long as the process; the tool asks for
// it once, in main, before its other threads start.
StopRequests::StopRequests() { (void)winhost::ConsoleStopEvent(); }

StopRequests::~StopRequests() = default;

bool StopRequests::WaitFor(std::chrono::nanoseconds timeout) {
    HANDLE stopEvent = winhost::ConsoleStopEvent();
    if (stopEvent == nullptr) return false;
    // Rounded up: 0.3 ms becomes 1, where rounding down would give 0 and turn the wait into a
    // poll.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    return WaitForSingleObject(stopEvent, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

}  // namespace settingsctl::platform
