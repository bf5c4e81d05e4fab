#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "LogHelper_system.h"

namespace loghelper {

namespace {

constexpr char kReplacementChar[] = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// wchar_t is UTF-32 here: a code point that has no UTF-8 form (surrogate,
// above U+10FFFF) becomes U+FFFD.
void AppendUtf8Lossy(const std::wstring& in, std::string& out) {
    for (const wchar_t wc : in) {
        const auto cp = static_cast<std::uint32_t>(wc);
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            out.append(kReplacementChar);
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp <= 0x10FFFF) {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.append(kReplacementChar);
        }
    }
}

std::string ThreadId() { return std::to_string(static_cast<long>(::syscall(SYS_gettid))); }

}  // namespace loghelper
