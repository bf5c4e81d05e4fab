/*
 * Answers the control tool's system questions on Linux, passing text and run-folder work to compat
 * helpers and path questions to the file system. Stop requests need no handler: the constructor
 * blocks SIGINT and SIGTERM, and WaitFor later takes a pending one. The constructor therefore has
 * to run before WaitFor and before other threads start.
 */
#include "ControlPlatform.h"

#include <signal.h>
#include <time.h>

#include <filesystem>

#include "HostMessages.h"
#include "linux_paths.h"
#include "linux_text.h"
#include "local_sockets.h"

namespace settingsctl::platform {

bool Utf8ToWide(const std::string& in, std::wstring& out) { return compat::Utf8ToWide(in, out); }
bool WideToUtf8(const std::wstring& in, std::string& out) { return compat::WideToUtf8(in, out); }

bool AbsolutePath(const std::string& typed, std::wstring& absolute, std::string& error) {
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(typed, ec).lexically_normal();
    if (ec) {
        error = "cannot make the path absolute (" + ec.message() + ")";
        return false;
    }
    if (!compat::Utf8ToWide(full.string(), absolute)) {
        error = "the path is not valid UTF-8";
        return false;
    }
    return true;
}

std::string PathProblem(const std::wstring& path) {
    const std::string native = compat::ToUtf8(path);
    std::error_code ec;
    const auto status = std::filesystem::status(native, ec);
    if (!std::filesystem::exists(status)) return native + " does not exist";
    if (!std::filesystem::is_regular_file(status)) return native + " is not a regular file";
    return {};
}

bool HostPipeMayExist() {
    std::error_code ec;
    // A socket file can outlive its listener, so true means only that waiting may help.
    return std::filesystem::exists(compat::PipeSocketPath(HOST_PIPE_NAME), ec);
}

std::string StoreLocation() {
    const char* env = std::getenv("SMARTCAM_REGISTRY");
    if (env != nullptr && env[0] != '\0') return env;
    return compat::StateDir() + "/registry.db";
}

bool RunFolderUsable(std::string& problem) { return compat::CheckRunDir(problem); }

namespace {
sigset_t StopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
}  // namespace

// Blocked before any other thread exists, so that every thread inherits the
// mask and only WaitFor takes the signals.
StopRequests::StopRequests() {
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The mask is left as it is: both signals stay blocked in this thread after the object is gone.
StopRequests::~StopRequests() = default;

bool StopRequests::WaitFor(std::chrono::nanoseconds timeout) {
    const sigset_t set = StopSignals();
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    // tv_nsec must stay below one billion, hence the split: 1.5 s becomes 1 and 500000000.
    const timespec wait{static_cast<time_t>(whole.count()), static_cast<long>((timeout - whole).count())};
    // -1 covers both a timeout and an interrupted wait. A signal that is taken is used up, so the
    // next call does not report it again.
    return sigtimedwait(&set, nullptr, &wait) >= 0;
}

}  // namespace settingsctl::platform
