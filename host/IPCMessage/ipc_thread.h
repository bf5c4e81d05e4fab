// Thread names, for debuggers and crash reports.
#pragma once

namespace ipc {

// Names the calling thread; ASCII names.
void SetThreadName(const char* name);

}  // namespace ipc
