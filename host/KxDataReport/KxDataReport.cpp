// The host's telemetry reporter: each sent event becomes one JSON line
// appended to the telemetry file with a single write, so events of
// concurrent senders never interleave.
#include "KxDataReport.h"

#include <nlohmann/json.hpp>

#include "HostSystem.h"

EventDataReport& EventDataReport::Instance() {
    static EventDataReport instance;
    return instance;
}

LogInfo EventDataReport::GetMsg(const std::string& eventId, const std::string& text) {
    LogInfo info;
    try {
        info.eventId = eventId;
        info.text = text;
        info.time = hostsys::LocalTimestamp();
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
        return hostsys::AppendToStateFile("SMARTCAM_TELEMETRY", "telemetry.jsonl", out);
    } catch (...) {
        return false;
    }
}
