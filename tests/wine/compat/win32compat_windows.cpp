/*
 * Converts text, counts handles, and wraps waits and clock reads so that tests can observe or
 * replace them. A wait records its handle and start time in a shared table, blocks in the real
 * system call without holding the lock, then removes its record, while the waiter count reads the
 * same table from another thread. The clock hook has a mutex of its own.
 */
#include "win32compat.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>

#undef WaitForSingleObject

namespace compat {

namespace {

using Clock = std::chrono::steady_clock;

// A thread counts as blocked once it has been inside the wait this long: the
// layer counts threads really parked on its condition variable, Windows
// cannot tell, and a thread that entered the call is parked well within it.
constexpr auto kParkedAfter = std::chrono::milliseconds(20);

std::mutex waitersMutex;
std::multimap<HANDLE, Clock::time_point> waiters;  // guarded by waitersMutex

std::mutex clockMutex;
std::function<std::clock_t()> clockHook;  // guarded by clockMutex

}  // namespace

std::string ToUtf8(const std::wstring& in) {
    if (in.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr,
                                      0, nullptr, nullptr);
    // Malformed UTF-16, such as a lone surrogate, makes the sizing call return 0 and so yields the
    // same empty string as empty input.
    if (n <= 0) return std::string();
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), out.data(), n, nullptr,
                        nullptr);
    return out;
}

std::wstring ToWide(const std::string& in) {
    if (in.empty()) return std::wstring();
    const int n =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), nullptr, 0);
    if (n <= 0) return std::wstring();
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, in.data(), static_cast<int>(in.size()), out.data(), n);
    return out;
}

std::size_t LiveHandleCountForTesting() {
    DWORD count = 0;
    return GetProcessHandleCount(GetCurrentProcess(), &count) ? count : 0;
}

std::size_t EventWaiterCountForTesting(HANDLE event) {
    std::lock_guard<std::mutex> lock(waitersMutex);
    const auto now = Clock::now();
    std::size_t parked = 0;
    const auto range = waiters.equal_range(event);
    // With the 20 ms threshold, a wait entered 15 ms ago is left out and one entered 20 ms ago
    // counts.
    for (auto it = range.first; it != range.second; ++it)
        if (now - it->second >= kParkedAfter) ++parked;
    return parked;
}

DWORD TrackedWaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    std::multimap<HANDLE, Clock::time_point>::iterator entry;
    {
        std::lock_guard<std::mutex> lock(waitersMutex);
        entry = waiters.emplace(handle, Clock::now());
    }
    // The lock is released by now, or one blocked thread would keep others from registering or
    // being counted.
    const DWORD result = ::WaitForSingleObject(handle, milliseconds);
    // Saved before the lock and the erase, which may change the last error that the caller reads.
    const DWORD error = GetLastError();
    {
        std::lock_guard<std::mutex> lock(waitersMutex);
        waiters.erase(entry);
    }
    SetLastError(error);
    return result;
}

void SetProcessClockForTesting(std::function<std::clock_t()> clock) {
    std::lock_guard<std::mutex> lock(clockMutex);
    clockHook = std::move(clock);
}

void SetSessionSourceForTesting(SessionSource) {}
void SetTokenPrivilegeForTesting(int) {}
void SetExecutablePathForTesting(const std::wstring&) {}
unsigned GetModuleLoadCountForTesting(HMODULE) { return 0; }

}  // namespace compat

std::clock_t ProcessClock() {
    {
        std::lock_guard<std::mutex> lock(compat::clockMutex);
        // The hook runs with the mutex held, so it must not call SetProcessClockForTesting itself;
        // an empty function brings back std::clock().
        if (compat::clockHook) return compat::clockHook();
    }
    return std::clock();
}
