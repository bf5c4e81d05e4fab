/*
 * Has the report singleton build a record, then hands that record back to it for sending.
 */
#include "session/Telemetry.h"

#include "KxDataReport.h"

void SendTelemetryEvent(const char* eventId, const std::string& text) {
    if (text.empty() || eventId == nullptr) return;
    const std::string id(eventId);
    LogInfo record = EventDataReport::Instance().GetMsg(id, text);
    EventDataReport::Instance().SendMsg(record);
}
