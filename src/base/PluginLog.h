// Every diagnostic line of the plug-in: the message parts (narrow texts and
// values, widened by the stream), then "(" context ")", handed to the host's
// logger in one call. No line terminator: the logger ends the line.
// A diagnostic never changes the outcome of what it reports, so a line that
// cannot be built (no memory) is dropped rather than thrown.
#pragma once

#include <sstream>

#include "LogHelper.h"
#include "base/NoThrow.h"

template <class... Parts>
void PluginLog(LOG_MESSAGE_LEVEL level, const char* context, const Parts&... parts) noexcept {
    NoThrow([&] {
        std::wostringstream line;
        (line << ... << parts);
        line << L"(" << context << L")";
        KxLogger::GetInstance()->Log(level, line);
    });
}
