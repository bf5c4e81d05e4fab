// IPCMessageClient: one connection to the host's router and one thread that
// reads it, runs the callbacks and reconnects when the router goes away.
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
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

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The constructor waits this long for the router to confirm the hello, so
// that a message addressed to us right after construction is not lost.
constexpr auto kRegisterWaitInConstructor = 500ms;
// A router that never confirms the hello is treated as gone.
constexpr auto kRegisterTimeout = 2000ms;
// Pause between attempts while the router is away.
constexpr auto kReconnectInterval = 150ms;
// A router that reads nothing for this long breaks the connection.
constexpr auto kPostTimeout = 1000ms;
// Without a wake-up fd the thread falls back to checking its stop flag this often.
constexpr int kFallbackPollMs = 20;
constexpr std::size_t kReadChunkBytes = 16 * 1024;

using CallbackList = std::vector<std::shared_ptr<IPCMessageCallback>>;

// Shared by the client object and its thread, so that a client destroyed
// from inside its own callback stays alive until the thread is out.
struct ClientCore {
    ClientCore(std::int32_t code, std::string socketFile) : moduleCode(code), file(std::move(socketFile)) {}

    const std::int32_t moduleCode;
    const std::string file;  // the pipe's socket in <run>/pipes; empty for a name that is no pipe
    const ipc::WakeFd wake;
    std::atomic<bool> stopping{false};

    // The socket is replaced only on the callback thread (or in the
    // constructor, before that thread exists), always under ioMutex;
    // writers use it under ioMutex, the callback thread reads it freely.
    std::mutex ioMutex;
    ipc::UniqueFd sock;
    bool registered = false;  // guarded by ioMutex, written by the callback thread
    std::atomic<bool> connected{false};

    // Callback thread only.
    ipc::LineBuffer in;
    Clock::time_point helloDeadline{};

    std::mutex cbMutex;
    std::condition_variable cbIdle;
    std::map<std::int32_t, CallbackList> callbacks;  // guarded by cbMutex
    std::uint64_t cbGeneration = 0;                  // guarded by cbMutex; bumped by every unregister
    bool cbRunning = false;                          // guarded by cbMutex
    std::thread::id callbackThread;                  // guarded by cbMutex

    // The router's socket, reached through the checked pipes folder and
    // served by this user or root; anything else gets no hello.
    ipc::UniqueFd ConnectToRouter() const {
        if (file.empty()) return ipc::UniqueFd();
        compat::SocketFolder folder;
        std::string reason;
        const compat::FolderResult result = compat::OpenSocketFolder(compat::kPipesFolder, false, folder, reason);
        if (result == compat::FolderResult::Refused) compat::ReportRefusal(reason);
        if (result != compat::FolderResult::Ready) return ipc::UniqueFd();
        ipc::UniqueFd fd = ipc::ConnectUnix(folder.Entry(file));
        if (fd.IsValid() && !compat::CheckPeer(fd.Get(), reason)) {
            compat::ReportRefusal("refusing the router at " + folder.Path() + "/" + file + ": " + reason);
            fd.Close();
        }
        return fd;
    }

    bool Connect() {
        ipc::UniqueFd fd;
        try {
            fd = ConnectToRouter();
            if (!fd.IsValid()) return false;
            if (!ipc::SendAll(fd.Get(), ipc::HelloLine(moduleCode), Clock::now() + kPostTimeout)) return false;
        } catch (...) {
            return false;  // out of memory: the next attempt may do better
        }
        std::lock_guard<std::mutex> lock(ioMutex);
        sock = std::move(fd);
        registered = false;
        connected = false;
        in.Clear();
        helloDeadline = Clock::now() + kRegisterTimeout;
        return true;
    }

    void Disconnect() {
        std::lock_guard<std::mutex> lock(ioMutex);
        sock.Close();
        registered = false;
        connected = false;
        in.Clear();
    }

    int CapTimeout(int timeoutMs) const {
        if (wake.IsValid()) return timeoutMs;
        return (timeoutMs < 0 || timeoutMs > kFallbackPollMs) ? kFallbackPollMs : timeoutMs;
    }

    // Reads what is there and handles every complete line. False when the
    // connection is finished (closed, failed or a line over the limit).
    bool ReadAndDispatch() {
        char buf[kReadChunkBytes];
        const ssize_t n = ::recv(sock.Get(), buf, sizeof buf, 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        in.Append(buf, static_cast<std::size_t>(n));
        return HandleBufferedLines();
    }

    bool HandleBufferedLines() {
        std::string line;
        while (!stopping) {
            switch (in.Next(line)) {
                case ipc::LineBuffer::Status::NeedMore:
                    return true;
                case ipc::LineBuffer::Status::TooLong:
                    return false;
                case ipc::LineBuffer::Status::Line:
                    HandleLine(line);
                    break;
            }
        }
        return true;
    }

    void HandleLine(const std::string& line) {
        ipc::ParsedLine parsed = ipc::ParseLine(line);
        if (parsed.kind == ipc::ParsedLine::Kind::Registered) {
            std::lock_guard<std::mutex> lock(ioMutex);
            registered = true;
            connected = true;
        } else if (parsed.kind == ipc::ParsedLine::Kind::Message) {
            Dispatch(parsed.message);
        }
    }

    void Dispatch(const ipc::ParsedMessage& message) {
        CallbackList list;
        std::uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(cbMutex);
            const auto it = callbacks.find(message.item.msgId);
            if (it == callbacks.end() || it->second.empty()) return;
            list = it->second;
            generation = cbGeneration;
            cbRunning = true;
        }
        for (const auto& callback : list) {
            {
                // An unregister that came in meanwhile removed the rest.
                std::lock_guard<std::mutex> lock(cbMutex);
                if (cbGeneration != generation || stopping) break;
            }
            ipc::ParsedMessage copy = message;  // each callback may change its record
            try {
                (*callback)(copy.Item());
            } catch (...) {
                // A throwing callback must not end the client's thread.
            }
        }
        {
            std::lock_guard<std::mutex> lock(cbMutex);
            cbRunning = false;
        }
        cbIdle.notify_all();
    }

    // Used by the constructor: reads until the router confirms the hello.
    void WaitForRegistration(Clock::time_point deadline) {
        while (!registered) {
            const int timeoutMs = ipc::PollTimeoutMs(deadline);
            if (timeoutMs == 0) return;
            pollfd p{sock.Get(), POLLIN, 0};
            const int rc = ::poll(&p, 1, timeoutMs);
            if (rc < 0 && errno != EINTR) return;
            if (rc > 0 && !ReadAndDispatch()) {
                Disconnect();
                return;
            }
        }
    }

    void WaitForWake(int timeoutMs) {
        pollfd p{wake.Get(), POLLIN, 0};
        if (::poll(&p, 1, CapTimeout(timeoutMs)) > 0) wake.Consume();
    }

    void Run() {
        ipc::SetThreadName("ipc-client");
        {
            std::lock_guard<std::mutex> lock(cbMutex);
            callbackThread = std::this_thread::get_id();
        }
        const int reconnectMs = static_cast<int>(kReconnectInterval.count());
        while (!stopping) {
            if (!sock.IsValid() && !Connect()) {
                WaitForWake(reconnectMs);
                continue;
            }
            pollfd fds[2] = {{sock.Get(), POLLIN, 0}, {wake.Get(), POLLIN, 0}};
            const int timeoutMs = CapTimeout(registered ? -1 : ipc::PollTimeoutMs(helloDeadline));
            const int rc = ::poll(fds, 2, timeoutMs);
            if (rc < 0) {
                if (errno != EINTR) WaitForWake(reconnectMs);
                continue;
            }
            if ((fds[1].revents & POLLIN) != 0) wake.Consume();
            if (stopping) break;
            if (fds[0].revents != 0) {
                if (!ReadAndDispatch()) Disconnect();
            } else if (!registered && Clock::now() >= helloDeadline) {
                Disconnect();
            }
        }
        Disconnect();
    }
};

}  // namespace

struct IPCMessageClient::Impl {
    std::shared_ptr<ClientCore> core;
    std::thread thread;
};

IPCMessageClient::IPCMessageClient(std::int32_t moduleCode, bool /*flagA*/, bool /*flagB*/,
                                   const std::wstring& pipeName) {
    try {
        auto impl = std::make_unique<Impl>();
        impl->core = std::make_shared<ClientCore>(moduleCode, compat::PipeSocketFile(pipeName));
        ClientCore& core = *impl->core;
        if (!core.file.empty() && core.Connect()) core.WaitForRegistration(Clock::now() + kRegisterWaitInConstructor);
        impl->thread = std::thread([core = impl->core] { core->Run(); });
        impl_ = std::move(impl);
    } catch (...) {
        // No memory or no thread: the client stays unconnected and every
        // call on it fails quietly.
        impl_.reset();
    }
}

IPCMessageClient::~IPCMessageClient() {
    if (!impl_) return;
    impl_->core->stopping = true;
    impl_->core->wake.Signal();
    if (!impl_->thread.joinable()) return;
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        // Destroyed from inside a callback: the thread holds its own
        // reference to the core and leaves as soon as the callback returns.
        impl_->thread.detach();
    } else {
        impl_->thread.join();
    }
}

void IPCMessageClient::RegisterMessageCallback(std::int32_t msgId, IPCMessageCallback callback) {
    if (!impl_ || !callback) return;
    try {
        auto shared = std::make_shared<IPCMessageCallback>(std::move(callback));
        ClientCore& core = *impl_->core;
        std::lock_guard<std::mutex> lock(core.cbMutex);
        core.callbacks[msgId].push_back(std::move(shared));
    } catch (...) {
    }
}

bool IPCMessageClient::PostIPCMessage(const TagIPCMessageItem& item) const {
    if (!impl_) return false;
    try {
        std::string line = IPCMessageToJson(item);
        if (line.empty()) return false;
        line += '\n';
        if (line.size() > ipc::kMaxLineBytes) return false;
        ClientCore& core = *impl_->core;
        std::lock_guard<std::mutex> lock(core.ioMutex);
        if (!core.registered || !core.sock.IsValid()) return false;
        if (!ipc::SendAll(core.sock.Get(), line, Clock::now() + kPostTimeout)) {
            // Part of a line may be out: the stream is unusable. The callback
            // thread sees the shutdown and reconnects.
            ::shutdown(core.sock.Get(), SHUT_RDWR);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool IPCMessageClient::UnRegisterMessageCallbackAll() {
    if (!impl_) return true;
    ClientCore& core = *impl_->core;
    std::unique_lock<std::mutex> lock(core.cbMutex);
    core.callbacks.clear();
    ++core.cbGeneration;
    if (core.callbackThread != std::this_thread::get_id()) core.cbIdle.wait(lock, [&] { return !core.cbRunning; });
    return true;
}

bool IPCMessageClient::IsConnected() const { return impl_ && impl_->core->connected.load(); }
