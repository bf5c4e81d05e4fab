// Installation, socket and state folders, and the Win32 names that map onto
// sockets inside them.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cwctype>
#include <mutex>

#include "win32compat.h"

namespace compat {

namespace {

std::string EnvOr(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr) ? std::string(v) : std::string();
}

std::string StripTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::mutex exePathMutex;
std::wstring exePathOverride;

}  // namespace

void SetExecutablePathForTesting(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(exePathMutex);
    exePathOverride = path;
}

std::string ExecutablePath() {
    {
        std::lock_guard<std::mutex> lock(exePathMutex);
        if (!exePathOverride.empty()) return NativePath(exePathOverride);
    }
    std::string buf(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return std::string();
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

std::string ExecutableDir() {
    const std::string exe = ExecutablePath();
    const auto slash = exe.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

std::string HomeDir() {
    const std::string env = EnvOr("SMARTCAM_HOME");
    if (!env.empty()) return StripTrailingSlash(env);
    return ExecutableDir();
}

std::string RunDir() {
    std::string env = EnvOr("SMARTCAM_RUN_DIR");
    if (!env.empty()) return StripTrailingSlash(env);
    env = EnvOr("XDG_RUNTIME_DIR");
    if (!env.empty()) return StripTrailingSlash(env) + "/smartcam";
    return "/tmp/smartcam-" + std::to_string(::getuid());
}

std::string StateDir() {
    std::string env = EnvOr("SMARTCAM_STATE_DIR");
    if (!env.empty()) return StripTrailingSlash(env);
    env = EnvOr("XDG_STATE_HOME");
    if (!env.empty()) return StripTrailingSlash(env) + "/smartcam";
    std::string home = EnvOr("HOME");
    if (home.empty()) {
        struct passwd pw {};
        struct passwd* result = nullptr;
        char buf[4096];
        if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr)
            home = result->pw_dir;
    }
    return StripTrailingSlash(home) + "/.local/state/smartcam";
}

bool MakeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        if (!MakeDirs(path.substr(0, slash), 0755 | mode)) return false;
    }
    if (::mkdir(path.c_str(), mode) == 0) return true;
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string StateFilePath(const char* envVariable, const char* defaultName) {
    const std::string env = EnvOr(envVariable);
    if (!env.empty()) return env;
    const std::string state = StateDir();
    MakeDirs(state, 0755);
    return state + "/" + defaultName;
}

bool AppendToFile(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    return done == data.size() && closed;
}

std::string NativePath(const std::string& path) {
    std::string out = path;
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

std::string NativePath(const std::wstring& path) { return NativePath(ToUtf8(path)); }

namespace {

// "\\.\NAME" (either separator) -> NAME, with no further separator in it.
bool DeviceNamespaceName(const std::wstring& win32Name, std::wstring& rest) {
    if (win32Name.size() < 5) return false;
    auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (!sep(win32Name[0]) || !sep(win32Name[1]) || win32Name[2] != L'.' || !sep(win32Name[3])) return false;
    rest = win32Name.substr(4);
    return !rest.empty();
}

bool SafeName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    for (wchar_t c : name)
        if (c == L'\\' || c == L'/' || c == L'\0') return false;
    return true;
}

}  // namespace

std::string DeviceSocketPath(const std::wstring& win32Name) {
    std::wstring rest;
    if (!DeviceNamespaceName(win32Name, rest) || !SafeName(rest)) return std::string();
    const std::string name = ToUtf8(rest);
    if (name.empty()) return std::string();
    return RunDir() + "/devices/" + name + ".sock";
}

std::string PipeSocketPath(const std::wstring& win32Name) {
    std::wstring rest;
    if (!DeviceNamespaceName(win32Name, rest)) return std::string();
    if (rest.size() < 6) return std::string();
    std::wstring prefix = rest.substr(0, 5);
    for (auto& c : prefix) c = static_cast<wchar_t>(std::towlower(c));
    if (prefix != L"pipe\\" && prefix != L"pipe/") return std::string();
    const std::wstring name = rest.substr(5);
    if (!SafeName(name)) return std::string();
    const std::string narrow = ToUtf8(name);
    if (narrow.empty()) return std::string();
    return RunDir() + "/pipes/" + narrow + ".sock";
}

std::string LocalTimestamp() {
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    struct tm tm {};
    ::localtime_r(&tv.tv_sec, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

}  // namespace compat
