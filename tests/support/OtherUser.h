// Another local user for the tests that need one: a child process of the
// test drops to `nobody` (65534) and plays a peer on a real socket. Only
// root can do that; the tests skip themselves otherwise.
//
// The children run after fork() in a process with threads, so they use no
// heap and only plain system calls, and leave with _exit().
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace otheruser {

inline constexpr uid_t kNobody = 65534;
inline constexpr gid_t kNoGroup = 65534;

inline bool IsRoot() { return ::geteuid() == 0; }

// In a child only: becomes nobody for good.
inline bool BecomeNobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNoGroup) == 0 && ::setuid(kNobody) == 0 &&
           ::geteuid() == kNobody;
}

inline bool FillAddress(const std::string& path, sockaddr_un& addr) {
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

// Waits for a child; its exit code, or -1 when it had to be killed.
inline int WaitChild(pid_t pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// What a client of another user met at a socket.
enum class Answer {
    NoConnection,      // connect() failed
    ClosedUnanswered,  // the server closed without sending a byte
    Answered,          // the server sent something
    Silent,            // neither, within the wait
    ChildFailed,       // the child could not become nobody (or was killed)
};

inline const char* Name(Answer a) {
    switch (a) {
        case Answer::NoConnection: return "no connection";
        case Answer::ClosedUnanswered: return "closed unanswered";
        case Answer::Answered: return "answered";
        case Answer::Silent: return "silent";
        case Answer::ChildFailed: return "child failed";
    }
    return "?";
}

// Connects to the socket at `path` as nobody, sends `request` and reports
// what came back within `wait`.
inline Answer AskAsNobody(const std::string& path, const std::string& request, std::chrono::milliseconds wait) {
    sockaddr_un addr{};
    if (!FillAddress(path, addr)) return Answer::NoConnection;
    const char* data = request.data();
    const std::size_t size = request.size();
    const int waitMs = static_cast<int>(wait.count());
    const pid_t pid = ::fork();
    if (pid < 0) return Answer::ChildFailed;
    if (pid == 0) {
        if (!BecomeNobody()) ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(10);
        // A server that closes at once may make this fail; what it answered is what counts.
        for (std::size_t sent = 0; sent < size;) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, waitMs) <= 0) ::_exit(40);
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, 0);
        ::_exit(n > 0 ? 20 : 30);
    }
    switch (WaitChild(pid, wait + std::chrono::seconds(10))) {
        case 10: return Answer::NoConnection;
        case 20: return Answer::Answered;
        case 30: return Answer::ClosedUnanswered;
        case 40: return Answer::Silent;
        default: return Answer::ChildFailed;
    }
}

// A server of another user: the test binds a socket at `path` and a child
// that is nobody listens on it, so every client sees a peer running as
// nobody wherever the socket lies. The child accepts every connection,
// answers nothing, counts what it receives and closes a connection as
// soon as anything arrives on it (so a client waiting for a reply fails
// instead of hanging).
class ForeignListener {
public:
    struct Seen {
        long connections = -1;
        long bytes = -1;
    };

    explicit ForeignListener(std::string path) : path_(std::move(path)) {
        sockaddr_un addr{};
        if (!FillAddress(path_, addr)) return;
        const int listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd < 0) return;
        ::unlink(path_.c_str());
        int control[2], result[2];
        if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
            ::pipe2(control, O_CLOEXEC) != 0) {
            ::close(listenFd);
            return;
        }
        if (::pipe2(result, O_CLOEXEC) != 0) {
            ::close(listenFd);
            ::close(control[0]);
            ::close(control[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(control[1]);
            ::close(result[0]);
            ChildMain(listenFd, control[0], result[1]);
        }
        ::close(listenFd);
        ::close(control[0]);
        ::close(result[1]);
        control_ = control[1];
        result_ = result[0];
        if (pid_ < 0) return;
        pollfd p{result_, POLLIN, 0};
        char ready = 0;
        ready_ = ::poll(&p, 1, 10000) > 0 && ::read(result_, &ready, 1) == 1 && ready == 'r';
    }

    ~ForeignListener() {
        Finish();
        ::unlink(path_.c_str());
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

    // The child is nobody and listens.
    bool Ready() const { return ready_; }

    // Ends the child; what it saw in all.
    Seen Finish() {
        if (pid_ <= 0) return seen_;
        ::close(control_);
        long counts[2] = {-1, -1};
        pollfd p{result_, POLLIN, 0};
        if (::poll(&p, 1, 10000) > 0 && ::read(result_, counts, sizeof counts) == static_cast<ssize_t>(sizeof counts))
            seen_ = Seen{counts[0], counts[1]};
        ::close(result_);
        WaitChild(pid_, std::chrono::seconds(10));
        pid_ = -1;
        return seen_;
    }

private:
    static constexpr int kMaxConnections = 64;

    [[noreturn]] static void ChildMain(int listenFd, int control, int result) {
        if (!BecomeNobody() || ::listen(listenFd, 16) != 0) ::_exit(1);
        const char ready = 'r';
        if (::write(result, &ready, 1) != 1) ::_exit(1);
        long counts[2] = {0, 0};  // connections, bytes
        int conns[kMaxConnections];
        int n = 0;
        bool ending = false;
        for (;;) {
            pollfd fds[2 + kMaxConnections];
            fds[0] = {ending ? -1 : control, POLLIN, 0};
            fds[1] = {n < kMaxConnections ? listenFd : -1, POLLIN, 0};
            for (int i = 0; i < n; ++i) fds[2 + i] = {conns[i], POLLIN, 0};
            // Once told to end, what is already there is still taken.
            const int active = ::poll(fds, static_cast<nfds_t>(2 + n), ending ? 0 : -1);
            if (active < 0 && errno != EINTR) break;
            if (ending && active == 0) break;
            if ((fds[1].revents & POLLIN) != 0) {
                const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    conns[n++] = c;
                    ++counts[0];
                }
            }
            for (int i = 0; i < n;) {
                if (fds[2 + i].revents == 0) {
                    ++i;
                    continue;
                }
                char buf[4096];
                const ssize_t r = ::recv(conns[i], buf, sizeof buf, MSG_DONTWAIT);
                if (r > 0) counts[1] += r;
                if (r < 0 && errno == EAGAIN) {
                    ++i;
                    continue;
                }
                ::close(conns[i]);
                conns[i] = conns[n - 1];
                fds[2 + i] = fds[2 + n - 1];
                --n;
            }
            if (fds[0].revents != 0) ending = true;
        }
        const bool written = ::write(result, counts, sizeof counts) == static_cast<ssize_t>(sizeof counts);
        ::_exit(written ? 0 : 1);
    }

    std::string path_;
    pid_t pid_ = -1;
    int control_ = -1;
    int result_ = -1;
    bool ready_ = false;
    Seen seen_;
};

}  // namespace otheruser
