// smartcam-driverd as a real process for the tests: its standard output and
// error collected, its device reached through the Win32 layer's client, and
// the preview address it prints read back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DriverProtocol.h"
#include "Win32.h"
#include "pipeline/FrameFormats.h"

// Runs the driver as a child process and talks to its device the way a Win32 program would. The
// constructor spawns the child and starts one thread per output stream, each appending to a string
// shared under a mutex. A test then waits until the device opens, exchanges frames through a
// client that remembers the last frame to hand back, and finally stops the child. The child's end
// is noticed only when a method polls for it, so the exit code and the complete error text are
// available only after such a call.
extern char** environ;

namespace driverdtest {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// One smartcam-driverd process with its standard output collected.
class DriverProcess {
public:
    pid_t Pid() const { return pid_; }
    explicit DriverProcess(std::vector<std::string> args) {
        args.insert(args.begin(), SMARTCAM_DRIVERD);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // Under ThreadSanitizer the driver would otherwise report what the
        // system's picture codecs do inside themselves.
        std::vector<std::string> envStrings;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "TSAN_OPTIONS=", 13) != 0) envStrings.emplace_back(*e);
        const char* tsan = std::getenv("TSAN_OPTIONS");
        envStrings.push_back(std::string("TSAN_OPTIONS=") + (tsan ? std::string(tsan) + " " : std::string()) +
                             "suppressions=" SMARTCAM_DRIVERD_SUPPRESSIONS);
        std::vector<char*> envp;
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        outReader_ = std::thread([this, fd = out[0]] { Pump(fd, out_); });
        errReader_ = std::thread([this, fd = err[0]] { Pump(fd, err_); });
    }
    ~DriverProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            Wait();
        }
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
    }
    DriverProcess(const DriverProcess&) = delete;
    DriverProcess& operator=(const DriverProcess&) = delete;

    // Waits for the device socket to accept connections.
    bool WaitReady(std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto until = SteadyClock::now() + limit;
        while (SteadyClock::now() < until) {
            // A driver that refused its arguments ends the wait at once instead of using up the
            // limit.
            if (Running() == false) return false;
            HANDLE h = Open();
            if (h != INVALID_HANDLE_VALUE) {
                CloseHandle(h);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    bool Running() {
        if (exited_) return false;
        int status = 0;
        // Gives 0 while the child runs. Once it returns the pid, the status cannot be fetched
        // again, so it is recorded and exited_ stops further calls.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) Record(status);
        return !exited_;
    }

    // Exit code (or 128 + signal) once the process has ended.
    int Wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto until = SteadyClock::now() + limit;
        while (Running() && SteadyClock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Past the limit the child is killed and reaped, and -1 tells this apart from an exit
        // code.
        if (Running()) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            Record(status);
            return -1;
        }
        return code_;
    }

    // Gives the driver's own exit code if it handles SIGTERM, 143 (128 + 15) if the signal ended
    // it.
    int Terminate() {
        ::kill(pid_, SIGTERM);
        return Wait();
    }

    std::string Out() {
        std::lock_guard<std::mutex> lock(mutex_);
        return out_;
    }
    std::string Err() {
        if (outReader_.joinable() && exited_) outReader_.join();
        if (errReader_.joinable() && exited_) errReader_.join();
        // Locked only after the joins, because Pump needs the mutex to store the last output.
        std::lock_guard<std::mutex> lock(mutex_);
        return err_;
    }

    static HANDLE Open() {
        return CreateFileW(FILTER_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    }

private:
    void Pump(int fd, std::string& sink) {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard<std::mutex> lock(mutex_);
            sink.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    void Record(int status) {
        exited_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
    std::mutex mutex_;
    std::string out_, err_;
    std::thread outReader_, errReader_;
};

// A Win32 client of the device: the plug-in's side of the exchange.
class Client {
public:
    Client() : handle_(DriverProcess::Open()), in_(FRAME_BUFFER_SIZE), out_(FRAME_BUFFER_SIZE) {}
    ~Client() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }

    // Returns outResult, or -1 when the request failed.
    long Open(HANDLE event) {
        // The start value is neither 0 nor 1, so a success that wrote no answer shows up.
        DWORD outResult = 0xDEAD, returned = 0;
        if (!DeviceIoControl(handle_, IoctlSmartCameraOpen, &event, 8, &outResult, 4, &returned, nullptr)) return -1;
        EXPECT_EQ(returned, 4u);
        return static_cast<long>(outResult);
    }
    bool Close() {
        DWORD returned = 0;
        return DeviceIoControl(handle_, IoctlSmartCameraClose, nullptr, 0, nullptr, 0, &returned, nullptr) != FALSE;
    }

    // One exchange as the frame loop makes it: the first sends the whole
    // zeroed buffer, later ones hand the last frame back unchanged.
    struct Result {
        bool ok = false;
        DWORD error = 0;
        DWORD returned = 0;
        FrameProps props{};
        Bytes data;
    };
    Result Frame() {
        DWORD inLen = FRAME_BUFFER_SIZE;
        if (havePrevious_) {
            std::memcpy(in_.data(), &previous_, sizeof previous_);
            std::memcpy(in_.data() + FRAME_PROPS_SIZE, previousData_.data(), previousData_.size());
            inLen = FRAME_PROPS_SIZE + static_cast<DWORD>(previousData_.size());
        }
        Result r;
        r.ok = DeviceIoControl(handle_, IoctlSmartCameraFrame, in_.data(), inLen, out_.data(), FRAME_BUFFER_SIZE,
                               &r.returned, nullptr) != FALSE;
        // Read directly after the failed call, before another call can overwrite it.
        r.error = r.ok ? 0 : GetLastError();
        // A failed request leaves the previous frame in place, so the next call hands the same
        // frame back again.
        if (r.ok && r.returned >= FRAME_PROPS_SIZE) {
            std::memcpy(&r.props, out_.data(), sizeof r.props);
            // Both limits count: dataUsed 100 with only 60 bytes behind the header gives 60. The
            // check above keeps the subtraction from wrapping.
            const std::size_t n = std::min<std::size_t>(r.props.dataUsed, r.returned - FRAME_PROPS_SIZE);
            r.data.assign(out_.begin() + FRAME_PROPS_SIZE, out_.begin() + FRAME_PROPS_SIZE + n);
            previous_ = r.props;
            previousData_ = r.data;
            havePrevious_ = true;
        }
        return r;
    }

    // One exchange that hands back the given frame as the processed one.
    Result Exchange(const FrameProps& header, const Bytes& data) {
        // Frame() sends this pair and, on success, replaces it with the newly served frame.
        previous_ = header;
        previousData_ = data;
        havePrevious_ = true;
        return Frame();
    }

private:
    HANDLE handle_;
    Bytes in_, out_;
    bool havePrevious_ = false;
    FrameProps previous_{};
    Bytes previousData_;
};

// What a driver started with --preview 127.0.0.1:PORT printed as its page's address.
struct PreviewAddress {
    int port = 0;
    std::string token;  // the run's token, from the address's query
    std::string url;    // the whole address as printed
};

// Waits for the preview line; port 0 when none came.
inline PreviewAddress WaitForPreview(DriverProcess& driver) {
    static constexpr const char* kPrefix = "preview http://127.0.0.1:";
    const auto until = SteadyClock::now() + std::chrono::seconds(60);
    while (SteadyClock::now() < until && driver.Running()) {
        const std::string out = driver.Out();
        const auto at = out.find(kPrefix);
        // The line counts only once its newline is there, so a half-printed port or token is not
        // parsed.
        const auto end = at == std::string::npos ? std::string::npos : out.find('\n', at);
        if (end != std::string::npos) {
            PreviewAddress address;
            address.url = out.substr(at + 8, end - at - 8);
            address.port = std::atoi(out.c_str() + at + std::strlen(kPrefix));
            const auto token = address.url.find("/?token=");
            if (token != std::string::npos) address.token = address.url.substr(token + 8);
            return address;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

}  // namespace driverdtest
