// Devices: a handle from CreateFileW(L"\\\\.\\NAME") is a Unix stream
// connection to the driver's socket, and DeviceIoControl is one IOCTL message
// answered by one COMPLETE, read by the calling thread. The driver may also
// send SIGNAL at any moment: a request takes those that come before its
// COMPLETE, and one reader thread per connection those sent in between.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "errors.h"
#include "device_wire.h"
#include "files.h"
#include "guard.h"
#include "handles.h"
#include "local_sockets.h"
#include "unique_fd.h"
#include "win32compat.h"

namespace compat {

namespace {

constexpr std::uint32_t kKindIoctl = wire::KIND_IOCTL;
constexpr std::uint32_t kKindComplete = wire::KIND_COMPLETE;
constexpr std::uint32_t kKindSignal = wire::KIND_SIGNAL;

constexpr std::size_t kWord = 4;
constexpr std::size_t kIoctlHeaderBytes = wire::IOCTL_HEADER_BYTES;
// What follows the kind word of each driver message.
constexpr std::size_t kCompleteRestBytes = wire::COMPLETE_HEADER_BYTES - kWord;
constexpr std::size_t kSignalRestBytes = wire::SIGNAL_BYTES - kWord;

// Longest name CreateFileW looks at; Windows paths end far earlier.
constexpr std::size_t kMaxNameChars = 32768;
constexpr DWORD kErrorTooManyOpenFiles = 4;

// Longest thread name Linux keeps is 15 characters.
constexpr const char* kReaderThreadName = "smartcam-device";

bool FitsHandle(std::uint64_t value) {
    if constexpr (sizeof(std::uintptr_t) >= sizeof value) {
        return true;
    } else {
        return value <= UINTPTR_MAX;
    }
}

// Reads exactly n bytes; false on end of stream or error.
bool ReadFull(int fd, void* buffer, std::size_t n) {
    auto* p = static_cast<unsigned char*>(buffer);
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
        if (r > 0) {
            p += r;
            n -= static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

DWORD ConnectError(int err) {
    switch (err) {
        case EACCES:
        case EPERM:
            return ERROR_ACCESS_DENIED;
        case ENOMEM:
        case ENOBUFS:
            return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE:
            return kErrorTooManyOpenFiles;
        default:
            // No socket, nobody listening, not a stream socket, a path that
            // cannot be reached: to the caller the device does not exist.
            return ERROR_FILE_NOT_FOUND;
    }
}

// The driver must run as this user or as root: a connection to anyone
// else's server is closed before a byte of ours goes out.
UniqueFd TrustedDriver(UniqueFd fd, const SocketFolder& folder, const std::string& file, DWORD& err) {
    std::string reason;
    if (CheckPeer(fd.Get(), reason)) return fd;
    ReportRefusal("refusing the device " + folder.Path() + "/" + file + ": " + reason);
    err = ERROR_ACCESS_DENIED;
    return UniqueFd();
}

// Connects a stream socket to the device socket `file` of the checked
// devices folder; on failure returns an invalid fd and sets err to the
// Win32 code.
UniqueFd ConnectDevice(const std::string& file, DWORD& err) {
    SocketFolder folder;
    std::string reason;
    switch (OpenSocketFolder(kDevicesFolder, false, folder, reason)) {
        case FolderResult::Ready:
            break;
        case FolderResult::Missing:
            err = ERROR_FILE_NOT_FOUND;
            return UniqueFd();
        case FolderResult::Refused:
            // Whatever listens in there may be another user's: no connect at all.
            ReportRefusal(reason);
            err = ERROR_ACCESS_DENIED;
            return UniqueFd();
        case FolderResult::Failed:
            err = ConnectError(errno);
            return UniqueFd();
    }
    const std::string path = folder.Entry(file);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        err = ERROR_FILE_NOT_FOUND;
        return UniqueFd();
    }
    std::memcpy(addr.sun_path, path.data(), path.size());

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.IsOpen()) {
        err = ConnectError(errno);
        return UniqueFd();
    }
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return TrustedDriver(std::move(fd), folder, file, err);
    if (errno != EINTR) {
        err = ConnectError(errno);
        return UniqueFd();
    }
    // An interrupted connect goes on in the background; wait for its outcome
    // rather than connecting a second time.
    for (;;) {
        pollfd pfd{fd.Get(), POLLOUT, 0};
        const int r = ::poll(&pfd, 1, -1);
        if (r > 0) break;
        if (r < 0 && errno != EINTR) {
            err = ConnectError(errno);
            return UniqueFd();
        }
    }
    int soError = 0;
    socklen_t len = sizeof soError;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
    if (soError != 0) {
        err = ConnectError(soError);
        return UniqueFd();
    }
    return TrustedDriver(std::move(fd), folder, file, err);
}

// One open device: the connection, its reader thread and the one request in
// flight. Threads: callers of Request (serialised by requestMutex_), the
// reader thread, and the thread that closes the last handle (OnClose).
//
// Whoever holds the stream reads it, one whole message at a time: the
// caller of a request from its IOCTL to its COMPLETE (taking any SIGNAL that
// comes first, in order), the reader thread while no request is in flight.
// A frame's reply is then read where it is wanted, with no hand-over between
// threads. The reader watches the idle stream at once while the driver owes
// an event (a stream that waits for its start); otherwise, once requests
// have paused for kIdleWatchDelay, so a stream of back-to-back requests
// never wakes it and anything sent between requests still arrives.
class Device final : public KernelObject {
public:
    explicit Device(UniqueFd fd) : fd_(std::move(fd)) { reader_ = std::thread([this] { ReaderMain(); }); }

    ~Device() override {
        // Normally OnClose has already stopped the reader; this covers an
        // object that never got a handle.
        Stop();
    }

    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    ObjectKind Kind() const override { return ObjectKind::Device; }

    void OnClose() override { Stop(); }

    BOOL Request(DWORD code, const void* in, DWORD inLen, void* out, DWORD outCap, LPDWORD bytesReturned);

private:
    using Clock = std::chrono::steady_clock;
    // How long the stream may go unwatched after a request: the most a
    // SIGNAL sent between requests waits, when no event is owed.
    static constexpr std::chrono::milliseconds kIdleWatchDelay{50};

    void Stop();
    void ReaderMain() noexcept;
    // Blocks until the reader may watch the stream; false once the
    // connection is over or closing.
    bool WaitForReaderTurn();
    // Whether a byte is waiting on the stream right now.
    bool Readable() const;
    // Reads one message while no request is in flight: only a SIGNAL is
    // valid then. False ends the connection.
    bool ReadIdleMessage();
    // Reads the rest of a SIGNAL whose kind word has been read, and acts on it.
    bool TakeSignal();
    // The request's own reading: SIGNALs, then its COMPLETE.
    BOOL AwaitComplete(std::uint8_t* out, DWORD outCap, LPDWORD bytesReturned);
    // Gives the stream back after a request.
    void EndRequest();
    // The connection is over (fault, driver gone, send failed): every
    // blocked call ends, every later request fails, and the events the
    // driver still owed are signalled.
    void EndConnection();
    BOOL Fail();
    DWORD FailureCode() {
        std::lock_guard<std::mutex> lock(mutex_);
        return closing_ ? ERROR_INVALID_HANDLE : ERROR_DEVICE_REMOVED;
    }
    // An accepted request whose whole input is one live event handle asks the
    // driver to signal that event later (the open of a stream that must wait).
    // Both run on whichever thread holds the stream (NoteOwedEvent with
    // mutex_ held), in the order the driver's messages came, so a SIGNAL
    // settles what it answers.
    void NoteOwedEvent(std::uint64_t value);
    void ForgetOwedEvent(std::uint64_t value);

    // The descriptor stays open for the object's lifetime, so a caller still
    // inside Request never uses a number the process has reused; shutting
    // the connection down is what ends every blocking call on it.
    UniqueFd fd_;
    std::mutex requestMutex_;

    std::mutex mutex_;  // guards everything below
    std::condition_variable readerTurn_;  // the reader waits here
    std::condition_variable streamFree_;  // a caller waits here for the reader's message to end
    bool closing_ = false;  // the last handle was closed
    bool broken_ = false;   // the connection is over; every request fails
    bool callerReads_ = false;      // a request is in flight: its caller holds the stream
    bool readerReads_ = false;      // the reader is inside one message
    bool readerAwaitsEnd_ = false;  // the reader sleeps until the request ends
    Clock::time_point lastRequestEnd_{};
    // Events the driver was asked to signal and has not yet signalled. A
    // broken connection signals them all, so no thread waits for ever on a
    // driver that is gone; it finds the removal at its next request.
    std::vector<std::uint64_t> owedEvents_;
    std::uint64_t pendingEvent_ = 0;  // the event the request in flight names

    std::thread reader_;  // last member: starts after everything it uses exists
};

void Device::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
    }
    readerTurn_.notify_all();
    streamFree_.notify_all();
    ::shutdown(fd_.Get(), SHUT_RDWR);
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

bool Device::WaitForReaderTurn() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (closing_ || broken_) return false;
        if (callerReads_) {
            if (owedEvents_.empty()) {
                // Nothing is owed: look again later rather than be woken at
                // the end of every request.
                readerTurn_.wait_for(lock, kIdleWatchDelay);
            } else {
                readerAwaitsEnd_ = true;
                readerTurn_.wait(lock);
                readerAwaitsEnd_ = false;
            }
            continue;
        }
        if (!owedEvents_.empty()) return true;
        const Clock::time_point due = lastRequestEnd_ + kIdleWatchDelay;
        if (Clock::now() >= due) return true;
        readerTurn_.wait_until(lock, due);
    }
}

bool Device::Readable() const {
    for (;;) {
        pollfd pfd{fd_.Get(), POLLIN, 0};
        const int r = ::poll(&pfd, 1, 0);
        if (r >= 0) return r > 0;
        if (errno != EINTR) return true;  // let the read find the fault
    }
}

void Device::ReaderMain() noexcept {
    ::pthread_setname_np(::pthread_self(), kReaderThreadName);
    try {
        while (WaitForReaderTurn()) {
            pollfd pfd{fd_.Get(), POLLIN, 0};
            const int r = ::poll(&pfd, 1, -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (closing_ || broken_) break;
                // What woke the poll is a request's reply: its caller reads it.
                if (callerReads_) continue;
                readerReads_ = true;
            }
            // The bytes that woke the poll may have been a reply its caller
            // has read since; reading on would block on an idle stream.
            const bool ok = !Readable() || ReadIdleMessage();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                readerReads_ = false;
            }
            streamFree_.notify_all();
            if (!ok) break;
        }
    } catch (...) {
        // Fall through: the connection ends like any other fault.
    }
    // Whatever ended the loop, the connection is over: the driver sees it
    // closed, and the pending and every later request fail.
    EndConnection();
}

void Device::EndConnection() {
    ::shutdown(fd_.Get(), SHUT_RDWR);
    std::vector<std::uint64_t> owed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        broken_ = true;
        // Closing the handle settles nothing: only a connection the driver's
        // side ended leaves its debts to the layer.
        if (!closing_) owed.swap(owedEvents_);
    }
    readerTurn_.notify_all();
    streamFree_.notify_all();
    for (const std::uint64_t value : owed)
        SignalEventHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)));
}

BOOL Device::Fail() {
    EndConnection();
    return SetError(FailureCode()), FALSE;
}

bool Device::ReadIdleMessage() {
    std::uint8_t kindBytes[kWord];
    if (!ReadFull(fd_.Get(), kindBytes, sizeof kindBytes)) return false;
    // A COMPLETE nobody asked for, or an unknown kind: nothing after it can
    // be trusted.
    if (wire::GetU32(kindBytes) != kKindSignal) return false;
    return TakeSignal();
}

bool Device::TakeSignal() {
    std::uint8_t rest[kSignalRestBytes];
    if (!ReadFull(fd_.Get(), rest, sizeof rest)) return false;
    if (wire::GetU32(rest) != 0) return false;
    const std::uint64_t value = wire::GetU64(rest + kWord);
    // A value that is not a live event of this process (stale, another kind,
    // another process's) is ignored.
    if (FitsHandle(value)) SignalEventHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)));
    ForgetOwedEvent(value);
    return true;
}

namespace {

bool IsLiveEvent(std::uint64_t value) {
    if (!FitsHandle(value)) return false;
    const auto object = LookupHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)));
    return object != nullptr && object->Kind() == ObjectKind::Event;
}

// The event a request's input names, when the whole input is one live event
// handle (the open of a stream that may have to wait); 0 otherwise.
std::uint64_t NamedEvent(const void* in, DWORD inLen) {
    std::uint64_t value = 0;
    if (in == nullptr || inLen != sizeof value) return 0;
    std::memcpy(&value, in, sizeof value);
    return IsLiveEvent(value) ? value : 0;
}

}  // namespace

void Device::NoteOwedEvent(std::uint64_t value) {
    // Events closed meanwhile are dropped, so a long-lived connection that
    // opens stream after stream keeps a short list.
    std::erase_if(owedEvents_, [&](std::uint64_t v) { return v == value || !IsLiveEvent(v); });
    owedEvents_.push_back(value);
}

void Device::ForgetOwedEvent(std::uint64_t value) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase(owedEvents_, value);
    // Signalled before its request even completed: nothing left owing.
    if (callerReads_ && pendingEvent_ == value) pendingEvent_ = 0;
}

void Device::EndRequest() {
    bool wakeReader = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        callerReads_ = false;
        pendingEvent_ = 0;
        lastRequestEnd_ = Clock::now();
        // A stream that waits for its start: its SIGNAL must be taken at once.
        wakeReader = readerAwaitsEnd_ || !owedEvents_.empty();
    }
    if (wakeReader) readerTurn_.notify_all();
}

BOOL Device::AwaitComplete(std::uint8_t* out, DWORD outCap, LPDWORD bytesReturned) {
    for (;;) {
        std::uint8_t kindBytes[kWord];
        if (!ReadFull(fd_.Get(), kindBytes, sizeof kindBytes)) return Fail();
        const std::uint32_t kind = wire::GetU32(kindBytes);
        if (kind == kKindSignal) {
            if (!TakeSignal()) return Fail();
            continue;
        }
        if (kind != kKindComplete) return Fail();  // unknown kind: nothing after it can be framed

        std::uint8_t rest[kCompleteRestBytes];
        if (!ReadFull(fd_.Get(), rest, sizeof rest)) return Fail();
        const std::uint32_t success = wire::GetU32(rest);
        const std::uint32_t error = wire::GetU32(rest + kWord);
        const std::uint32_t outLen = wire::GetU32(rest + 2 * kWord);
        const std::uint32_t returned = wire::GetU32(rest + 3 * kWord);
        // Success is 1 with no error, or 0 with a code; anything else is not
        // a message this layer can trust. Bytes returned is bounded too, so a
        // caller may index by it.
        if (success > 1 || (success == 1) != (error == 0)) return Fail();
        if (outLen > outCap || returned > outCap) return Fail();
        {
            // A handle closed under the request: its buffer is not written.
            std::lock_guard<std::mutex> lock(mutex_);
            if (closing_) return SetError(ERROR_INVALID_HANDLE), FALSE;
        }
        if (outLen > 0 && !ReadFull(fd_.Get(), out, outLen)) return Fail();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (success == 1 && pendingEvent_ != 0) NoteOwedEvent(pendingEvent_);
        }
        *bytesReturned = returned;
        SetError(success == 1 ? static_cast<DWORD>(ERROR_SUCCESS) : error);
        return success == 1 ? TRUE : FALSE;
    }
}

BOOL Device::Request(DWORD code, const void* in, DWORD inLen, void* out, DWORD outCap, LPDWORD bytesReturned) {
    std::lock_guard<std::mutex> serial(requestMutex_);
    const std::uint64_t namedEvent = NamedEvent(in, inLen);
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (closing_) return SetError(ERROR_INVALID_HANDLE), FALSE;
        if (broken_) return SetError(ERROR_DEVICE_REMOVED), FALSE;
        callerReads_ = true;
        pendingEvent_ = namedEvent;
        // A message the reader has begun is its to finish.
        streamFree_.wait(lock, [this] { return !readerReads_ || closing_ || broken_; });
    }
    // However the request ends, the stream goes back to the reader.
    struct Ending {
        Device* device;
        ~Ending() { device->EndRequest(); }
    } ending{this};
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return SetError(ERROR_INVALID_HANDLE), FALSE;
        if (broken_) return SetError(ERROR_DEVICE_REMOVED), FALSE;
    }

    std::uint8_t header[kIoctlHeaderBytes];
    wire::PutU32(header, kKindIoctl);
    wire::PutU32(header + kWord, code);
    wire::PutU32(header + 2 * kWord, inLen);
    wire::PutU32(header + 3 * kWord, outCap);
    iovec iov[2] = {{header, sizeof header}, {const_cast<void*>(in), inLen}};
    if (!compat::SendAll(fd_.Get(), iov, inLen > 0 ? 2 : 1)) return Fail();
    return AwaitComplete(static_cast<std::uint8_t*>(out), outCap, bytesReturned);
}

// Which CreateFileW arguments are modelled: what opening a device for
// synchronous I/O uses. Anything else (overlapped I/O, creating files,
// templates, inheritance) is refused rather than silently ignored.
constexpr DWORD kAccessMask = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kShareDelete = 0x00000004u;
constexpr DWORD kShareMask = FILE_SHARE_READ | FILE_SHARE_WRITE | kShareDelete;

bool ArgumentsSupported(DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                        DWORD flags, HANDLE templateFile) {
    if ((access & ~kAccessMask) != 0) return false;
    if ((share & ~kShareMask) != 0) return false;
    if (security != nullptr && security->bInheritHandle != FALSE) return false;
    if (disposition != OPEN_EXISTING) return false;
    if (flags != 0 && flags != FILE_ATTRIBUTE_NORMAL) return false;
    return templateFile == nullptr;
}

}  // namespace

}  // namespace compat

extern "C" HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                                     LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                                     DWORD dwFlagsAndAttributes, HANDLE hTemplateFile) {
    return compat::Guarded<HANDLE>(INVALID_HANDLE_VALUE, [&]() -> HANDLE {
        using compat::SetError;
        if (lpFileName == nullptr) return SetError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
        const std::size_t length = ::wcsnlen(lpFileName, compat::kMaxNameChars);
        if (length == compat::kMaxNameChars) return SetError(ERROR_INVALID_PARAMETER), INVALID_HANDLE_VALUE;
        // Any path outside the device namespace is a file, opened for reading.
        if (!compat::IsDeviceNamespaceName(lpFileName, length))
            return compat::OpenFileForReading(std::wstring(lpFileName, length), dwDesiredAccess, dwShareMode,
                                              lpSecurityAttributes, dwCreationDisposition, dwFlagsAndAttributes,
                                              hTemplateFile);
        const std::string file = compat::DeviceSocketFile(std::wstring(lpFileName, length));
        if (file.empty()) return SetError(ERROR_NOT_SUPPORTED), INVALID_HANDLE_VALUE;
        if (!compat::ArgumentsSupported(dwDesiredAccess, dwShareMode, lpSecurityAttributes, dwCreationDisposition,
                                        dwFlagsAndAttributes, hTemplateFile))
            return SetError(ERROR_NOT_SUPPORTED), INVALID_HANDLE_VALUE;

        DWORD err = ERROR_FILE_NOT_FOUND;
        compat::UniqueFd fd = compat::ConnectDevice(file, err);
        if (!fd.IsOpen()) return SetError(err), INVALID_HANDLE_VALUE;

        auto device = std::make_shared<compat::Device>(std::move(fd));
        HANDLE handle = compat::InsertHandle(device);
        if (handle == nullptr) {
            device->OnClose();
            return SetError(ERROR_NOT_ENOUGH_MEMORY), INVALID_HANDLE_VALUE;
        }
        SetError(ERROR_SUCCESS);
        return handle;
    });
}

extern "C" BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                                       LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                                       LPOVERLAPPED lpOverlapped) {
    return compat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
        using compat::SetError;
        auto device = compat::LookupHandleAs<compat::Device>(hDevice, compat::ObjectKind::Device);
        if (!device) return SetError(ERROR_INVALID_HANDLE), FALSE;
        // Handles are never opened for overlapped I/O.
        if (lpOverlapped != nullptr) return SetError(ERROR_NOT_SUPPORTED), FALSE;
        // A synchronous request always reports its byte count; Windows
        // would fault writing through a null pointer.
        if (lpBytesReturned == nullptr) return SetError(ERROR_INVALID_PARAMETER), FALSE;
        if ((lpInBuffer == nullptr && nInBufferSize != 0) || (lpOutBuffer == nullptr && nOutBufferSize != 0))
            return SetError(ERROR_INVALID_PARAMETER), FALSE;
        return device->Request(dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                               lpBytesReturned);
    });
}

namespace compat {

bool SendAll(int fd, iovec* iov, int count) {
    while (count > 0 && iov->iov_len == 0) ++iov, --count;
    while (count > 0) {
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<decltype(msg.msg_iovlen)>(count);
        const ssize_t r = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto sent = static_cast<std::size_t>(r);
        while (count > 0 && sent >= iov->iov_len) {
            sent -= iov->iov_len;
            ++iov, --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<unsigned char*>(iov->iov_base) + sent;
            iov->iov_len -= sent;
        }
    }
    return true;
}

}  // namespace compat
