#include <windows.h>

#include "HostFiles.h"
#include "LogHelper_system.h"

namespace loghelper {

std::string ThreadId() { return std::to_string(GetCurrentThreadId()); }

// UTF-16 here: an unpaired surrogate becomes U+FFFD.
void AppendUtf8Lossy(const std::wstring& in, std::string& out) { out += winhost::WideToUtf8Lossy(in); }

}  // namespace loghelper
