// The client's system side on Linux: a Unix stream socket in the checked
// pipes folder, poll() on it and on an eventfd that wakes the thread.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "client_link.h"
#include "ipc_socket.h"
#include "local_sockets.h"
#include "win32compat.h"

namespace ipc {

namespace {

// Without a wake-up fd the thread falls back to checking its stop flag this often.
constexpr int kFallbackPollMs = 20;
constexpr std::size_t kReadChunkBytes = 16 * 1024;

}  // namespace

struct ClientLink::State {
    explicit State(const std::wstring& pipeName) : file(compat::PipeSocketFile(pipeName)) {}

    const std::string file;  // the pipe's socket in <run>/pipes; empty for a name that is no pipe
    const WakeFd wake;
    UniqueFd sock;
    UniqueFd opened;  // connected, waiting for Adopt

    int CapTimeout(int timeoutMs) const {
        if (wake.IsValid()) return timeoutMs;
        return (timeoutMs < 0 || timeoutMs > kFallbackPollMs) ? kFallbackPollMs : timeoutMs;
    }

    void WaitForWake(int timeoutMs) const {
        pollfd p{wake.Get(), POLLIN, 0};
        if (::poll(&p, 1, CapTimeout(timeoutMs)) > 0) wake.Consume();
    }

    // The router's socket, reached through the checked pipes folder and
    // served by this user or root; anything else gets no hello.
    UniqueFd ConnectToRouter() const {
        if (file.empty()) return UniqueFd();
        compat::SocketFolder folder;
        std::string reason;
        const compat::FolderResult result = compat::OpenSocketFolder(compat::kPipesFolder, false, folder, reason);
        if (result == compat::FolderResult::Refused) compat::ReportRefusal(reason);
        if (result != compat::FolderResult::Ready) return UniqueFd();
        UniqueFd fd = ConnectUnix(folder.Entry(file));
        if (fd.IsOpen() && !compat::CheckPeer(fd.Get(), reason)) {
            compat::ReportRefusal("refusing the router at " + folder.Path() + "/" + file + ": " + reason);
            fd.Reset();
        }
        return fd;
    }
};

ClientLink::ClientLink(const std::wstring& pipeName) : s_(std::make_unique<State>(pipeName)) {}
ClientLink::~ClientLink() = default;

// Without its eventfd the thread still works, polling its stop flag.
bool ClientLink::Usable() const { return true; }

bool ClientLink::Named() const { return !s_->file.empty(); }

bool ClientLink::Open(const std::string& hello) {
    UniqueFd fd = s_->ConnectToRouter();
    if (!fd.IsOpen()) return false;
    if (!SendAll(fd.Get(), hello, Clock::now() + kPostTimeout)) return false;
    s_->opened = std::move(fd);
    return true;
}

void ClientLink::Adopt() { s_->sock = std::move(s_->opened); }

void ClientLink::Close() { s_->sock.Reset(); }

bool ClientLink::IsOpen() const { return s_->sock.IsOpen(); }

ClientLink::Event ClientLink::Wait(Clock::time_point deadline, bool withWake) {
    const State& s = *s_;
    int rc = 0;
    pollfd fds[2] = {{s.sock.Get(), POLLIN, 0}, {s.wake.Get(), POLLIN, 0}};
    if (withWake) {
        rc = ::poll(fds, 2, s.CapTimeout(PollTimeoutMs(deadline)));
        if (rc < 0) {
            if (errno != EINTR) s.WaitForWake(static_cast<int>(kReconnectInterval.count()));
            return Event::Again;
        }
        if ((fds[1].revents & POLLIN) != 0) s.wake.Consume();
    } else {
        const int timeoutMs = PollTimeoutMs(deadline);
        if (timeoutMs == 0) return Event::TimedOut;
        rc = ::poll(fds, 1, timeoutMs);
        if (rc < 0) return errno == EINTR ? Event::Again : Event::TimedOut;
    }
    if (fds[0].revents != 0) return Event::Readable;
    return Clock::now() >= deadline ? Event::TimedOut : Event::Again;
}

ClientLink::ReadResult ClientLink::Read(LineBuffer& in) {
    char buf[kReadChunkBytes];
    const ssize_t n = ::recv(s_->sock.Get(), buf, sizeof buf, 0);
    if (n == 0) return ReadResult::Ended;
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? ReadResult::Nothing : ReadResult::Ended;
    in.Append(buf, static_cast<std::size_t>(n));
    return ReadResult::Bytes;
}

bool ClientLink::Post(const std::string& line) {
    if (SendAll(s_->sock.Get(), line, Clock::now() + kPostTimeout)) return true;
    // Part of a line may be out: the stream is unusable. The callback
    // thread sees the shutdown and reconnects.
    ::shutdown(s_->sock.Get(), SHUT_RDWR);
    return false;
}

void ClientLink::Wake() { s_->wake.Signal(); }

void ClientLink::PauseBeforeRetry() { s_->WaitForWake(static_cast<int>(kReconnectInterval.count())); }

}  // namespace ipc
