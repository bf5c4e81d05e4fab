// The router's system side on Linux: a Unix stream socket in the checked
// pipes folder, one poll() over the listener, the wake-up and every client.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "ipc_socket.h"
#include "local_sockets.h"
#include "router_system.h"
#include "win32compat.h"

namespace ipc {

namespace {

// Client slots; connections beyond them wait in the backlog while
// registered clients hold every slot (see Admit for the others).
constexpr std::size_t kMaxClients = 256;
// New connections taken in one turn: each is polled once before newer ones
// may push it out unheard.
constexpr std::size_t kAcceptsPerTurn = kMaxUnregistered;
// One read per client per turn keeps a flooding client from starving others.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// Reclaim the sent front of an output queue once it grows past this.
constexpr std::size_t kCompactBytes = 64 * 1024;

struct RouterClient final : RouterPeer {
    explicit RouterClient(int fd) : sock(fd) {}
    UniqueFd sock;
    std::string out;
    std::size_t outPos = 0;  // bytes of `out` already sent

    std::size_t Pending() const override { return out.size() - outPos; }
    void Queue(const std::string& bytes) override {
        if (outPos == out.size()) {
            out.clear();
            outPos = 0;
        }
        out += bytes;
        Flush();
    }
    void Flush();
};

void RouterClient::Flush() {
    while (Pending() > 0) {
        const ssize_t n = ::send(sock.Get(), out.data() + outPos, Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            outPos += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        dead = true;
        return;
    }
    if (outPos == out.size()) {
        out.clear();
        outPos = 0;
    } else if (outPos >= kCompactBytes) {
        out.erase(0, outPos);
        outPos = 0;
    }
}

RouterClient& Client(const std::unique_ptr<RouterPeer>& peer) { return static_cast<RouterClient&>(*peer); }

enum class Probe { Listening, NotListening, Failed };

// Whether a router already listens on `path`.
Probe ProbeListener(const std::string& path) {
    sockaddr_un addr{};
    if (!MakeUnixAddress(path, addr)) return Probe::Failed;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen()) return Probe::Failed;
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Probe::Listening;
    // A full backlog still means somebody listens.
    if (errno == EAGAIN) return Probe::Listening;
    if (errno == ECONNREFUSED || errno == ENOENT) return Probe::NotListening;
    return Probe::Failed;
}

}  // namespace

struct RouterSystem::State {
    const WakeFd wake;
    UniqueFd listenSock;
    // The checked pipes folder, held while the socket file in it is ours.
    compat::SocketFolder pipesFolder;
    std::string socketFile;
    dev_t socketDev = 0;
    ino_t socketIno = 0;
    std::vector<pollfd> fds;  // router thread only

    void RemoveSocketFile();
    bool AcceptOne(PeerList& clients);
    std::size_t ReadOnce(RouterClient& c, RouterRules& rules);
    void ReadAllQueued(RouterClient& c, RouterRules& rules);
};

RouterSystem::RouterSystem() : s_(std::make_unique<State>()) {}
RouterSystem::~RouterSystem() = default;

bool RouterSystem::Ready() const { return s_->wake.IsValid(); }

void RouterSystem::Wake() { s_->wake.Signal(); }

bool RouterSystem::Listen(const std::wstring& pipeName) {
    const std::string file = compat::PipeSocketFile(pipeName);
    if (file.empty()) return false;
    // <run> and <run>/pipes are made 0700 when missing and refused when they
    // are not this user's alone: a socket of ours in another user's folder
    // could be swapped for theirs.
    compat::SocketFolder folder;
    std::string reason;
    const compat::FolderResult opened = compat::OpenSocketFolder(compat::kPipesFolder, true, folder, reason);
    if (opened != compat::FolderResult::Ready) {
        if (!reason.empty()) compat::ReportRefusal(reason);
        return false;
    }

    sockaddr_un addr{};
    const std::string address = folder.Entry(file);
    if (!MakeUnixAddress(address, addr)) return false;
    const int dir = folder.Fd();
    struct stat st {};
    if (::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Never remove something that is not a socket, nor a live router's socket.
        if (!S_ISSOCK(st.st_mode)) return false;
        if (ProbeListener(address) != Probe::NotListening) return false;
        ::unlinkat(dir, file.c_str(), 0);
    }
    UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.IsOpen()) return false;
    if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    // The folder is already private; the socket file is made owner-only as well.
    if (::fchmodat(dir, file.c_str(), 0600, 0) != 0 || ::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::listen(sock.Get(), SOMAXCONN) != 0) {
        ::unlinkat(dir, file.c_str(), 0);
        return false;
    }
    s_->pipesFolder = std::move(folder);
    s_->socketFile = file;
    s_->socketDev = st.st_dev;
    s_->socketIno = st.st_ino;
    s_->listenSock = std::move(sock);
    return true;
}

void RouterSystem::Unlisten() {
    s_->listenSock.Reset();
    s_->RemoveSocketFile();
}

void RouterSystem::State::RemoveSocketFile() {
    if (!pipesFolder.IsOpen()) return;
    // Only our own socket: a later router may have taken the name over.
    const int dir = pipesFolder.Fd();
    struct stat st {};
    if (::fstatat(dir, socketFile.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == socketDev &&
        st.st_ino == socketIno)
        ::unlinkat(dir, socketFile.c_str(), 0);
    pipesFolder.Close();
    socketFile.clear();
}

void RouterSystem::Turn(PeerList& clients, RouterRules& rules, const std::atomic<bool>& stopping,
                        Clock::time_point wakeBy) {
    State& s = *s_;
    const std::size_t polled = clients.size();
    s.fds.clear();
    s.fds.push_back({MayAdmit(clients, kMaxClients) ? s.listenSock.Get() : -1, POLLIN, 0});
    s.fds.push_back({s.wake.Get(), POLLIN, 0});
    for (const auto& peer : clients) {
        const RouterClient& c = Client(peer);
        s.fds.push_back({c.sock.Get(), static_cast<short>(POLLIN | (c.Pending() > 0 ? POLLOUT : 0)), 0});
    }
    const int rc = ::poll(s.fds.data(), static_cast<nfds_t>(s.fds.size()), PollTimeoutMs(wakeBy));
    if (rc < 0) return;  // EINTR; nothing else can fail with valid arguments
    if ((s.fds[1].revents & POLLIN) != 0) s.wake.Consume();
    if (stopping) return;
    for (std::size_t i = 0; i < polled; ++i) {
        RouterClient& c = Client(clients[i]);
        const short revents = s.fds[i + 2].revents;
        if (c.dead || revents == 0) continue;
        if ((revents & POLLOUT) != 0) c.Flush();
        if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 && !c.dead) {
            if ((revents & POLLNVAL) != 0) c.dead = true;
            else s.ReadOnce(c, rules);
        }
    }
    // Last: taking a client may close others, which moves the list under
    // the indices above.
    if ((s.fds[0].revents & POLLIN) != 0)
        for (std::size_t n = 0; n < kAcceptsPerTurn && s.AcceptOne(clients); ++n) {
        }
}

// Takes one waiting connection; false when there is none or no room.
bool RouterSystem::State::AcceptOne(PeerList& clients) {
    while (MayAdmit(clients, kMaxClients)) {
        const int fd = ::accept4(listenSock.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return false;  // EAGAIN, or out of descriptors: the rest waits in the backlog
        }
        // Another user's client is closed unanswered, before its hello.
        std::string reason;
        if (!compat::CheckPeer(fd, reason)) {
            ::close(fd);
            compat::ReportRefusal("refusing a client of the router: ", reason);
            continue;
        }
        std::unique_ptr<RouterPeer> client;
        try {
            client = std::make_unique<RouterClient>(fd);
        } catch (...) {
            ::close(fd);
            return false;
        }
        try {
            return Admit(clients, std::move(client), kMaxClients);
        } catch (...) {
            return false;  // out of memory on this client's account: it is closed
        }
    }
    return false;
}

// Reads one chunk and hands it to the rules; returns the bytes read.
std::size_t RouterSystem::State::ReadOnce(RouterClient& c, RouterRules& rules) {
    char buf[kReadChunkBytes];
    const ssize_t n = ::recv(c.sock.Get(), buf, sizeof buf, 0);
    if (n == 0) {
        c.dead = true;
        return 0;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.dead = true;
        return 0;
    }
    rules.Received(c, buf, static_cast<std::size_t>(n));
    return static_cast<std::size_t>(n);
}

void RouterSystem::State::ReadAllQueued(RouterClient& c, RouterRules& rules) {
    int queued = 0;
    if (c.dead || ::ioctl(c.sock.Get(), FIONREAD, &queued) != 0) return;
    ReadQueued(queued > 0 ? static_cast<std::size_t>(queued) : 0, c, [&] { return ReadOnce(c, rules); });
}

void RouterSystem::DrainPass(PeerList& clients, RouterRules& rules) {
    State& s = *s_;
    for (std::size_t n = 0; n < kMaxClients && s.AcceptOne(clients); ++n)
        s.ReadAllQueued(Client(clients.back()), rules);
    for (std::size_t i = 0; i < clients.size(); ++i) s.ReadAllQueued(Client(clients[i]), rules);
}

}  // namespace ipc
