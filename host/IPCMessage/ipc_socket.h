// Small POSIX helpers for the pipe's Unix stream sockets.
#pragma once

#include <sys/un.h>

#include <chrono>
#include <string>
#include <utility>

#include "unique_fd.h"

namespace ipc {

using compat::UniqueFd;

// An eventfd that ends a poll() from another thread.
class WakeFd {
public:
    WakeFd();
    bool IsValid() const { return fd_.IsOpen(); }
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

}  // namespace ipc
