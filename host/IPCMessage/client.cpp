// IPCMessageClient: one connection to the host's router and one thread that
// reads it, runs the callbacks and reconnects when the router goes away
// (client_posix.cpp, client_win.cpp carry the bytes).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "IPCMessage.h"
#include "client_link.h"
#include "ipc_wire.h"
#include "ipc_thread.h"

namespace {

using ipc::Clock;
using namespace std::chrono_literals;

// The constructor waits this long for the router to confirm the hello, so
// that a message addressed to us right after construction is not lost.
constexpr auto kRegisterWaitInConstructor = 500ms;
// A router that never confirms the hello is treated as gone.
constexpr auto kRegisterTimeout = 2000ms;

using CallbackList = std::vector<std::shared_ptr<IPCMessageCallback>>;

// Shared by the client object and its thread, so that a client destroyed
// from inside its own callback stays alive until the thread is out.
struct ClientCore {
    ClientCore(std::int32_t code, const std::wstring& pipeName) : moduleCode(code), link(pipeName) {}

    const std::int32_t moduleCode;
    // The connection is replaced only on the callback thread (or in the
    // constructor, before that thread exists), always under ioMutex;
    // writers use it under ioMutex, the callback thread reads it freely.
    ipc::ClientLink link;
    std::atomic<bool> stopping{false};

    std::mutex ioMutex;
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

    bool Connect() {
        try {
            if (!link.Open(ipc::HelloLine(moduleCode))) return false;
        } catch (...) {
            return false;  // out of memory: the next attempt may do better
        }
        std::lock_guard<std::mutex> lock(ioMutex);
        link.Adopt();
        registered = false;
        connected = false;
        in.Clear();
        helloDeadline = Clock::now() + kRegisterTimeout;
        return true;
    }

    void Disconnect() {
        std::lock_guard<std::mutex> lock(ioMutex);
        link.Close();
        registered = false;
        connected = false;
        in.Clear();
    }

    // Takes what arrived and handles every complete line. False when the
    // connection is finished (closed, failed, broken by a post, or a line
    // over the limit).
    bool ReadAndDispatch() {
        switch (link.Read(in)) {
            case ipc::ClientLink::ReadResult::Ended:
                return false;
            case ipc::ClientLink::ReadResult::Nothing:
                return true;
            case ipc::ClientLink::ReadResult::Bytes:
                break;
        }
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
            switch (link.Wait(deadline, false)) {
                case ipc::ClientLink::Event::Readable:
                    if (!ReadAndDispatch()) {
                        Disconnect();
                        return;
                    }
                    break;
                case ipc::ClientLink::Event::Ended:
                    Disconnect();
                    return;
                case ipc::ClientLink::Event::TimedOut:
                    return;
                case ipc::ClientLink::Event::Again:
                    break;
            }
        }
    }

    void Run() {
        ipc::SetThreadName("ipc-client");
        {
            std::lock_guard<std::mutex> lock(cbMutex);
            callbackThread = std::this_thread::get_id();
        }
        while (!stopping) {
            if (!link.IsOpen() && !Connect()) {
                link.PauseBeforeRetry();
                continue;
            }
            const auto event = link.Wait(registered ? Clock::time_point::max() : helloDeadline, true);
            if (stopping) break;
            switch (event) {
                case ipc::ClientLink::Event::Readable:
                    if (!ReadAndDispatch()) Disconnect();
                    break;
                case ipc::ClientLink::Event::Ended:
                    Disconnect();
                    break;
                case ipc::ClientLink::Event::TimedOut:
                    if (!registered) Disconnect();
                    break;
                case ipc::ClientLink::Event::Again:
                    break;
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
        impl->core = std::make_shared<ClientCore>(moduleCode, pipeName);
        ClientCore& core = *impl->core;
        if (!core.link.Usable()) return;
        if (core.link.Named() && core.Connect()) core.WaitForRegistration(Clock::now() + kRegisterWaitInConstructor);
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
    impl_->core->link.Wake();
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
        if (!core.registered || !core.link.IsOpen()) return false;
        return core.link.Post(line);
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
