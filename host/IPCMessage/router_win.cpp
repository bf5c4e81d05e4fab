// The router's system side on Windows: the named pipe. One thread waits on
// the listening instance and on every client's pending read and write; all
// I/O is overlapped, so nothing a client does can block it.
#include <windows.h>

#include "ipc_pipe.h"
#include "router_system.h"

namespace ipc {

namespace {

// One wait covers at most 64 handles: the wake-up, the listener and two
// per client. Connections beyond this wait as the system's busy instances
// do (clients retry) while registered clients hold every slot (see Admit for
// the others).
constexpr std::size_t kMaxClients = (MAXIMUM_WAIT_OBJECTS - 2) / 2;
constexpr DWORD kReadChunkBytes = 64 * 1024;
constexpr DWORD kPipeBufferBytes = 64 * 1024;

// One overlapped operation: its event, its record and whether the system
// still owns it.
struct Operation {
    UniqueHandle event = MakeEvent(true);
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

struct RouterClient final : RouterPeer {
    explicit RouterClient(UniqueHandle handle) : pipe(std::move(handle)) {}
    ~RouterClient() override {
        read.Abandon(pipe.Get());
        write.Abandon(pipe.Get());
        DisconnectNamedPipe(pipe.Get());
    }
    RouterClient(const RouterClient&) = delete;
    RouterClient& operator=(const RouterClient&) = delete;

    UniqueHandle pipe;
    Operation read;
    Operation write;
    std::vector<char> readBuf = std::vector<char>(kReadChunkBytes);
    std::string inFlight;  // the bytes of the pending write
    std::string out;       // queued behind it

    bool Valid() const { return read.event.IsValid() && write.event.IsValid(); }
    std::size_t Pending() const override { return inFlight.size() + out.size(); }
    void Queue(const std::string& bytes) override {
        out += bytes;
        StartWrite();
    }
    void StartRead();
    std::size_t FinishRead(RouterRules& rules);
    void StartWrite();
    void FinishWrite();
};

RouterClient& Client(const std::unique_ptr<RouterPeer>& peer) { return static_cast<RouterClient&>(*peer); }

// The wait's time-out: until `wakeBy`, and no more than `limit`.
DWORD WaitMilliseconds(Clock::time_point wakeBy, DWORD limit) {
    if (wakeBy == Clock::time_point::max()) return limit;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(wakeBy - Clock::now()).count();
    if (left <= 0) return 0;
    return static_cast<unsigned long long>(left) < limit ? static_cast<DWORD>(left) : limit;
}

void RouterClient::StartRead() {
    if (read.pending || dead) return;
    if (!ReadFile(pipe.Get(), readBuf.data(), kReadChunkBytes, nullptr, read.Begin()) &&
        GetLastError() != ERROR_IO_PENDING) {
        dead = true;  // gone already
        return;
    }
    read.pending = true;
}

// Takes one completed read and hands it to the rules; returns the bytes read.
std::size_t RouterClient::FinishRead(RouterRules& rules) {
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(pipe.Get(), &read.ov, &n, FALSE);
    read.pending = false;
    if (!ok || n == 0) {
        dead = true;
        return 0;
    }
    rules.Received(*this, readBuf.data(), n);
    return n;
}

void RouterClient::StartWrite() {
    if (write.pending || out.empty() || dead) return;
    inFlight.swap(out);
    out.clear();
    if (!WriteFile(pipe.Get(), inFlight.data(), static_cast<DWORD>(inFlight.size()), nullptr, write.Begin()) &&
        GetLastError() != ERROR_IO_PENDING) {
        dead = true;
        return;
    }
    write.pending = true;
}

void RouterClient::FinishWrite() {
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(pipe.Get(), &write.ov, &n, FALSE);
    write.pending = false;
    if (!ok) {
        dead = true;
        return;
    }
    // A short write leaves its rest at the front of the queue.
    if (n < inFlight.size()) out.insert(0, inFlight, n, std::string::npos);
    inFlight.clear();
    StartWrite();
}

}  // namespace

struct RouterSystem::State {
    const UniqueHandle wake = MakeEvent(false);
    std::wstring path;
    OwnerOnlySecurity security;
    // The listening instance: made by Listen, then owned by the router thread.
    UniqueHandle listener;
    Operation connect;
    bool connectedAtOnce = false;  // the client came before the wait began: no I/O to take
    std::vector<HANDLE> waits;     // router thread only

    UniqueHandle NewInstance(bool first);
    bool ArmListener();
    void Rearm();
    void AcceptPending(PeerList& clients);
};

RouterSystem::RouterSystem() : s_(std::make_unique<State>()) {}
RouterSystem::~RouterSystem() = default;

bool RouterSystem::Ready() const {
    return s_->wake.IsValid() && s_->connect.event.IsValid() && s_->security.Get() != nullptr;
}

void RouterSystem::Wake() { SetEvent(s_->wake.Get()); }

UniqueHandle RouterSystem::State::NewInstance(bool first) {
    // The first instance also claims the name: it fails when another router
    // already has instances of it.
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return UniqueHandle(CreateNamedPipeW(path.c_str(), openMode,
                                         PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                         PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0,
                                         security.Get()));
}

bool RouterSystem::Listen(const std::wstring& pipeName) {
    State& s = *s_;
    s.path = PipePath(pipeName);
    if (s.path.empty()) return false;
    // Another router of that name, serving or busy, keeps the name: the
    // first-instance flag alone is not honoured everywhere (Wine).
    if (WaitNamedPipeW(s.path.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) return false;
    s.listener = s.NewInstance(true);
    if (!s.listener.IsValid()) return false;
    if (!s.ArmListener()) {
        s.listener.Close();
        return false;
    }
    return true;
}

void RouterSystem::Unlisten() {
    s_->connect.Abandon(s_->listener.Get());
    s_->listener.Close();
}

// Waits for the next client on the listening instance. False when the
// instance is unusable.
bool RouterSystem::State::ArmListener() {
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

// A new listening instance in place of the one handed to a client.
void RouterSystem::State::Rearm() {
    listener = NewInstance(false);
    if (listener.IsValid() && !ArmListener()) listener.Close();
}

// Takes a connected client off the listener and puts a new instance in its place.
void RouterSystem::State::AcceptPending(PeerList& clients) {
    if (!connect.Done()) return;
    DWORD n = 0;
    const bool connected = connectedAtOnce || GetOverlappedResult(listener.Get(), &connect.ov, &n, FALSE);
    connect.pending = false;
    connectedAtOnce = false;
    if (connected) {
        try {
            auto client = std::make_unique<RouterClient>(std::move(listener));
            if (client->Valid()) {
                client->StartRead();
                Admit(clients, std::move(client), kMaxClients);
            }
        } catch (...) {
            // Out of memory on this client's account: it is dropped.
        }
    }
    listener.Close();
    if (MayAdmit(clients, kMaxClients)) Rearm();
}

void RouterSystem::Turn(PeerList& clients, RouterRules& rules, const std::atomic<bool>& stopping,
                        Clock::time_point wakeBy) {
    State& s = *s_;
    s.waits.clear();
    s.waits.push_back(s.wake.Get());
    // A listener lost to a full table or a failed instance is made again
    // as soon as there is room.
    if (!s.listener.IsValid() && MayAdmit(clients, kMaxClients)) s.Rearm();
    if (s.listener.IsValid() && s.connect.pending) s.waits.push_back(s.connect.event.Get());
    for (const auto& peer : clients) {
        const RouterClient& c = Client(peer);
        if (c.read.pending) s.waits.push_back(c.read.event.Get());
        if (c.write.pending) s.waits.push_back(c.write.event.Get());
    }
    // Without a listener (no instance could be made) check back soon; the
    // next hello deadline ends the wait too.
    const DWORD timeoutMs = WaitMilliseconds(wakeBy, s.listener.IsValid() ? INFINITE : 100);
    WaitForMultipleObjects(static_cast<DWORD>(s.waits.size()), s.waits.data(), FALSE, timeoutMs);
    if (stopping) return;
    s.AcceptPending(clients);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        RouterClient& c = Client(clients[i]);
        if (!c.dead && c.write.Done()) c.FinishWrite();
        if (!c.dead && c.read.Done()) {
            c.FinishRead(rules);
            if (!c.dead) c.StartRead();
        }
    }
}

void RouterSystem::DrainPass(PeerList& clients, RouterRules& rules) {
    s_->AcceptPending(clients);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        RouterClient& c = Client(clients[i]);
        if (c.dead) continue;
        DWORD queued = 0;
        if (!PeekNamedPipe(c.pipe.Get(), nullptr, 0, nullptr, &queued, nullptr)) queued = 0;
        // A read that completed already holds bytes taken before the peek.
        if (c.read.Done()) {
            c.FinishRead(rules);
            c.StartRead();
        }
        ReadQueued(queued, c, [&]() -> std::size_t {
            // The data is there: the new read completes at once.
            if (WaitForSingleObject(c.read.event.Get(), 1000) != WAIT_OBJECT_0 || !c.read.pending) return 0;
            const std::size_t n = c.FinishRead(rules);
            if (n != 0) c.StartRead();
            return n;
        });
    }
}

}  // namespace ipc
