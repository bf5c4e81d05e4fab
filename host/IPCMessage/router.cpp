// IPCMessageRouter: the host's end of the pipe. One thread serves every
// client (router_posix.cpp, router_win.cpp move the bytes); nothing a client
// does can block it. Here: who may talk, who gets a slot and for how long
// without a hello, where messages go, and the limits.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "IPCMessage.h"
#include "ipc_thread.h"
#include "ipc_wire.h"
#include "router_system.h"

namespace {

using CallbackList = std::vector<std::shared_ptr<IPCMessageCallback>>;

bool IsUnregistered(const std::unique_ptr<ipc::RouterPeer>& c) { return !c->dead && !c->registered; }

// When the router must look at the hello deadlines again.
ipc::Clock::time_point NextHelloDeadline(const ipc::PeerList& clients) {
    ipc::Clock::time_point next = ipc::Clock::time_point::max();
    for (const auto& c : clients)
        if (IsUnregistered(c) && c->helloDeadline < next) next = c->helloDeadline;
    return next;
}

// Closes every connection whose hello is overdue.
void CloseOverdue(ipc::PeerList& clients, ipc::Clock::time_point now) {
    for (const auto& c : clients)
        if (IsUnregistered(c) && now >= c->helloDeadline) c->dead = true;
}

}  // namespace

namespace ipc {

// The slots are for clients that said hello. A connection without one gets
// a slot only on loan: at most kMaxUnregistered such connections are kept,
// and a newer one takes the place of the oldest, so connections that never
// speak can neither lock the clients that do out nor hold on for more than
// kHelloTimeout. Our clients' hello comes with their connection and is read
// within the system's next turn, long before kMaxUnregistered newer
// connections can be taken (at most that many a turn); one pushed out all
// the same sees the connection end and connects again.
bool MayAdmit(const PeerList& clients, std::size_t slots) {
    std::size_t registered = 0;
    for (const auto& c : clients)
        if (!c->dead && c->registered) ++registered;
    return registered < slots;
}

bool Admit(PeerList& clients, std::unique_ptr<RouterPeer> peer, std::size_t slots) {
    if (!MayAdmit(clients, slots)) return false;
    std::erase_if(clients, [](const std::unique_ptr<RouterPeer>& c) { return c->dead; });
    std::size_t unregistered = static_cast<std::size_t>(std::count_if(clients.begin(), clients.end(), IsUnregistered));
    while (unregistered > 0 && (unregistered >= kMaxUnregistered || clients.size() >= slots)) {
        // The list is in the order the clients were taken: the first is the oldest.
        clients.erase(std::find_if(clients.begin(), clients.end(), IsUnregistered));
        --unregistered;
    }
    peer->helloDeadline = Clock::now() + kHelloTimeout;
    clients.push_back(std::move(peer));
    return true;
}

}  // namespace ipc

struct IPCMessageRouter::Impl final : ipc::RouterRules {
    explicit Impl(std::wstring name) : pipeName(std::move(name)) {}

    const std::wstring pipeName;
    ipc::RouterSystem system;

    std::mutex localsMutex;
    std::map<std::int32_t, CallbackList> locals;  // guarded by localsMutex

    // Start, Stop and the destructor, serialised by lifecycleMutex.
    std::mutex lifecycleMutex;
    std::thread thread;
    std::atomic<bool> stopping{false};

    std::mutex drainMutex;
    std::condition_variable drainDone;
    bool running = false;              // guarded by drainMutex; the thread serves drains
    std::uint64_t drainRequested = 0;  // guarded by drainMutex
    std::uint64_t drainCompleted = 0;  // guarded by drainMutex, written by the router thread
    std::thread::id routerThread;      // guarded by drainMutex

    // Router thread only.
    ipc::PeerList clients;

    bool StartLocked();
    void StopLocked();

    void Run();
    void Received(ipc::RouterPeer& c, const char* bytes, std::size_t n) override;
    void HandleLine(ipc::RouterPeer& c, const std::string& line);
    void Route(ipc::ParsedMessage& message);
    void Enqueue(ipc::RouterPeer& c, const std::string& bytes);
};

bool IPCMessageRouter::Impl::StartLocked() {
    if (thread.joinable()) {
        if (!stopping) return true;
        StopLocked();  // a stop requested from the router's own thread, not finished yet
    }
    if (!system.Ready()) return false;
    if (!system.Listen(pipeName)) return false;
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
        system.Unlisten();
        return false;
    }
    return true;
}

void IPCMessageRouter::Impl::StopLocked() {
    if (!thread.joinable()) return;
    stopping = true;
    system.Wake();
    // From a local receiver: the thread ends after this callback, and the
    // next Start, Stop or the destructor joins it.
    if (thread.get_id() == std::this_thread::get_id()) return;
    thread.join();
    system.Unlisten();
}

void IPCMessageRouter::Impl::Run() {
    ipc::SetThreadName("ipc-router");
    {
        std::lock_guard<std::mutex> lock(drainMutex);
        routerThread = std::this_thread::get_id();
    }
    while (!stopping) {
        system.Turn(clients, *this, stopping, NextHelloDeadline(clients));
        if (stopping) break;
        std::uint64_t target = 0;
        bool drain = false;
        {
            std::lock_guard<std::mutex> lock(drainMutex);
            target = drainRequested;
            drain = target > drainCompleted;
        }
        if (drain) {
            system.DrainPass(clients, *this);
            {
                std::lock_guard<std::mutex> lock(drainMutex);
                drainCompleted = target;
            }
            drainDone.notify_all();
        }
        CloseOverdue(clients, ipc::Clock::now());
        std::erase_if(clients, [](const std::unique_ptr<ipc::RouterPeer>& c) { return c->dead; });
    }
    clients.clear();
    {
        std::lock_guard<std::mutex> lock(drainMutex);
        running = false;
        routerThread = std::thread::id();
    }
    drainDone.notify_all();
}

void IPCMessageRouter::Impl::Received(ipc::RouterPeer& c, const char* bytes, std::size_t n) {
    try {
        c.in.Append(bytes, n);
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
}

void IPCMessageRouter::Impl::HandleLine(ipc::RouterPeer& c, const std::string& line) {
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

void IPCMessageRouter::Impl::Enqueue(ipc::RouterPeer& c, const std::string& bytes) {
    if (c.Pending() + bytes.size() > ipc::kMaxQueuedBytes) {
        c.dead = true;  // it does not read: drop it rather than wait for it
        return;
    }
    c.Queue(bytes);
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
    impl.system.Wake();
    impl.drainDone.wait(lock, [&] { return impl.drainCompleted >= ticket || !impl.running; });
}
