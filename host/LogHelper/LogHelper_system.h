// What the logger's line takes from the system (LogHelper_posix.cpp,
// LogHelper_win.cpp): the thread's number and the text in UTF-8.
#pragma once

#include <string>

namespace loghelper {

// The calling thread's number as the system's tools show it.
std::string ThreadId();
// Appends the wide text as UTF-8; what has no UTF-8 form becomes U+FFFD
// rather than losing the line.
void AppendUtf8Lossy(const std::wstring& in, std::string& out);

}  // namespace loghelper
