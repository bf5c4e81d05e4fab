// No C++ exception leaves the layer: plug-in code calls it as a C API and
// never catches, so an allocation failure inside a call must come back as
// the call's failure result, not as std::bad_alloc unwinding into the caller
// (which ends the process through std::terminate).
//
// Each case runs in a child process whose address space may grow only a
// little past what it already uses, then makes calls that need (or, done
// carelessly, would need) far more than that.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "win32compat.h"

// Sanitizer run-times reserve terabytes of address space up front, so a
// limit on it cannot stand for a limit on memory there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NO_THROW_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define NO_THROW_TEST_SANITIZED 1
#endif
#endif

namespace {

// What the child may still grow by, and text several times that size.
constexpr std::size_t kHeadroomBytes = std::size_t{16} << 20;
constexpr std::size_t kChars = std::size_t{16} << 20;  // 64 MiB of wchar_t, 32 MiB of UTF-8
constexpr wchar_t kWideChar = 0xE9;                    // two bytes in UTF-8
constexpr unsigned char kUtf8[2] = {0xC3, 0xA9};

// The text, NUL-terminated, and room for its UTF-8 form; made before the limit.
struct Buffers {
    std::vector<wchar_t> wide = std::vector<wchar_t>(kChars + 1, kWideChar);
    std::vector<char> narrow = std::vector<char>(2 * kChars + 1, '\0');
    Buffers() { wide[kChars] = L'\0'; }
};

using Check = const char* (*)(Buffers&);

#ifndef NO_THROW_TEST_SANITIZED
bool LimitAddressSpaceGrowth(std::size_t bytes) {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    if (!(statm >> pages)) return false;
    const rlim_t limit = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)) + bytes;
    const rlimit r{limit, limit};
    return ::setrlimit(RLIMIT_AS, &r) == 0;
}

// Called through a volatile pointer so the probe is not optimised away.
void* (*volatile allocate)(std::size_t) = std::malloc;

// The child's whole life after start-up. noexcept stands for a caller that
// never catches: an exception out of a layer call ends it with SIGABRT.
[[noreturn]] void RunCapped(Check check) noexcept {
    Buffers buffers;
    const char* fault = nullptr;
    if (!LimitAddressSpaceGrowth(kHeadroomBytes)) {
        fault = "cannot limit the address space";
    } else if (void* probe = allocate(4 * kHeadroomBytes)) {
        std::free(probe);
        fault = "the limit does not hold";
    } else {
        fault = check(buffers);
    }
    if (fault != nullptr) std::fprintf(stderr, "child: %s\n", fault);
    std::_Exit(fault == nullptr ? 0 : 1);
}
#endif

bool FailedForMemory() { return GetLastError() == static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY); }

// The conversions need no memory of their own: text larger than the
// headroom converts in both directions, sizes and contents right.
const char* ConvertLargeText(Buffers& b) {
    const int chars = static_cast<int>(kChars);
    const int bytes = static_cast<int>(2 * kChars);
    if (WideCharToMultiByte(CP_UTF8, 0, b.wide.data(), chars, nullptr, 0, nullptr, nullptr) != bytes)
        return "wide to UTF-8: wrong size";
    if (WideCharToMultiByte(CP_ACP, 0, b.wide.data(), -1, nullptr, 0, nullptr, nullptr) != bytes + 1)
        return "wide to UTF-8, NUL-terminated: wrong size";
    if (WideCharToMultiByte(CP_UTF8, 0, b.wide.data(), -1, b.narrow.data(), bytes + 1, nullptr, nullptr) !=
        bytes + 1)
        return "wide to UTF-8 failed";
    for (std::size_t i : {std::size_t{0}, kChars - 1})
        if (std::memcmp(&b.narrow[2 * i], kUtf8, 2) != 0) return "wide to UTF-8: wrong bytes";
    if (b.narrow[2 * kChars] != '\0') return "wide to UTF-8: NUL not converted";

    std::fill(b.wide.begin(), b.wide.end(), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, b.narrow.data(), bytes, nullptr, 0) != chars)
        return "UTF-8 to wide: wrong size";
    if (MultiByteToWideChar(CP_ACP, 0, b.narrow.data(), -1, b.wide.data(), chars + 1) != chars + 1)
        return "UTF-8 to wide failed";
    if (b.wide[0] != kWideChar || b.wide[kChars - 1] != kWideChar || b.wide[kChars] != L'\0')
        return "UTF-8 to wide: wrong characters";
    return nullptr;
}

// Calls that must build strings of the text's size fail cleanly.
const char* BuildLargeStrings(Buffers& b) {
    const wchar_t* huge = b.wide.data();
    SetLastError(0);
    if (PathFileExistsW(huge) != FALSE || !FailedForMemory()) return "PathFileExistsW";
    SetLastError(0);
    if (LoadLibraryW(huge) != nullptr || !FailedForMemory()) return "LoadLibraryW";
    SetLastError(0);
    if (GetModuleHandleW(huge) != nullptr || !FailedForMemory()) return "GetModuleHandleW";
    DWORD sidBytes = 0, domainChars = 0;
    SID_NAME_USE use{};
    SetLastError(0);
    if (LookupAccountNameW(nullptr, huge, nullptr, &sidBytes, nullptr, &domainChars, &use) != FALSE ||
        !FailedForMemory())
        return "LookupAccountNameW";
    // Small calls still work once the large ones have failed.
    wchar_t small[8] = {};
    if (MultiByteToWideChar(CP_UTF8, 0, "ok", -1, small, 8) != 3 || std::wcscmp(small, L"ok") != 0)
        return "a small conversion after the failures";
    return nullptr;
}

struct Case {
    const char* name;
    Check check;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class NoThrowTest : public ::testing::TestWithParam<Case> {};

TEST_P(NoThrowTest, UnderAnAddressSpaceLimit) {
#ifdef NO_THROW_TEST_SANITIZED
    GTEST_SKIP() << "address space limits do not hold under a sanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Check check = GetParam().check;
    EXPECT_EXIT(RunCapped(check), testing::ExitedWithCode(0), "");
#endif
}

INSTANTIATE_TEST_SUITE_P(Calls, NoThrowTest,
                         testing::Values(Case{"TextConversions", &ConvertLargeText},
                                         Case{"StringBuilders", &BuildLargeStrings}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
