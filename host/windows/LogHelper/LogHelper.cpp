// The host's logger on Windows: the Linux stand-in's line, appended to the
// log file with one write so that lines of concurrent threads and processes
// never interleave. Logging has no failure path: anything that goes wrong is
// swallowed here, never reported to the caller.
#include "LogHelper.h"

#include <windows.h>

#include <string>

#include "HostFiles.h"

namespace {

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
        std::string line = winhost::LocalTimestamp();
        line.push_back(' ');
        line += LevelName(static_cast<int>(level));
        line.push_back(' ');
        line += std::to_string(GetCurrentThreadId());
        line.push_back(' ');
        // UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD rather than
        // losing the line.
        line += winhost::WideToUtf8Lossy(text.str());
        line.push_back('\n');
        winhost::AppendToFile(winhost::StateFilePath(L"SMARTCAM_LOG", L"smartcam.log"), line);
    } catch (...) {
        // Out of memory while building the line: the line is lost, the caller goes on.
    }
}
