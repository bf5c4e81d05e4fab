// Small Win32 helpers for the host's named pipe: a handle owner, the pipe's
// name check, its owner-only security and overlapped writes with a time-out.
#pragma once

#include <windows.h>

#include <string>
#include <utility>

namespace ipc {

// Move-only owner of a kernel handle; null and INVALID_HANDLE_VALUE are both "none".
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() { Close(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Take()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) Reset(other.Take());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE Get() const { return handle_; }
    bool IsValid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    [[nodiscard]] HANDLE Take() { return std::exchange(handle_, nullptr); }
    void Reset(HANDLE handle = nullptr) {
        if (IsValid()) CloseHandle(handle_);
        handle_ = handle;
    }
    void Close() { Reset(); }

private:
    HANDLE handle_ = nullptr;
};

// An event for overlapped I/O and wake-ups.
UniqueHandle MakeEvent(bool manualReset);

// "\\.\Pipe\NAME" (either separator, any case, NAME without separators) as
// the path to open; empty when the name is not of that form.
std::wstring PipePath(const std::wstring& pipeName);

// Security attributes that let only this process's user and the system open
// the pipe, as the Linux socket is reachable by its owner and root only.
class OwnerOnlySecurity {
public:
    OwnerOnlySecurity();
    ~OwnerOnlySecurity();
    OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
    OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;
    // Null when no descriptor could be built; callers then refuse to serve.
    SECURITY_ATTRIBUTES* Get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

// The string SID of this process's user; empty when it cannot be read.
std::wstring ProcessUserSid();

// Whether the process serving the far end of a client's pipe runs as this
// process's user or as the system.
bool ServerIsTrusted(HANDLE pipe);

// Writes every byte with overlapped I/O, waiting at most timeoutMs for room.
// On a time-out the write is cancelled and the stream must be treated as
// broken (part of it may have gone out).
bool WriteAll(HANDLE pipe, const std::string& data, DWORD timeoutMs);

}  // namespace ipc
