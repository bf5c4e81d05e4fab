// A program of the stage run by a test: standard output and error are
// collected line by line while it runs; the destructor stops it (SIGTERM,
// then SIGKILL) so a failing test leaves nothing behind.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> args) {
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (::pipe2(err, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        outReader_ = std::thread([this, fd = out[0]] { Pump(fd, out_); });
        errReader_ = std::thread([this, fd = err[0]] { Pump(fd, err_); });
    }
    ~ChildProcess() {
        if (pid_ > 0 && exitCode_ == NOT_WAITED) {
            ::kill(pid_, SIGTERM);
            if (!WaitExit(std::chrono::seconds(10))) {
                ::kill(pid_, SIGKILL);
                WaitExit(std::chrono::seconds(10));
            }
        }
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    void Signal(int sig) const {
        if (pid_ > 0) ::kill(pid_, sig);
    }

    // Waits for the exit; false on time-out. The code is then ExitCode().
    bool WaitExit(std::chrono::milliseconds timeout) {
        if (exitCode_ != NOT_WAITED) return true;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                // What the child wrote just before it exited may still be in
                // the pipes: Out() and Err() after an exit hold all of it
                // (unless something the child started keeps a pipe open).
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait_until(lock, deadline, [&] { return pumpsDone_ == 2; });
                return true;
            }
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    int ExitCode() const { return exitCode_; }

    std::vector<std::string> Out() const { return Lines(out_); }
    std::vector<std::string> Err() const { return Lines(err_); }

    // Waits until a line of standard output satisfies the predicate.
    bool WaitForOutput(const std::function<bool(const std::string&)>& match, std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& line : out_)
                if (match(line)) return true;
            return false;
        });
    }

private:
    static constexpr int NOT_WAITED = -1000;

    void Pump(int fd, std::vector<std::string>& lines) {
        std::string partial;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            partial.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> lock(mutex_);
                lines.push_back(partial.substr(0, nl));
                partial.erase(0, nl + 1);
                changed_.notify_all();
            }
        }
        ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        ++pumpsDone_;
        changed_.notify_all();
    }
    std::vector<std::string> Lines(const std::vector<std::string>& lines) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines;
    }

    pid_t pid_ = -1;
    int exitCode_ = NOT_WAITED;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> out_, err_;
    int pumpsDone_ = 0;  // readers that reached the end of their pipe
    std::thread outReader_, errReader_;
};
