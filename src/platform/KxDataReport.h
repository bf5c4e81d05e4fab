// Interface of the host's telemetry library (KxDataReport).
#pragma once

#include <string>

// GetMsg returns a record by value and SendMsg takes a non-const reference, so keep it in a
// variable.
struct LogInfo {
    std::string eventId;
    std::string text;
    std::string time;
};

class EventDataReport {
public:
    static EventDataReport& Instance();
    LogInfo GetMsg(const std::string& eventId, const std::string& text);
    bool SendMsg(LogInfo& info);

private:
    EventDataReport() = default;
};
