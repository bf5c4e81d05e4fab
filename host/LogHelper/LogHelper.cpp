// The host's logger: one line per call, appended to the log file with a
// single write so that lines of concurrent threads and processes never
// interleave. Logging has no failure path: anything that goes wrong is
// swallowed here, never reported to the caller.
#include "LogHelper.h"

#include <string>

#include "HostSystem.h"
#include "LogHelper_system.h"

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
        std::string line = hostsys::LocalTimestamp();
        line.push_back(' ');
        line += LevelName(static_cast<int>(level));
        line.push_back(' ');
        line += loghelper::ThreadId();
        line.push_back(' ');
        loghelper::AppendUtf8Lossy(text.str(), line);
        line.push_back('\n');
        hostsys::AppendToStateFile("SMARTCAM_LOG", "smartcam.log", line);
    } catch (...) {
        // Out of memory while building the line: the line is lost, the caller goes on.
    }
}
