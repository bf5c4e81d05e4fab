// The client's system side on Windows: the named pipe with one overlapped
// read kept pending, and an event that wakes the thread.
#include <windows.h>

#include "client_link.h"
#include "ipc_pipe.h"

namespace ipc {

namespace {

constexpr DWORD kReadChunkBytes = 16 * 1024;

DWORD Milliseconds(std::chrono::milliseconds ms) { return static_cast<DWORD>(ms.count()); }

DWORD MillisecondsUntil(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) return INFINITE;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(left);
}

}  // namespace

struct ClientLink::State {
    explicit State(const std::wstring& pipeName)
        : path(PipePath(pipeName)), wake(MakeEvent(false)), readEvent(MakeEvent(true)) {}
    ~State() { Close(); }

    const std::wstring path;  // empty for a name that is no pipe
    const UniqueHandle wake;
    UniqueHandle pipe;
    UniqueHandle opened;  // connected, waiting for Adopt
    bool broken = false;  // guarded by the client's I/O lock: a post failed half-way, nothing more may go out

    // The pending read: callback thread only (the constructor before it).
    const UniqueHandle readEvent;
    OVERLAPPED readOv{};
    bool readPending = false;
    char readBuf[kReadChunkBytes];

    void Close() {
        if (readPending) {
            // The read's buffer and record may not be reused while the system owns them.
            CancelIoEx(pipe.Get(), &readOv);
            DWORD n = 0;
            GetOverlappedResult(pipe.Get(), &readOv, &n, TRUE);
            readPending = false;
        }
        pipe.Close();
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
};

ClientLink::ClientLink(const std::wstring& pipeName) : s_(std::make_unique<State>(pipeName)) {}
ClientLink::~ClientLink() = default;

bool ClientLink::Usable() const { return s_->wake.IsValid() && s_->readEvent.IsValid(); }

bool ClientLink::Named() const { return !s_->path.empty(); }

bool ClientLink::Open(const std::string& hello) {
    State& s = *s_;
    if (s.path.empty() || !s.readEvent.IsValid()) return false;
    // Identification only: the router may learn who we are, never act as us.
    UniqueHandle handle(CreateFileW(s.path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    // No router, or every instance busy: the next attempt may do better.
    if (!handle.IsValid()) return false;
    // A pipe of that name served by another user gets no hello.
    if (!ServerIsTrusted(handle.Get())) return false;
    if (!WriteAll(handle.Get(), hello, Milliseconds(kPostTimeout))) return false;
    s.opened = std::move(handle);
    return true;
}

void ClientLink::Adopt() {
    s_->pipe = std::move(s_->opened);
    s_->broken = false;
}

void ClientLink::Close() { s_->Close(); }

bool ClientLink::IsOpen() const { return s_->pipe.IsValid(); }

ClientLink::Event ClientLink::Wait(Clock::time_point deadline, bool withWake) {
    State& s = *s_;
    if (!s.StartRead()) return Event::Ended;
    const HANDLE waits[2] = {s.readEvent.Get(), s.wake.Get()};
    const DWORD rc = WaitForMultipleObjects(withWake ? 2 : 1, waits, FALSE, MillisecondsUntil(deadline));
    if (rc == WAIT_OBJECT_0) return Event::Readable;
    if (!withWake) return Event::TimedOut;  // the thread takes the pending read over
    if (rc == WAIT_TIMEOUT) return Event::TimedOut;
    if (rc == WAIT_FAILED) Sleep(Milliseconds(kReconnectInterval));
    return Event::Again;
}

ClientLink::ReadResult ClientLink::Read(LineBuffer& in) {
    State& s = *s_;
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(s.pipe.Get(), &s.readOv, &n, FALSE);
    s.readPending = false;
    if (!ok || n == 0) return ReadResult::Ended;
    in.Append(s.readBuf, n);
    return ReadResult::Bytes;
}

bool ClientLink::Post(const std::string& line) {
    State& s = *s_;
    if (s.broken) return false;
    if (WriteAll(s.pipe.Get(), line, Milliseconds(kPostTimeout))) return true;
    // Part of a line may be out: the stream is unusable. Ending the
    // pending read makes the callback thread drop it and reconnect.
    s.broken = true;
    CancelIoEx(s.pipe.Get(), nullptr);
    return false;
}

void ClientLink::Wake() { SetEvent(s_->wake.Get()); }

void ClientLink::PauseBeforeRetry() { WaitForSingleObject(s_->wake.Get(), Milliseconds(kReconnectInterval)); }

}  // namespace ipc
