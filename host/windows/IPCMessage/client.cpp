// IPCMessageClient on Windows: one connection to the host's router over the
// named pipe and one thread that reads it, runs the callbacks and reconnects
// when the router goes away. Same lines and the same behaviour as the Linux
// client over its socket.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "IPCMessage.h"
#include "ipc_wire.h"
#include "pipe.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The constructor waits this long for the router to confirm the hello, so
// that a message addressed to us right after construction is not lost.
constexpr auto kRegisterWaitInConstructor = 500ms;
// A router that never confirms the hello is treated as gone.
constexpr auto kRegisterTimeout = 2000ms;
// Pause between attempts while the router is away (or all its instances are busy).
constexpr DWORD kReconnectIntervalMs = 150;
// A router that reads nothing for this long breaks the connection.
constexpr DWORD kPostTimeoutMs = 1000;
constexpr DWORD kReadChunkBytes = 16 * 1024;

using CallbackList = std::vector<std::shared_ptr<IPCMessageCallback>>;

DWORD MillisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(left);
}

// Shared by the client object and its thread, so that a client destroyed
// from inside its own callback stays alive until the thread is out.
struct ClientCore {
    ClientCore(std::int32_t code, std::wstring pipePath)
        : moduleCode(code), path(std::move(pipePath)), wake(ipc::MakeEvent(false)), readEvent(ipc::MakeEvent(true)) {}
    ~ClientCore() { Disconnect(); }

    const std::int32_t moduleCode;
    const std::wstring path;  // empty for a name that is no pipe
    const ipc::UniqueHandle wake;
    std::atomic<bool> stopping{false};

    // The pipe is replaced only on the callback thread (or in the
    // constructor, before that thread exists), always under ioMutex;
    // writers use it under ioMutex, the callback thread reads it freely.
    std::mutex ioMutex;
    ipc::UniqueHandle pipe;
    bool registered = false;  // guarded by ioMutex, written by the callback thread
    bool broken = false;      // guarded by ioMutex: a post failed half-way, nothing more may go out
    std::atomic<bool> connected{false};

    // The pending read: callback thread only (the constructor before it).
    const ipc::UniqueHandle readEvent;
    OVERLAPPED readOv{};
    bool readPending = false;
    char readBuf[kReadChunkBytes];
    ipc::LineBuffer in;
    Clock::time_point helloDeadline{};

    std::mutex cbMutex;
    std::condition_variable cbIdle;
    std::map<std::int32_t, CallbackList> callbacks;  // guarded by cbMutex
    std::uint64_t cbGeneration = 0;                  // guarded by cbMutex; bumped by every unregister
    bool cbRunning = false;                          // guarded by cbMutex
    std::thread::id callbackThread;                  // guarded by cbMutex

    bool Connect() {
        if (path.empty() || !readEvent.IsValid()) return false;
        ipc::UniqueHandle handle;
        try {
            // Identification only: the router may learn who we are, never act as us.
            handle.Reset(CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
            // No router, or every instance busy: the next attempt may do better.
            if (!handle.IsValid()) return false;
            // A pipe of that name served by another user gets no hello.
            if (!ipc::ServerIsTrusted(handle.Get())) return false;
            if (!ipc::WriteAll(handle.Get(), ipc::HelloLine(moduleCode), kPostTimeoutMs)) return false;
        } catch (...) {
            return false;  // out of memory: the next attempt may do better
        }
        std::lock_guard<std::mutex> lock(ioMutex);
        pipe = std::move(handle);
        registered = false;
        broken = false;
        connected = false;
        in.Clear();
        helloDeadline = Clock::now() + kRegisterTimeout;
        return true;
    }

    void Disconnect() {
        std::lock_guard<std::mutex> lock(ioMutex);
        if (readPending) {
            // The read's buffer and record may not be reused while the system owns them.
            CancelIoEx(pipe.Get(), &readOv);
            DWORD n = 0;
            GetOverlappedResult(pipe.Get(), &readOv, &n, TRUE);
            readPending = false;
        }
        pipe.Close();
        registered = false;
        connected = false;
        in.Clear();
    }

    // Makes sure a read is pending (or completed and waiting to be taken).
    // False when the connection is finished.
    bool StartRead() {
        if (readPending) return true;
        readOv = OVERLAPPED{};
        readOv.hEvent = readEvent.Get();
        if (!ReadFile(pipe.Get(), readBuf, sizeof readBuf, nullptr, &readOv) && GetLastError() != ERROR_IO_PENDING)
            return false;
        readPending = true;
        return true;
    }

    // Takes the completed read and handles every complete line. False when
    // the connection is finished (closed, failed, cancelled by a broken
    // post, or a line over the limit).
    bool FinishRead() {
        DWORD n = 0;
        const BOOL ok = GetOverlappedResult(pipe.Get(), &readOv, &n, FALSE);
        readPending = false;
        if (!ok || n == 0) return false;
        in.Append(readBuf, n);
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
            if (!StartRead()) {
                Disconnect();
                return;
            }
            const DWORD rc = WaitForSingleObject(readEvent.Get(), MillisecondsUntil(deadline));
            if (rc != WAIT_OBJECT_0) return;  // the thread takes the pending read over
            if (!FinishRead()) {
                Disconnect();
                return;
            }
        }
    }

    void Run() {
        ipc::SetThreadName(L"ipc-client");
        {
            std::lock_guard<std::mutex> lock(cbMutex);
            callbackThread = std::this_thread::get_id();
        }
        while (!stopping) {
            if (!pipe.IsValid() && !Connect()) {
                WaitForSingleObject(wake.Get(), kReconnectIntervalMs);
                continue;
            }
            if (!StartRead()) {
                Disconnect();
                continue;
            }
            const HANDLE waits[2] = {readEvent.Get(), wake.Get()};
            const DWORD timeoutMs = registered ? INFINITE : MillisecondsUntil(helloDeadline);
            const DWORD rc = WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
            if (stopping) break;
            if (rc == WAIT_OBJECT_0) {
                if (!FinishRead()) Disconnect();
            } else if (rc == WAIT_TIMEOUT && !registered) {
                Disconnect();
            } else if (rc == WAIT_FAILED) {
                Sleep(kReconnectIntervalMs);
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
        impl->core = std::make_shared<ClientCore>(moduleCode, ipc::PipePath(pipeName));
        ClientCore& core = *impl->core;
        if (!core.wake.IsValid() || !core.readEvent.IsValid()) return;
        if (!core.path.empty() && core.Connect()) core.WaitForRegistration(Clock::now() + kRegisterWaitInConstructor);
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
    SetEvent(impl_->core->wake.Get());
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
        if (!core.registered || core.broken || !core.pipe.IsValid()) return false;
        if (!ipc::WriteAll(core.pipe.Get(), line, kPostTimeoutMs)) {
            // Part of a line may be out: the stream is unusable. Ending the
            // pending read makes the callback thread drop it and reconnect.
            core.broken = true;
            CancelIoEx(core.pipe.Get(), nullptr);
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
