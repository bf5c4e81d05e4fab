// The host's logger: one line per call, appended to the log file with a
// single O_APPEND write so that lines of concurrent threads and processes
// never interleave. Logging has no failure path: anything that goes wrong is
// swallowed here, never reported to the caller.
#include "LogHelper.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "state_files.h"
#include "win32compat.h"

namespace {

constexpr char kReplacementChar[] = "\xEF\xBF\xBD";  // U+FFFD

// UTF-32 to UTF-8 that never drops a whole line: a code point that has no
// UTF-8 form (surrogate, above U+10FFFF) becomes U+FFFD.
void AppendUtf8(const std::wstring& in, std::string& out) {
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

std::string LevelName(int level) {
    switch (level) {
        case LOG_INFO:
            return "INFO";
        case LOG_ERROR:
            return "ERROR";
        default:
            return "LEVEL" + std::to_string(level);
    }
}

}  // namespace

KxLogger* KxLogger::GetInstance() {
    static KxLogger instance;
    return &instance;
}

void KxLogger::Log(LOG_MESSAGE_LEVEL level, std::wostringstream& text) {
    try {
        std::string line = compat::LocalTimestamp();
        line.push_back(' ');
        line += LevelName(static_cast<int>(level));
        line.push_back(' ');
        line += std::to_string(static_cast<long>(::syscall(SYS_gettid)));
        line.push_back(' ');
        AppendUtf8(text.str(), line);
        line.push_back('\n');
        compat::AppendToFile(compat::StateFilePath("SMARTCAM_LOG", "smartcam.log"), line);
    } catch (...) {
        // Out of memory while building the line: the line is lost, the caller goes on.
    }
}
