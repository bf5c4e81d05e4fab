// The host's telemetry reporter: each sent event becomes one JSON line
// appended to the telemetry file with a single O_APPEND write, so events of
// concurrent senders never interleave.
#include "KxDataReport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "win32compat.h"

namespace {

constexpr mode_t kTelemetryFileMode = 0644;
constexpr unsigned kStateDirMode = 0755;

// Read at every call: tests and tools repoint the file while the process runs.
std::string TelemetryPath() {
    const char* env = std::getenv("SMARTCAM_TELEMETRY");
    if (env != nullptr && env[0] != '\0') return env;
    const std::string state = compat::StateDir();
    compat::MakeDirs(state, kStateDirMode);
    return state + "/telemetry.jsonl";
}

bool AppendLine(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kTelemetryFileMode);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    return done == line.size() && closed;
}

}  // namespace

EventDataReport& EventDataReport::Instance() {
    static EventDataReport instance;
    return instance;
}

LogInfo EventDataReport::GetMsg(const std::string& eventId, const std::string& text) {
    LogInfo info;
    try {
        info.eventId = eventId;
        info.text = text;
        info.time = compat::LocalTimestamp();
    } catch (...) {
        // Out of memory: an incomplete record; SendMsg still writes what it holds.
    }
    return info;
}

bool EventDataReport::SendMsg(LogInfo& info) {
    try {
        // Keys in the order readers of the file expect: time, event, text.
        nlohmann::ordered_json line;
        line["time"] = info.time;
        line["event"] = info.eventId;
        line["text"] = info.text;
        // Bytes that are not UTF-8 become U+FFFD rather than losing the event.
        std::string out = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
        out.push_back('\n');
        return AppendLine(TelemetryPath(), out);
    } catch (...) {
        return false;
    }
}
