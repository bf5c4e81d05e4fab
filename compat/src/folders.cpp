// Installation, socket and state folders, and the Win32 names that map onto
// sockets inside them.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <mutex>
#include <utility>

#include "linux_paths.h"
#include "linux_text.h"
#include "local_sockets.h"
#include "state_files.h"
#include "test_hooks.h"
#include "unique_fd.h"
#include "win32compat.h"

namespace compat {

namespace {

// An unset variable and one set to nothing both come back as an empty string, so the folder
// functions below move on to their next choice in either case. The value is copied at once because
// a later change to the environment may invalidate the pointer.
std::string EnvOr(const char* name) {
    const char* v = std::getenv(name);
    return (v != nullptr) ? std::string(v) : std::string();
}

// The size test keeps the root folder whole: "/run/x//" becomes "/run/x", but "/" stays "/".
std::string StripTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Guards exePathOverride, which is written by SetExecutablePathForTesting and read by
// ExecutablePath.
std::mutex exePathMutex;
std::wstring exePathOverride;

}  // namespace

// An empty path removes the override, and ExecutablePath asks /proc again.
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
    // readlink writes no terminating NUL and cuts a longer target off silently. At most 4095 bytes
    // fit here, and the resize below trims the buffer to the bytes really written.
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return std::string();
    buf.resize(static_cast<std::size_t>(n));
    return buf;
}

// "/opt/app/cam" gives "/opt/app" and "/cam" gives "/". When the executable's path is unknown
// there is no slash to find and the result is empty.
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

// The first non-empty choice wins: the explicit folder as given, then a subfolder of the XDG
// runtime folder, then a per-user name such as "/tmp/smartcam-1000". This only builds the name,
// reading the environment anew on each call; creating and checking the folder is left to
// OpenChecked.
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
        // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested.
        // The strings in pw point into buf, so the folder is copied into home before buf goes out
        // of scope.
        if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &result) == 0 && result != nullptr)
            home = result->pw_dir;
    }
    return StripTrailingSlash(home) + "/.local/state/smartcam";
}

// Works from the far end back: it recurses to the nearest ancestor that exists, then makes the
// folders on the way out. For "/a/b/c" with only "/a" present, it makes "/a/b" and then "/a/b/c".
// An existing entry counts as success only if it is a folder, and its mode is left as it is.
bool MakeDirs(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
        // Parents get at least 0755, before the umask, so a tight mode applies to the last folder
        // alone: 0700 for the leaf still means 0755 above it.
        if (!MakeDirs(path.substr(0, slash), 0755 | mode)) return false;
    }
    if (::mkdir(path.c_str(), mode) == 0) return true;
    // Another process may have made the entry between the stat above and the mkdir; that is
    // success as long as it is a folder.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A path from the environment is returned untouched and no folder is made for it. For the default
// path the state folder is attempted, but a failure is not reported here, so callers must still
// handle a file that cannot be opened.
std::string StateFilePath(const char* envVariable, const char* defaultName) {
    const std::string env = EnvOr(envVariable);
    if (!env.empty()) return env;
    const std::string state = StateDir();
    MakeDirs(state, 0755);
    return state + "/" + defaultName;
}

// True only when all bytes were written and close reported no error. After a failure part of the
// data may already be in the file. Empty data still creates the file.
bool AppendToFile(const std::string& path, const std::string& data) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        // write may take fewer bytes than asked, so the loop continues from done; an interrupted
        // call is simply repeated.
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

// Replaces each backslash, so a Linux file name that really contains one cannot be expressed
// through this function.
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
    // Four characters of prefix and at least one of name.
    if (win32Name.size() < 5) return false;
    auto sep = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (!sep(win32Name[0]) || !sep(win32Name[1]) || win32Name[2] != L'.' || !sep(win32Name[3])) return false;
    // The rest may still contain separators: "\\.\pipe\x" yields "pipe\x". The callers decide
    // whether that is allowed.
    rest = win32Name.substr(4);
    return !rest.empty();
}

// The name must stay a single path component, so separators and the two dot names are refused. An
// embedded NUL would end the path early once it is passed on as a C string.
bool SafeName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    for (wchar_t c : name)
        if (c == L'\\' || c == L'/' || c == L'\0') return false;
    return true;
}

}  // namespace

// "\\.\Cam" gives "Cam.sock". A pipe name such as "\\.\pipe\x" gives an empty string, because
// SafeName refuses the separator left in it.
std::string DeviceSocketFile(const std::wstring& win32Name) {
    std::wstring rest;
    if (!DeviceNamespaceName(win32Name, rest) || !SafeName(rest)) return std::string();
    const std::string name = ToUtf8(rest);
    // Without this test, a name that converts to nothing would become plain ".sock".
    if (name.empty()) return std::string();
    return name + ".sock";
}

std::string PipeSocketFile(const std::wstring& win32Name) {
    std::wstring rest;
    if (!DeviceNamespaceName(win32Name, rest)) return std::string();
    // "pipe" and its separator take five characters, so six is the least that leaves a name.
    if (rest.size() < 6) return std::string();
    std::wstring prefix = rest.substr(0, 5);
    // Only the prefix ignores case; the name keeps its own, so "\\.\PIPE\Ctl" gives "Ctl.sock".
    for (auto& c : prefix) c = static_cast<wchar_t>(std::towlower(c));
    if (prefix != L"pipe\\" && prefix != L"pipe/") return std::string();
    const std::wstring name = rest.substr(5);
    if (!SafeName(name)) return std::string();
    const std::string narrow = ToUtf8(name);
    if (narrow.empty()) return std::string();
    return narrow + ".sock";
}

// Builds the path as text only: the folders are neither created nor checked here. OpenSocketFolder
// with SocketFolder::Entry is the route that goes through the checks.
std::string DeviceSocketPath(const std::wstring& win32Name) {
    const std::string file = DeviceSocketFile(win32Name);
    if (file.empty()) return std::string();
    return RunDir() + "/" + kDevicesFolder + "/" + file;
}

std::string PipeSocketPath(const std::wstring& win32Name) {
    const std::string file = PipeSocketFile(win32Name);
    if (file.empty()) return std::string();
    return RunDir() + "/" + kPipesFolder + "/" + file;
}

// ---- the checked run folder ---------------------------------------------

namespace {

constexpr const char* kRefusedPrefix = "refusing the run folder: ";

// What makes an opened entry unfit to hold our sockets; empty when it is fit.
std::string FolderProblem(const struct stat& st, const std::string& path) {
    // OpenChecked opens with O_PATH and O_NOFOLLOW, which yields a descriptor for the link itself,
    // so a link shows up here rather than as a failed open.
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return path + " is not a folder";
    const uid_t self = ::geteuid();
    if (st.st_uid != self)
        return path + " belongs to uid " + std::to_string(st.st_uid) + ", not to this user (uid " +
               std::to_string(self) + ")";
    // Read access for others is accepted, write access is not: 0755 passes, 0775 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[16];
        // The mask drops the file type bits, so st_mode 040775 prints as 0775.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return path + " is writable by group or others (mode " + mode + ")";
    }
    return std::string();
}

// Makes the folder `name` (relative to dirFd, or a path of its own with
// dirFd AT_FDCWD) with mode 0700. True when this call made it; false with
// errno EEXIST when something is there already.
bool MakePrivateFolder(int dirFd, const std::string& name) {
    // Only a path of its own may lack parents; a name relative to an open folder already has its
    // parent.
    if (dirFd == AT_FDCWD) {
        const auto slash = name.rfind('/');
        if (slash != std::string::npos && slash > 0 && !MakeDirs(name.substr(0, slash), 0755)) return false;
    }
    return ::mkdirat(dirFd, name.c_str(), 0700) == 0;
}

// Opens `name` (relative to dirFd) without following it when it is a
// symbolic link, and checks what was opened: the descriptor is what gets
// used, so nothing can be swapped in between the check and the use.
FolderResult OpenChecked(int dirFd, const std::string& name, const std::string& path, bool create, UniqueFd& out,
                         std::string& reason) {
    bool created = false;
    // At most two rounds: the first may find nothing and create the folder, the second opens and
    // checks what is there. If it is gone again by then, the result is Missing even with create
    // set.
    for (int attempt = 0;; ++attempt) {
        UniqueFd fd(::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.Get() < 0) {
            // Saved because building the reason text can change errno, which callers get back
            // along with the result.
            const int err = errno;
            if (err == ENOENT && create && attempt == 0) {
                created = MakePrivateFolder(dirFd, name);
                // EEXIST means someone else made the entry first. It is not an error, but created
                // stays false, so that entry is checked like any other and its mode is not
                // altered.
                if (!created && errno != EEXIST) {
                    const int makeErr = errno;
                    reason = "cannot create " + path + ": " + std::strerror(makeErr);
                    errno = makeErr;
                    return FolderResult::Failed;
                }
                continue;  // look again at whatever is there now
            }
            if (err == ENOENT) {
                errno = err;
                return FolderResult::Missing;
            }
            reason = "cannot open " + path + ": " + std::strerror(err);
            errno = err;
            return FolderResult::Failed;
        }
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0) {
            const int err = errno;
            reason = "cannot look at " + path + ": " + std::strerror(err);
            errno = err;
            return FolderResult::Failed;
        }
        const std::string problem = FolderProblem(st, path);
        if (!problem.empty()) {
            reason = kRefusedPrefix + problem;
            errno = EACCES;
            return FolderResult::Refused;
        }
        // mkdir's mode went through the umask; a folder we made is exactly
        // 0700. Changed through the descriptor, so it is this very folder.
        if (created && (st.st_mode & 07777) != 0700) {
            // fchmod does not work on an O_PATH descriptor, so the mode is changed through the
            // descriptor's /proc name.
            const std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
            if (::chmod(self.c_str(), 0700) != 0) ::fchmodat(dirFd, name.c_str(), 0700, 0);
        }
        out.Reset(fd.Release());
        return FolderResult::Ready;
    }
}

}  // namespace

struct SocketFolderAccess {
    // Takes the descriptor over; strings are made first, so a throw leaves
    // the descriptor with the caller.
    static void Set(SocketFolder& folder, UniqueFd& fd, const std::string& path) {
        std::string ownPath = path;
        // Binding and connecting through the descriptor's own name reaches
        // the checked folder whatever its path names by then; used when
        // /proc is there and shows this very folder.
        std::string self = "/proc/self/fd/" + std::to_string(fd.Get());
        struct stat direct {}, via {};
        // Device and inode numbers together identify the folder. On a mismatch or a failed stat
        // the /proc name is dropped and Entry falls back to the plain path.
        if (::fstat(fd.Get(), &direct) != 0 || ::stat(self.c_str(), &via) != 0 || direct.st_dev != via.st_dev ||
            direct.st_ino != via.st_ino)
            self.clear();
        // The old descriptor is closed only after the last step that can throw; what follows
        // merely hands over ownership.
        folder.Close();
        folder.fd_ = fd.Release();
        folder.path_ = std::move(ownPath);
        folder.viaDescriptor_ = std::move(self);
    }
};

// The source is left with -1, so closing it later does not close the descriptor that now belongs
// here.
SocketFolder::SocketFolder(SocketFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      viaDescriptor_(std::move(other.viaDescriptor_)) {}

SocketFolder& SocketFolder::operator=(SocketFolder&& other) noexcept {
    // Without this test, a self-assignment would close the folder and clear its paths.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
        viaDescriptor_ = std::move(other.viaDescriptor_);
    }
    return *this;
}

// Can be called repeatedly: fd_ becomes -1, and Entry then returns an empty string until the
// folder is set again.
void SocketFolder::Close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    path_.clear();
    viaDescriptor_.clear();
}

std::string SocketFolder::Entry(const std::string& file) const {
    if (fd_ < 0 || file.empty()) return std::string();
    std::string address = (viaDescriptor_.empty() ? path_ : viaDescriptor_) + "/" + file;
    // The address needs room for its NUL. sun_path holds 108 bytes on Linux, so 107 characters fit
    // and 108 are refused instead of being cut short.
    if (address.size() >= sizeof(sockaddr_un{}.sun_path)) return std::string();
    return address;
}

// folder is closed first and filled only at the end, so any result but Ready leaves it closed. A
// Missing result sets errno but leaves reason untouched.
FolderResult OpenSocketFolder(const char* sub, bool create, SocketFolder& folder, std::string& reason) noexcept {
    try {
        folder.Close();
        const std::string run = RunDir();
        UniqueFd runFd;
        FolderResult result = OpenChecked(AT_FDCWD, run, run, create, runFd, reason);
        if (result != FolderResult::Ready) return result;
        const std::string path = run + "/" + sub;
        UniqueFd subFd;
        // Looked up relative to the run folder's descriptor, so renaming or replacing the run path
        // after its check cannot lead to another parent.
        result = OpenChecked(runFd.Get(), sub, path, create, subFd, reason);
        if (result != FolderResult::Ready) return result;
        SocketFolderAccess::Set(folder, subFd, path);
        return FolderResult::Ready;
    } catch (...) {
        folder.Close();
        errno = ENOMEM;
        return FolderResult::Failed;
    }
}

// Creates the run folder if needed, but only inspects the two subfolders: a missing one is fine,
// while one that is refused or cannot be opened fails the whole check.
bool CheckRunDir(std::string& reason) noexcept {
    try {
        const std::string run = RunDir();
        UniqueFd runFd;
        switch (OpenChecked(AT_FDCWD, run, run, true, runFd, reason)) {
            case FolderResult::Ready:
                break;
            case FolderResult::Missing:
                reason = "cannot create " + run + ": it disappeared while being created";
                return false;
            default:
                return false;
        }
        for (const char* sub : {kDevicesFolder, kPipesFolder}) {
            UniqueFd subFd;
            const FolderResult result = OpenChecked(runFd.Get(), sub, run + "/" + sub, false, subFd, reason);
            if (result != FolderResult::Ready && result != FolderResult::Missing) return false;
        }
        return true;
    } catch (...) {
        // The assignment may itself need memory, and an exception leaving a noexcept function
        // would end the process.
        try {
            reason = "out of memory";
        } catch (...) {
        }
        return false;
    }
}

std::string LocalTimestamp() {
    struct timeval tv {};
    ::gettimeofday(&tv, nullptr);
    struct tm tm {};
    ::localtime_r(&tv.tv_sec, &tm);
    char buf[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the additions. Microseconds are cut, not
    // rounded: 45678 prints as 045. The text carries no UTC offset.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
    return buf;
}

}  // namespace compat
