// Interface of the host's logger library (LogHelper).
#pragma once

#include <sstream>

enum LOG_MESSAGE_LEVEL {
    LOG_TRACE = 1,
    LOG_DEBUG = 2,
    LOG_INFO = 3,
    LOG_ERROR = 4,
};

class KxLogger {
public:
    // Process-wide logger; never null.
    static KxLogger* GetInstance();
    // Writes one line: the stream's text exactly as built, behind the time,
    // level and thread id.
    void Log(LOG_MESSAGE_LEVEL level, std::wostringstream& text);

private:
    KxLogger() = default;
};
