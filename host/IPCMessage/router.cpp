// IPCMessageRouter: the host's end of the pipe. One thread polls the
// listening socket and every client; nothing a client does can block it.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "IPCMessage.h"
#include "ipc_socket.h"
#include "ipc_wire.h"
#include "local_sockets.h"
#include "win32compat.h"

namespace {

// Output a client may leave unread before it is dropped; well above any
// burst of notices, small enough that a stuck reader costs little.
constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
// Connections beyond this wait in the backlog.
constexpr std::size_t kMaxClients = 256;
// One read per client per turn keeps a flooding client from starving others.
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// Reclaim the sent front of an output queue once it grows past this.
constexpr std::size_t kCompactBytes = 64 * 1024;

using CallbackList = std::vector<std::shared_ptr<IPCMessageCallback>>;

struct RouterClient {
    explicit RouterClient(int fd) : sock(fd) {}
    ipc::UniqueFd sock;
    ipc::LineBuffer in;
    std::string out;
    std::size_t outPos = 0;  // bytes of `out` already sent
    bool registered = false;
    std::int32_t moduleCode = 0;
    bool dead = false;

    std::size_t Pending() const { return out.size() - outPos; }
};

enum class Probe { Listening, NotListening, Failed };

// Whether a router already listens on `path`.
Probe ProbeListener(const std::string& path) {
    sockaddr_un addr{};
    if (!ipc::MakeUnixAddress(path, addr)) return Probe::Failed;
    ipc::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.IsValid()) return Probe::Failed;
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return Probe::Listening;
    // A full backlog still means somebody listens.
    if (errno == EAGAIN) return Probe::Listening;
    if (errno == ECONNREFUSED || errno == ENOENT) return Probe::NotListening;
    return Probe::Failed;
}

}  // namespace

struct IPCMessageRouter::Impl {
    explicit Impl(std::wstring name) : pipeName(std::move(name)) {}

    const std::wstring pipeName;
    const ipc::WakeFd wake;

    std::mutex localsMutex;
    std::map<std::int32_t, CallbackList> locals;  // guarded by localsMutex

    // Start, Stop and the destructor, serialised by lifecycleMutex.
    std::mutex lifecycleMutex;
    std::thread thread;
    ipc::UniqueFd listenSock;
    // The checked pipes folder, held while the socket file in it is ours.
    compat::SocketFolder pipesFolder;
    std::string socketFile;
    dev_t socketDev = 0;
    ino_t socketIno = 0;
    std::atomic<bool> stopping{false};

    std::mutex drainMutex;
    std::condition_variable drainDone;
    bool running = false;               // guarded by drainMutex; the thread serves drains
    std::uint64_t drainRequested = 0;   // guarded by drainMutex
    std::uint64_t drainCompleted = 0;   // guarded by drainMutex, written by the router thread
    std::thread::id routerThread;       // guarded by drainMutex

    // Router thread only.
    std::vector<std::unique_ptr<RouterClient>> clients;

    bool StartLocked();
    void StopLocked();
    void RemoveSocketFile();

    void Run();
    void AcceptAll();
    std::size_t ReadOnce(RouterClient& c);
    void DrainPass();
    void HandleLine(RouterClient& c, const std::string& line);
    void Route(ipc::ParsedMessage& message);
    void Enqueue(RouterClient& c, const std::string& bytes);
    void Flush(RouterClient& c);
};

bool IPCMessageRouter::Impl::StartLocked() {
    if (thread.joinable()) {
        if (!stopping) return true;
        StopLocked();  // a stop requested from the router's own thread, not finished yet
    }
    if (!wake.IsValid()) return false;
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
    if (!ipc::MakeUnixAddress(address, addr)) return false;
    const int dir = folder.Fd();
    struct stat st {};
    if (::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // Never remove something that is not a socket, nor a live router's socket.
        if (!S_ISSOCK(st.st_mode)) return false;
        if (ProbeListener(address) != Probe::NotListening) return false;
        ::unlinkat(dir, file.c_str(), 0);
    }
    ipc::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.IsValid()) return false;
    if (::bind(sock.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
    // The folder is already private; the socket file is made owner-only as well.
    if (::fchmodat(dir, file.c_str(), 0600, 0) != 0 || ::fstatat(dir, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::listen(sock.Get(), SOMAXCONN) != 0) {
        ::unlinkat(dir, file.c_str(), 0);
        return false;
    }
    pipesFolder = std::move(folder);
    socketFile = file;
    socketDev = st.st_dev;
    socketIno = st.st_ino;
    listenSock = std::move(sock);
    stopping = false;
    {
        std::lock_guard<std::mutex> lock(drainMutex);
        running = true;
    }
    try {
        thread = std::thread([this] { Run(); });
    } catch (...) {
        {
            std::lock_guard<std::mutex> lock(drainMutex);
            running = false;
        }
        listenSock.Close();
        RemoveSocketFile();
        return false;
    }
    return true;
}

void IPCMessageRouter::Impl::StopLocked() {
    if (!thread.joinable()) return;
    stopping = true;
    wake.Signal();
    // From a local receiver: the thread ends after this callback, and the
    // next Start, Stop or the destructor joins it.
    if (thread.get_id() == std::this_thread::get_id()) return;
    thread.join();
    listenSock.Close();
    RemoveSocketFile();
}

void IPCMessageRouter::Impl::RemoveSocketFile() {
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

void IPCMessageRouter::Impl::Run() {
    ipc::SetThreadName("ipc-router");
    {
        std::lock_guard<std::mutex> lock(drainMutex);
        routerThread = std::this_thread::get_id();
    }
    std::vector<pollfd> fds;
    while (!stopping) {
        const std::size_t polled = clients.size();
        fds.clear();
        fds.push_back({polled < kMaxClients ? listenSock.Get() : -1, POLLIN, 0});
        fds.push_back({wake.Get(), POLLIN, 0});
        for (const auto& c : clients)
            fds.push_back({c->sock.Get(), static_cast<short>(POLLIN | (c->Pending() > 0 ? POLLOUT : 0)), 0});
        const int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1);
        if (rc < 0) continue;  // EINTR; nothing else can fail with valid arguments
        if ((fds[1].revents & POLLIN) != 0) wake.Consume();
        if (stopping) break;
        if ((fds[0].revents & POLLIN) != 0) AcceptAll();
        for (std::size_t i = 0; i < polled; ++i) {
            RouterClient& c = *clients[i];
            const short revents = fds[i + 2].revents;
            if (c.dead || revents == 0) continue;
            if ((revents & POLLOUT) != 0) Flush(c);
            if ((revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0 && !c.dead) {
                if ((revents & POLLNVAL) != 0) c.dead = true;
                else ReadOnce(c);
            }
        }
        std::uint64_t target = 0;
        bool drain = false;
        {
            std::lock_guard<std::mutex> lock(drainMutex);
            target = drainRequested;
            drain = target > drainCompleted;
        }
        if (drain) {
            DrainPass();
            {
                std::lock_guard<std::mutex> lock(drainMutex);
                drainCompleted = target;
            }
            drainDone.notify_all();
        }
        std::erase_if(clients, [](const std::unique_ptr<RouterClient>& c) { return c->dead; });
    }
    clients.clear();
    {
        std::lock_guard<std::mutex> lock(drainMutex);
        running = false;
        routerThread = std::thread::id();
    }
    drainDone.notify_all();
}

void IPCMessageRouter::Impl::AcceptAll() {
    while (clients.size() < kMaxClients) {
        const int fd = ::accept4(listenSock.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // EAGAIN, or out of descriptors: the rest waits in the backlog
        }
        // Another user's client is closed unanswered, before its hello.
        std::string reason;
        if (!compat::CheckPeer(fd, reason)) {
            ::close(fd);
            compat::ReportRefusal("refusing a client of the router: ", reason);
            continue;
        }
        try {
            clients.push_back(std::make_unique<RouterClient>(fd));
        } catch (...) {
            ::close(fd);
            return;
        }
    }
}

// Reads one chunk and handles its complete lines; returns the bytes read.
std::size_t IPCMessageRouter::Impl::ReadOnce(RouterClient& c) {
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
    try {
        c.in.Append(buf, static_cast<std::size_t>(n));
        std::string line;
        while (!c.dead) {
            const auto status = c.in.Next(line);
            if (status == ipc::LineBuffer::Status::NeedMore) break;
            if (status == ipc::LineBuffer::Status::TooLong) {
                c.dead = true;
                break;
            }
            HandleLine(c, line);
        }
    } catch (...) {
        c.dead = true;  // out of memory on this client's account
    }
    return static_cast<std::size_t>(n);
}

// Everything clients wrote before the drain request: connections still in
// the backlog first, then every byte already queued on each socket.
void IPCMessageRouter::Impl::DrainPass() {
    AcceptAll();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        RouterClient& c = *clients[i];
        int queued = 0;
        if (c.dead || ::ioctl(c.sock.Get(), FIONREAD, &queued) != 0) continue;
        // Bounded by what was queued at the start, so a client that keeps
        // writing cannot hold the drain forever.
        std::size_t left = queued > 0 ? static_cast<std::size_t>(queued) : 0;
        while (left > 0 && !c.dead) {
            const std::size_t n = ReadOnce(c);
            if (n == 0) break;
            left = n >= left ? 0 : left - n;
        }
    }
}

void IPCMessageRouter::Impl::HandleLine(RouterClient& c, const std::string& line) {
    ipc::ParsedLine parsed = ipc::ParseLine(line);
    if (!c.registered) {
        // Until its hello a client is nobody; what it sends is dropped.
        if (parsed.kind != ipc::ParsedLine::Kind::Hello) return;
        c.registered = true;
        c.moduleCode = parsed.moduleCode;
        Enqueue(c, ipc::RegisteredLine(parsed.moduleCode));
        return;
    }
    if (parsed.kind == ipc::ParsedLine::Kind::Message) Route(parsed.message);
}

void IPCMessageRouter::Impl::Route(ipc::ParsedMessage& message) {
    const std::int32_t target = message.item.targetModule;
    // Receivers get the record in its one canonical form, whatever field
    // order or omissions the sender used.
    std::string wire = IPCMessageToJson(message.Item());
    if (wire.empty()) return;
    wire += '\n';
    if (wire.size() <= ipc::kMaxLineBytes) {
        for (const auto& c : clients)
            if (c->registered && !c->dead && c->moduleCode == target) Enqueue(*c, wire);
    }
    CallbackList receivers;
    {
        std::lock_guard<std::mutex> lock(localsMutex);
        const auto it = locals.find(target);
        if (it != locals.end()) receivers = it->second;
    }
    for (const auto& receiver : receivers) {
        ipc::ParsedMessage copy = message;
        try {
            (*receiver)(copy.Item());
        } catch (...) {
            // A faulty receiver must not stop the router.
        }
    }
}

void IPCMessageRouter::Impl::Enqueue(RouterClient& c, const std::string& bytes) {
    if (c.Pending() + bytes.size() > kMaxQueuedBytes) {
        c.dead = true;  // it does not read: drop it rather than wait for it
        return;
    }
    if (c.outPos == c.out.size()) {
        c.out.clear();
        c.outPos = 0;
    }
    c.out += bytes;
    Flush(c);
}

void IPCMessageRouter::Impl::Flush(RouterClient& c) {
    while (c.Pending() > 0) {
        const ssize_t n = ::send(c.sock.Get(), c.out.data() + c.outPos, c.Pending(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.outPos += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        c.dead = true;
        return;
    }
    if (c.outPos == c.out.size()) {
        c.out.clear();
        c.outPos = 0;
    } else if (c.outPos >= kCompactBytes) {
        c.out.erase(0, c.outPos);
        c.outPos = 0;
    }
}

IPCMessageRouter::IPCMessageRouter(const std::wstring& pipeName) {
    try {
        impl_ = std::make_unique<Impl>(pipeName);
    } catch (...) {
        impl_.reset();
    }
}

IPCMessageRouter::~IPCMessageRouter() { Stop(); }

bool IPCMessageRouter::Start() {
    if (!impl_) return false;
    try {
        std::lock_guard<std::mutex> lock(impl_->lifecycleMutex);
        return impl_->StartLocked();
    } catch (...) {
        return false;
    }
}

void IPCMessageRouter::Stop() {
    if (!impl_) return;
    try {
        std::lock_guard<std::mutex> lock(impl_->lifecycleMutex);
        impl_->StopLocked();
    } catch (...) {
    }
}

void IPCMessageRouter::RegisterLocal(std::int32_t moduleCode, IPCMessageCallback callback) {
    if (!impl_ || !callback) return;
    try {
        auto shared = std::make_shared<IPCMessageCallback>(std::move(callback));
        std::lock_guard<std::mutex> lock(impl_->localsMutex);
        impl_->locals[moduleCode].push_back(std::move(shared));
    } catch (...) {
    }
}

void IPCMessageRouter::Drain() {
    if (!impl_) return;
    Impl& impl = *impl_;
    std::unique_lock<std::mutex> lock(impl.drainMutex);
    // From a local receiver the router is already busy routing.
    if (!impl.running || impl.routerThread == std::this_thread::get_id()) return;
    const std::uint64_t ticket = ++impl.drainRequested;
    impl.wake.Signal();
    impl.drainDone.wait(lock, [&] { return impl.drainCompleted >= ticket || !impl.running; });
}
