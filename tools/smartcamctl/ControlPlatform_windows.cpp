/*
 * Answers the control tool's system questions on Windows with direct system calls, and turns
 * console events into a stop event. The constructor creates the event and registers
 * OnConsoleControl, which sets it, WaitFor waits on it, and the destructor undoes both. The event
 * is a file-wide variable because the system's callback carries no user pointer, so there may be
 * only one StopRequests object at a time.
 */
#include "ControlPlatform.h"

#include <windows.h>

#include <filesystem>

#include "HostMessages.h"

namespace settingsctl::platform {

namespace {

// Set by Ctrl+C, Ctrl+Break or the console closing.
HANDLE stopEvent = nullptr;

// Windows calls this on a thread of its own. TRUE marks the event as handled, which keeps the
// default handler from ending the process on Ctrl+C.
BOOL WINAPI OnConsoleControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            SetEvent(stopEvent);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

bool Utf8ToWide(const std::string& in, std::wstring& out) {
    out.clear();
    // The conversion call returns 0 for a length of 0, which the check below would take for bad
    // text.
    if (in.empty()) return true;
    // The first call only measures. The length is passed explicitly, so n counts no terminator: a
    // single letter of two UTF-8 bytes gives n = 1.
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), out.data(), n) == n;
}

bool WideToUtf8(const std::wstring& in, std::string& out) {
    out.clear();
    if (in.empty()) return true;
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0,
                                      nullptr, nullptr);
    if (n <= 0) return false;
    out.resize(static_cast<std::size_t>(n));
    return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), out.data(), n,
                               nullptr, nullptr) == n;
}

bool AbsolutePath(const std::string& typed, std::wstring& absolute, std::string& error) {
    std::wstring wide;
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
    return WaitNamedPipeW(HOST_PIPE_NAME, 0) != 0 || GetLastError() != ERROR_FILE_NOT_FOUND;
}

std::string StoreLocation() { return "the registry (HKEY_USERS)"; }

bool RunFolderUsable(std::string&) { return true; }

StopRequests::StopRequests() {
    // Manual reset, so a stop once requested stays requested for each later WaitFor. Created
    // before the handler is registered, since the handler may run at any moment after that.
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopRequests::~StopRequests() {
    // Unregistered first, so that no new console event reaches a handle that is closed.
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    if (stopEvent != nullptr) CloseHandle(stopEvent);
    stopEvent = nullptr;
}

bool StopRequests::WaitFor(std::chrono::nanoseconds timeout) {
    if (stopEvent == nullptr) return false;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
    return WaitForSingleObject(stopEvent, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

}  // namespace settingsctl::platform
