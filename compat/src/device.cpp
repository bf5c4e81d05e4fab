// Devices: a handle from CreateFileW(L"\\\\.\\NAME") is a Unix stream
// connection to the driver's socket, and DeviceIoControl is one IOCTL message
// answered by one COMPLETE. The driver may also send SIGNAL at any moment, so
// one reader thread per connection receives everything the driver sends and
// hands each COMPLETE to the request waiting for it.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

void PutU32(unsigned char* p, std::uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

std::uint32_t GetU32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

std::uint64_t GetU64(const unsigned char* p) {
    return static_cast<std::uint64_t>(GetU32(p)) | (static_cast<std::uint64_t>(GetU32(p + 4)) << 32);
}

bool FitsHandle(std::uint64_t value) {
    if constexpr (sizeof(std::uintptr_t) >= sizeof value) {
        return true;
    } else {
        return value <= UINTPTR_MAX;
    }
}

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Take()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Close();
            fd_ = other.Take();
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Close(); }

    int Get() const { return fd_; }
    bool IsValid() const { return fd_ >= 0; }
    [[nodiscard]] int Take() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Close() {
        // Not retried on EINTR: Linux releases the descriptor even then.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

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
    if (!fd.IsValid()) {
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
    void Stop();
    void ReaderMain() noexcept;
    // Takes one COMPLETE whose kind word has been read; false ends the
    // connection (protocol fault, connection gone or closing).
    bool TakeComplete();
    DWORD FailureCode() const { return closing_ ? ERROR_INVALID_HANDLE : ERROR_DEVICE_REMOVED; }
    // An accepted request whose whole input is one live event handle asks the
    // driver to signal that event later (the open of a stream that must wait).
    // Both run on the reader (NoteOwedEvent with mutex_ held), in the order
    // the driver's messages came, so a SIGNAL settles what it answers.
    void NoteOwedEvent(std::uint64_t value);
    void ForgetOwedEvent(std::uint64_t value);

    // The descriptor stays open for the object's lifetime, so a caller still
    // inside Request never uses a number the process has reused; shutting
    // the connection down is what ends every blocking call on it.
    UniqueFd fd_;
    std::mutex requestMutex_;

    std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    bool closing_ = false;  // the last handle was closed
    bool broken_ = false;   // the connection is over; every request fails
    // The request in flight. Once armed (its input fully sent) the reader may
    // write its COMPLETE's output straight into out_; the caller does not
    // return before done_, so the buffer outlives that write.
    bool inFlight_ = false;
    bool armed_ = false;
    bool done_ = false;
    unsigned char* out_ = nullptr;
    DWORD outCap_ = 0;
    bool success_ = false;
    DWORD error_ = 0;
    DWORD bytesReturned_ = 0;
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
    changed_.notify_all();
    ::shutdown(fd_.Get(), SHUT_RDWR);
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

void Device::ReaderMain() noexcept {
    ::pthread_setname_np(::pthread_self(), kReaderThreadName);
    try {
        for (;;) {
            unsigned char kindBytes[kWord];
            if (!ReadFull(fd_.Get(), kindBytes, sizeof kindBytes)) break;
            const std::uint32_t kind = GetU32(kindBytes);
            if (kind == kKindComplete) {
                if (!TakeComplete()) break;
            } else if (kind == kKindSignal) {
                unsigned char rest[kSignalRestBytes];
                if (!ReadFull(fd_.Get(), rest, sizeof rest)) break;
                if (GetU32(rest) != 0) break;
                const std::uint64_t value = GetU64(rest + kWord);
                // A value that is not a live event of this process (stale,
                // another kind, another process's) is ignored.
                if (FitsHandle(value)) SignalEventHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)));
                ForgetOwedEvent(value);
            } else {
                break;  // unknown kind: nothing after it can be framed
            }
        }
    } catch (...) {
        // Fall through: the connection ends like any other fault.
    }
    // Whatever ended the loop, the connection is over: the driver sees it
    // closed, and the pending and every later request fail.
    ::shutdown(fd_.Get(), SHUT_RDWR);
    std::vector<std::uint64_t> owed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        broken_ = true;
        if (inFlight_ && !done_) {
            done_ = true;
            success_ = false;
            error_ = FailureCode();
            bytesReturned_ = 0;
        }
        // Closing the handle settles nothing: only a connection the driver's
        // side ended leaves its debts to the layer.
        if (!closing_) owed.swap(owedEvents_);
    }
    changed_.notify_all();
    for (const std::uint64_t value : owed)
        SignalEventHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)));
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
    if (inFlight_ && pendingEvent_ == value) pendingEvent_ = 0;
}

bool Device::TakeComplete() {
    unsigned char rest[kCompleteRestBytes];
    if (!ReadFull(fd_.Get(), rest, sizeof rest)) return false;
    const std::uint32_t success = GetU32(rest);
    const std::uint32_t error = GetU32(rest + kWord);
    const std::uint32_t outLen = GetU32(rest + 2 * kWord);
    const std::uint32_t returned = GetU32(rest + 3 * kWord);
    // Success is 1 with no error, or 0 with a code; anything else is not a
    // message this layer can trust.
    if (success > 1 || (success == 1) != (error == 0)) return false;

    unsigned char* dest = nullptr;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!inFlight_ || done_) return false;  // a reply nobody asked for
        // The driver may answer before the caller has finished sending;
        // the output is written only once the input is out of the buffers.
        changed_.wait(lock, [this] { return armed_ || closing_ || !inFlight_; });
        if (!armed_ || closing_) return false;
        // Bytes returned is bounded too, so a caller may index by it.
        if (outLen > outCap_ || returned > outCap_) return false;
        dest = out_;
    }
    if (outLen > 0 && !ReadFull(fd_.Get(), dest, outLen)) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        success_ = success == 1;
        error_ = error;
        bytesReturned_ = returned;
        if (success_ && pendingEvent_ != 0) NoteOwedEvent(pendingEvent_);
    }
    changed_.notify_all();
    return true;
}

BOOL Device::Request(DWORD code, const void* in, DWORD inLen, void* out, DWORD outCap, LPDWORD bytesReturned) {
    std::lock_guard<std::mutex> serial(requestMutex_);
    const std::uint64_t namedEvent = NamedEvent(in, inLen);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) return SetError(ERROR_INVALID_HANDLE), FALSE;
        if (broken_) return SetError(ERROR_DEVICE_REMOVED), FALSE;
        inFlight_ = true;
        armed_ = false;
        done_ = false;
        out_ = static_cast<unsigned char*>(out);
        outCap_ = outCap;
        pendingEvent_ = namedEvent;
    }

    unsigned char header[kIoctlHeaderBytes];
    PutU32(header, kKindIoctl);
    PutU32(header + kWord, code);
    PutU32(header + 2 * kWord, inLen);
    PutU32(header + 3 * kWord, outCap);
    iovec iov[2] = {{header, sizeof header}, {const_cast<void*>(in), inLen}};
    const bool sent = compat::SendAll(fd_.Get(), iov, inLen > 0 ? 2 : 1);

    std::unique_lock<std::mutex> lock(mutex_);
    if (!sent) {
        // The reader never saw this buffer; end the connection so it stops
        // waiting for data that will not come.
        inFlight_ = false;
        broken_ = true;
        const DWORD err = FailureCode();
        lock.unlock();
        changed_.notify_all();
        ::shutdown(fd_.Get(), SHUT_RDWR);
        return SetError(err), FALSE;
    }
    armed_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return done_; });
    inFlight_ = false;
    armed_ = false;
    out_ = nullptr;
    outCap_ = 0;
    *bytesReturned = bytesReturned_;
    pendingEvent_ = 0;
    SetError(success_ ? static_cast<DWORD>(ERROR_SUCCESS) : error_);
    return success_ ? TRUE : FALSE;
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
        if (!fd.IsValid()) return SetError(err), INVALID_HANDLE_VALUE;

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
