#include "HostFiles.h"

#include <windows.h>

#include <climits>
#include <cstdio>
#include <vector>

namespace winhost {

namespace {

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

std::wstring StripTrailingSeparators(std::wstring path) {
    // "C:\" keeps its separator: without it the name is a drive-relative path.
    while (path.size() > 1 && IsSeparator(path.back()) && !(path.size() == 3 && path[1] == L':')) path.pop_back();
    return path;
}

bool NarrowFromWide(UINT codePage, DWORD flags, const std::wstring& in, std::string& out) {
    out.clear();
    if (in.empty()) return true;
    if (in.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const int inChars = static_cast<int>(in.size());
    BOOL usedDefault = FALSE;
    // The default-character report exists for code pages other than UTF-8.
    BOOL* usedDefaultOut = codePage == CP_UTF8 ? nullptr : &usedDefault;
    const int bytes = WideCharToMultiByte(codePage, flags, in.data(), inChars, nullptr, 0, nullptr, usedDefaultOut);
    if (bytes <= 0 || usedDefault) return false;
    std::string text(static_cast<std::size_t>(bytes), '\0');
    if (WideCharToMultiByte(codePage, flags, in.data(), inChars, text.data(), bytes, nullptr, usedDefaultOut) !=
            bytes ||
        usedDefault)
        return false;
    out = std::move(text);
    return true;
}

bool WideFromNarrow(UINT codePage, const std::string& in, std::wstring& out) {
    out.clear();
    if (in.empty()) return true;
    if (in.size() > static_cast<std::size_t>(INT_MAX)) return false;
    const int inBytes = static_cast<int>(in.size());
    const int chars = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), inBytes, nullptr, 0);
    if (chars <= 0) return false;
    std::wstring text(static_cast<std::size_t>(chars), L'\0');
    if (MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, in.data(), inBytes, text.data(), chars) != chars)
        return false;
    out = std::move(text);
    return true;
}

}  // namespace

bool WideToUtf8(const std::wstring& in, std::string& out) {
    return NarrowFromWide(CP_UTF8, WC_ERR_INVALID_CHARS, in, out);
}

bool Utf8ToWide(const std::string& in, std::wstring& out) { return WideFromNarrow(CP_UTF8, in, out); }

bool WideToAnsi(const std::wstring& in, std::string& out) {
    return NarrowFromWide(CP_ACP, WC_NO_BEST_FIT_CHARS, in, out);
}

bool AnsiToWide(const std::string& in, std::wstring& out) { return WideFromNarrow(CP_ACP, in, out); }

namespace {

HANDLE consoleStop = nullptr;

BOOL WINAPI OnConsoleControl(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            SetEvent(consoleStop);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void* ConsoleStopEvent() {
    // The programs call this from their main thread before any other
    // thread of theirs exists, so the first call needs no lock.
    if (consoleStop != nullptr) return consoleStop;
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) return nullptr;
    consoleStop = event;
    if (!SetConsoleCtrlHandler(OnConsoleControl, TRUE)) {
        consoleStop = nullptr;
        CloseHandle(event);
        return nullptr;
    }
    return consoleStop;
}

std::string WideToUtf8Lossy(const std::wstring& in) {
    std::string out;
    if (WideToUtf8(in, out)) return out;
    // Only unpaired surrogates have no UTF-8 form: replace them one by one.
    std::wstring clean;
    clean.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const wchar_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
            clean.push_back(c);
            clean.push_back(in[++i]);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            clean.push_back(L'\xFFFD');
        } else {
            clean.push_back(c);
        }
    }
    return WideToUtf8(clean, out) ? out : std::string();
}

std::wstring Env(const wchar_t* name) {
    std::vector<wchar_t> buf(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::wstring();
        if (n < buf.size()) return std::wstring(buf.data(), n);
        buf.resize(n);  // n counts the terminator when the buffer was too small
    }
}

std::wstring ExecutablePath() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::wstring();
        if (n < buf.size()) return std::wstring(buf.data(), n);
        if (buf.size() >= 32768) return std::wstring();
        buf.resize(buf.size() * 2);
    }
}

std::wstring HomeFolder() {
    const std::wstring env = Env(L"SMARTCAM_HOME");
    if (!env.empty()) return StripTrailingSeparators(env);
    const std::wstring exe = ExecutablePath();
    const std::size_t slash = exe.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : exe.substr(0, slash);
}

std::wstring StateFolder() {
    const std::wstring env = Env(L"SMARTCAM_STATE_DIR");
    if (!env.empty()) return StripTrailingSeparators(env);
    const std::wstring local = Env(L"LOCALAPPDATA");
    if (local.empty()) return std::wstring();
    return StripTrailingSeparators(local) + L"\\smartcam";
}

bool MakeFolders(const std::wstring& path) {
    if (path.empty()) return false;
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::size_t slash = path.find_last_of(L"\\/");
    if (slash != std::wstring::npos && slash > 0) {
        const std::wstring parent = path.substr(0, slash);
        // A drive ("C:") or the root of a share exists or not; it is never made.
        if (!(parent.size() == 2 && parent[1] == L':')) MakeFolders(parent);
    }
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    return GetLastError() == ERROR_ALREADY_EXISTS &&
           (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

std::wstring StateFilePath(const wchar_t* envVariable, const wchar_t* defaultName) {
    const std::wstring env = Env(envVariable);
    if (!env.empty()) return env;
    const std::wstring state = StateFolder();
    if (state.empty()) return std::wstring();
    MakeFolders(state);
    return state + L"\\" + defaultName;
}

std::string LocalTimestamp() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u.%03u", t.wYear, t.wMonth, t.wDay, t.wHour,
                  t.wMinute, t.wSecond, t.wMilliseconds);
    return buf;
}

bool AppendToFile(const std::wstring& path, const std::string& data) {
    if (path.empty()) return false;
    if (data.size() > MAXDWORD) return false;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    // Appenders take turns through one exclusive lock on a byte far past any
    // real end of the file, then write at the end. An append-only handle
    // alone is not enough: Wine moves each write to the end on its own, and
    // two writers there can land at the same offset.
    OVERLAPPED region{};
    region.OffsetHigh = 0x7FFFFFFF;
    bool ok = LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region) != FALSE;
    if (ok) {
        DWORD written = 0;
        ok = SetFilePointerEx(file, LARGE_INTEGER{}, nullptr, FILE_END) &&
             (data.empty() || WriteFile(file, data.data(), static_cast<DWORD>(data.size()), &written, nullptr)) &&
             written == data.size();
        UnlockFileEx(file, 0, 1, 0, &region);
    }
    const BOOL closed = CloseHandle(file);
    return ok && closed;
}

}  // namespace winhost
