// The Windows C run-time's clock(): wall milliseconds since the process
// started. Measured on CLOCK_BOOTTIME (monotonic, and like wall time it keeps
// counting through a suspend), from the process's start time as the kernel
// records it, so a library loaded late still reports the process's age.
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "guard.h"
#include "test_hooks.h"
#include "win32compat.h"

namespace compat {

namespace {

std::int64_t BootTimeMs() {
    struct timespec ts {};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Start time of this process in milliseconds of boot time, from field 22 of
// /proc/self/stat (clock ticks after boot); -1 when unavailable.
std::int64_t ProcessStartBootMs() {
    std::FILE* f = std::fopen("/proc/self/stat", "re");
    if (f == nullptr) return -1;
    char buf[1024];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // The command name (field 2) may contain spaces and ')': skip to its last ')'.
    const char* p = std::strrchr(buf, ')');
    if (p == nullptr) return -1;
    ++p;
    // Fields 3..21 precede the start time.
    for (int field = 3; field <= 22; ++field) {
        while (*p == ' ') ++p;
        if (*p == '\0') return -1;
        if (field == 22) {
            char* end = nullptr;
            const unsigned long long ticks = std::strtoull(p, &end, 10);
            if (end == p) return -1;
            const long hz = ::sysconf(_SC_CLK_TCK);
            if (hz <= 0) return -1;
            return static_cast<std::int64_t>(ticks / static_cast<unsigned long long>(hz) * 1000 +
                                             ticks % static_cast<unsigned long long>(hz) * 1000 /
                                                 static_cast<unsigned long long>(hz));
        }
        while (*p != ' ' && *p != '\0') ++p;
    }
    return -1;
}

std::int64_t StartPointMs() {
    const std::int64_t now = BootTimeMs();
    const std::int64_t start = ProcessStartBootMs();
    // Fall back to the library's load time if the kernel's figure is missing
    // or does not fit (e.g. a clock namespace that disagrees).
    return (start >= 0 && start <= now) ? start : now;
}

// Taken at library load.
const std::int64_t processStartMs = StartPointMs();

std::mutex clockMutex;
std::shared_ptr<const std::function<std::clock_t()>> clockOverride;  // guarded by clockMutex

}  // namespace

void SetProcessClockForTesting(std::function<std::clock_t()> clock) {
    std::shared_ptr<const std::function<std::clock_t()>> next;
    if (clock) next = std::make_shared<const std::function<std::clock_t()>>(std::move(clock));
    std::lock_guard<std::mutex> lock(clockMutex);
    clockOverride = std::move(next);
}

}  // namespace compat

extern "C" std::clock_t WINAPI ProcessClock() {
    // -1 is what clock() reports when it cannot tell.
    return compat::Guarded<std::clock_t>(static_cast<std::clock_t>(-1), [] {
        std::shared_ptr<const std::function<std::clock_t()>> override;
        {
            std::lock_guard<std::mutex> lock(compat::clockMutex);
            override = compat::clockOverride;
        }
        if (override) return (*override)();
        return static_cast<std::clock_t>(compat::BootTimeMs() - compat::processStartMs);
    });
}
