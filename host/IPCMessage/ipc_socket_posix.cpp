/*
 * Helpers for non-blocking Unix stream sockets: an eventfd that wakes a poll(), address building,
 * connecting, and sending against a deadline. SendAll asks PollTimeoutMs for a fresh wait each
 * time the socket is full. Signal and Consume ignore a failed call, while the socket helpers
 * report failure as false or as an owner that is not open.
 */
#include "ipc_socket.h"
#include "ipc_thread.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ipc {

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeFd::Signal() const {
    const std::uint64_t one = 1;
    // A full counter still leaves the fd readable, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t n = ::write(fd_.Get(), &one, sizeof one);
}

void WakeFd::Consume() const {
    // One read returns the whole count and zeroes it, so several signals merge into one wake; with
    // none pending it fails at once instead of blocking.
    std::uint64_t value = 0;
    [[maybe_unused]] const ssize_t n = ::read(fd_.Get(), &value, sizeof value);
}

bool MakeUnixAddress(const std::string& path, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Strictly shorter than sun_path, so a zero byte from the memset always ends the path.
    if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

UniqueFd ConnectUnix(const std::string& path) {
    sockaddr_un addr{};
    if (!MakeUnixAddress(path, addr)) return UniqueFd();
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen()) return fd;
    int rc;
    do {
        rc = ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) fd.Reset();
    return fd;
}

int PollTimeoutMs(std::chrono::steady_clock::time_point deadline) {
    using namespace std::chrono;
    if (deadline == steady_clock::time_point::max()) return -1;
    // The cast drops fractions: 1.5 ms left becomes 1, and the result is 2. Waits are capped at
    // 60000, so a poll() that times out does not prove the deadline has passed.
    const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    if (left <= 0) return 0;
    // Round up so a wait never ends just before its deadline and spins.
    return static_cast<int>(left > 60'000 ? 60'000 : left + 1);
}

bool SendAll(int fd, const std::string& data, std::chrono::steady_clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // MSG_NOSIGNAL makes a closed peer show up as an error here rather than as a SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int timeoutMs = PollTimeoutMs(deadline);
            if (timeoutMs == 0) return false;
            pollfd p{fd, POLLOUT, 0};
            const int rc = ::poll(&p, 1, timeoutMs);
            if (rc < 0 && errno != EINTR) return false;
            if (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
            // Room, an interruption and a plain time-out all lead back to send(); if the socket is
            // still full, PollTimeoutMs decides whether time is up.
            continue;
        }
        return false;
    }
    return true;
}

// Linux allows 15 characters plus the terminator; a longer name is refused and the old one stays.
void SetThreadName(const char* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace ipc
