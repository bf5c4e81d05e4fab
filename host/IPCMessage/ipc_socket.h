// Small POSIX helpers for the pipe's Unix stream sockets.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <string>
#include <utility>

namespace ipc {

// Move-only owner of a file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Close(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Take()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) Reset(other.Take());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool IsValid() const { return fd_ >= 0; }
    [[nodiscard]] int Take() { return std::exchange(fd_, -1); }
    void Reset(int fd = -1);
    void Close() { Reset(); }

private:
    int fd_ = -1;
};

// An eventfd that ends a poll() from another thread.
class WakeFd {
public:
    WakeFd();
    bool IsValid() const { return fd_.IsValid(); }
    int Get() const { return fd_.Get(); }
    void Signal() const;
    void Consume() const;

private:
    UniqueFd fd_;
};

// Fills a sockaddr_un for `path`; false when the path does not fit.
bool MakeUnixAddress(const std::string& path, sockaddr_un& addr);

// A non-blocking, close-on-exec Unix stream socket connected to `path`, or
// an invalid owner when nobody listens there (or the backlog is full).
UniqueFd ConnectUnix(const std::string& path);

// Sends every byte of `data` on a non-blocking socket, waiting for room
// until `deadline`. False on error or time-out (the stream is then broken).
bool SendAll(int fd, const std::string& data, std::chrono::steady_clock::time_point deadline);

// Milliseconds until `deadline` for poll(), clamped at 0; -1 for none.
int PollTimeoutMs(std::chrono::steady_clock::time_point deadline);

void SetThreadName(const char* name);

}  // namespace ipc
