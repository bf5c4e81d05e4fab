// IPCMessageRouter on Windows: the host's end of the named pipe. One thread
// waits on the listening instance and on every client's pending read and
// write; all I/O is overlapped, so nothing a client does can block it.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "IPCMessage.h"
#include "ipc_wire.h"
#include "pipe.h"

namespace {

// Output a client may leave unread before it is dropped; well above any
// burst of notices, small enough that a stuck reader costs little.
constexpr std::size_t kMaxQueuedBytes = 1024 * 1024;
// One wait covers at most 64 handles: the wake-up, the listener and two
// per client. Connections beyond this wait as the system's busy instances
// do (clients retry).
constexpr std::size_t kMaxClients = (MAXIMUM_WAIT_OBJECTS - 2) / 2;
constexpr DWORD kReadChunkBytes = 64 * 1024;
constexpr DWORD kPipeBufferBytes = 64 * 1024;

using CallbackList = std::vector<std::shared_ptr<IPCMessageCallback>>;

// One overlapped operation: its event, its record and whether the system
// still owns it.
struct Operation {
    ipc::UniqueHandle event = ipc::MakeEvent(true);
    OVERLAPPED ov{};
    bool pending = false;

    OVERLAPPED* Begin() {
        ov = OVERLAPPED{};
        ov.hEvent = event.Get();
        ResetEvent(event.Get());
        return &ov;
    }
    bool Done() const { return pending && WaitForSingleObject(event.Get(), 0) == WAIT_OBJECT_0; }
    // Cancels and waits, so the record and its buffer may be freed.
    void Abandon(HANDLE file) {
        if (!pending) return;
        CancelIoEx(file, &ov);
        DWORD n = 0;
        GetOverlappedResult(file, &ov, &n, TRUE);
        pending = false;
    }
};

struct RouterClient {
    explicit RouterClient(ipc::UniqueHandle handle) : pipe(std::move(handle)) {}
    ~RouterClient() {
        read.Abandon(pipe.Get());
        write.Abandon(pipe.Get());
        DisconnectNamedPipe(pipe.Get());
    }
    RouterClient(const RouterClient&) = delete;
    RouterClient& operator=(const RouterClient&) = delete;

    ipc::UniqueHandle pipe;
    Operation read;
    Operation write;
    std::vector<char> readBuf = std::vector<char>(kReadChunkBytes);
    ipc::LineBuffer in;
    std::string inFlight;  // the bytes of the pending write
    std::string out;       // queued behind it
    bool registered = false;
    std::int32_t moduleCode = 0;
    bool dead = false;

    bool Valid() const { return read.event.IsValid() && write.event.IsValid(); }
    std::size_t Pending() const { return inFlight.size() + out.size(); }
};

}  // namespace

struct IPCMessageRouter::Impl {
    explicit Impl(std::wstring name) : pipeName(std::move(name)) {}

    const std::wstring pipeName;
    const ipc::UniqueHandle wake = ipc::MakeEvent(false);

    std::mutex localsMutex;
    std::map<std::int32_t, CallbackList> locals;  // guarded by localsMutex

    // Start, Stop and the destructor, serialised by lifecycleMutex.
    std::mutex lifecycleMutex;
    std::thread thread;
    std::wstring path;
    ipc::OwnerOnlySecurity security;
    std::atomic<bool> stopping{false};

    std::mutex drainMutex;
    std::condition_variable drainDone;
    bool running = false;              // guarded by drainMutex; the thread serves drains
    std::uint64_t drainRequested = 0;  // guarded by drainMutex
    std::uint64_t drainCompleted = 0;  // guarded by drainMutex, written by the router thread
    std::thread::id routerThread;      // guarded by drainMutex

    // The listening instance: made by Start, then owned by the router thread.
    ipc::UniqueHandle listener;
    Operation connect;
    bool connectedAtOnce = false;  // the client came before the wait began: no I/O to take
    // Router thread only.
    std::vector<std::unique_ptr<RouterClient>> clients;

    bool StartLocked();
    void StopLocked();

    ipc::UniqueHandle NewInstance(bool first);
    bool ArmListener();
    void AcceptPending();
    void Run();
    void StartRead(RouterClient& c);
    std::size_t FinishRead(RouterClient& c);
    void DrainPass();
    void HandleLine(RouterClient& c, const std::string& line);
    void Route(ipc::ParsedMessage& message);
    void Enqueue(RouterClient& c, const std::string& bytes);
    void StartWrite(RouterClient& c);
    void FinishWrite(RouterClient& c);
};

ipc::UniqueHandle IPCMessageRouter::Impl::NewInstance(bool first) {
    // The first instance also claims the name: it fails when another router
    // already has instances of it.
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return ipc::UniqueHandle(CreateNamedPipeW(path.c_str(), openMode,
                                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                                  PIPE_REJECT_REMOTE_CLIENTS,
                                              PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0,
                                              security.Get()));
}

bool IPCMessageRouter::Impl::StartLocked() {
    if (thread.joinable()) {
        if (!stopping) return true;
        StopLocked();  // a stop requested from the router's own thread, not finished yet
    }
    if (!wake.IsValid() || !connect.event.IsValid() || security.Get() == nullptr) return false;
    path = ipc::PipePath(pipeName);
    if (path.empty()) return false;
    // Another router of that name, serving or busy, keeps the name: the
    // first-instance flag alone is not honoured everywhere (Wine).
    if (WaitNamedPipeW(path.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    listener = NewInstance(true);
    if (!listener.IsValid()) return false;
    if (!ArmListener()) {
        listener.Close();
        return false;
    }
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
        connect.Abandon(listener.Get());
        listener.Close();
        return false;
    }
    return true;
}

void IPCMessageRouter::Impl::StopLocked() {
    if (!thread.joinable()) return;
    stopping = true;
    SetEvent(wake.Get());
    // From a local receiver: the thread ends after this callback, and the
    // next Start, Stop or the destructor joins it.
    if (thread.get_id() == std::this_thread::get_id()) return;
    thread.join();
    connect.Abandon(listener.Get());
    listener.Close();
}

// Waits for the next client on the listening instance. False when the
// instance is unusable.
bool IPCMessageRouter::Impl::ArmListener() {
    if (ConnectNamedPipe(listener.Get(), connect.Begin())) {
        connect.pending = true;  // completed at once; its event is set
        return true;
    }
    switch (GetLastError()) {
        case ERROR_IO_PENDING:
            connect.pending = true;
            return true;
        case ERROR_PIPE_CONNECTED:
            // A client came between the instance's creation and this call.
            connect.pending = true;
            connectedAtOnce = true;
            SetEvent(connect.event.Get());
            return true;
        default:
            return false;
    }
}

// Takes a connected client off the listener and puts a new instance in its place.
void IPCMessageRouter::Impl::AcceptPending() {
    if (!connect.Done()) return;
    DWORD n = 0;
    const bool connected = connectedAtOnce || GetOverlappedResult(listener.Get(), &connect.ov, &n, FALSE);
    connect.pending = false;
    connectedAtOnce = false;
    if (connected) {
        try {
            auto client = std::make_unique<RouterClient>(std::move(listener));
            if (client->Valid()) {
                StartRead(*client);
                clients.push_back(std::move(client));
            }
        } catch (...) {
            // Out of memory on this client's account: it is dropped.
        }
    }
    listener.Close();
    if (clients.size() < kMaxClients) {
        listener = NewInstance(false);
        if (listener.IsValid() && !ArmListener()) listener.Close();
    }
}

void IPCMessageRouter::Impl::Run() {
    ipc::SetThreadName(L"ipc-router");
    {
        std::lock_guard<std::mutex> lock(drainMutex);
        routerThread = std::this_thread::get_id();
    }
    std::vector<HANDLE> waits;
    while (!stopping) {
        waits.clear();
        waits.push_back(wake.Get());
        // A listener lost to a full table or a failed instance is made again
        // as soon as there is room.
        if (!listener.IsValid() && clients.size() < kMaxClients) {
            listener = NewInstance(false);
            if (listener.IsValid() && !ArmListener()) listener.Close();
        }
        if (listener.IsValid() && connect.pending) waits.push_back(connect.event.Get());
        for (const auto& c : clients) {
            if (c->read.pending) waits.push_back(c->read.event.Get());
            if (c->write.pending) waits.push_back(c->write.event.Get());
        }
        // Without a listener (no instance could be made) check back soon.
        const DWORD timeoutMs = listener.IsValid() ? INFINITE : 100;
        WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeoutMs);
        if (stopping) break;
        AcceptPending();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            RouterClient& c = *clients[i];
            if (!c.dead && c.write.Done()) FinishWrite(c);
            if (!c.dead && c.read.Done()) {
                FinishRead(c);
                if (!c.dead) StartRead(c);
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

void IPCMessageRouter::Impl::StartRead(RouterClient& c) {
    if (c.read.pending || c.dead) return;
    if (!ReadFile(c.pipe.Get(), c.readBuf.data(), kReadChunkBytes, nullptr, c.read.Begin()) &&
        GetLastError() != ERROR_IO_PENDING) {
        c.dead = true;  // gone already
        return;
    }
    c.read.pending = true;
}

// Takes one completed read and handles its complete lines; returns the bytes read.
std::size_t IPCMessageRouter::Impl::FinishRead(RouterClient& c) {
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(c.pipe.Get(), &c.read.ov, &n, FALSE);
    c.read.pending = false;
    if (!ok || n == 0) {
        c.dead = true;
        return 0;
    }
    try {
        c.in.Append(c.readBuf.data(), n);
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
    return n;
}

// Everything clients wrote before the drain request: a client connected to
// the listener first, then every byte already in each pipe.
void IPCMessageRouter::Impl::DrainPass() {
    AcceptPending();
    for (std::size_t i = 0; i < clients.size(); ++i) {
        RouterClient& c = *clients[i];
        if (c.dead) continue;
        DWORD queued = 0;
        if (!PeekNamedPipe(c.pipe.Get(), nullptr, 0, nullptr, &queued, nullptr)) queued = 0;
        // A read that completed already holds bytes taken before the peek.
        if (c.read.Done()) {
            FinishRead(c);
            StartRead(c);
        }
        // Bounded by what was queued at the start, so a client that keeps
        // writing cannot hold the drain forever.
        std::size_t left = queued;
        while (left > 0 && !c.dead) {
            // The data is there: the new read completes at once.
            if (WaitForSingleObject(c.read.event.Get(), 1000) != WAIT_OBJECT_0 || !c.read.pending) break;
            const std::size_t n = FinishRead(c);
            if (n == 0) break;
            StartRead(c);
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
    c.out += bytes;
    StartWrite(c);
}

void IPCMessageRouter::Impl::StartWrite(RouterClient& c) {
    if (c.write.pending || c.out.empty() || c.dead) return;
    c.inFlight.swap(c.out);
    c.out.clear();
    if (!WriteFile(c.pipe.Get(), c.inFlight.data(), static_cast<DWORD>(c.inFlight.size()), nullptr, c.write.Begin()) &&
        GetLastError() != ERROR_IO_PENDING) {
        c.dead = true;
        return;
    }
    c.write.pending = true;
}

void IPCMessageRouter::Impl::FinishWrite(RouterClient& c) {
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(c.pipe.Get(), &c.write.ov, &n, FALSE);
    c.write.pending = false;
    if (!ok) {
        c.dead = true;
        return;
    }
    // A short write leaves its rest at the front of the queue.
    if (n < c.inFlight.size()) c.out.insert(0, c.inFlight, n, std::string::npos);
    c.inFlight.clear();
    StartWrite(c);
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
    SetEvent(impl.wake.Get());
    impl.drainDone.wait(lock, [&] { return impl.drainCompleted >= ticket || !impl.running; });
}
