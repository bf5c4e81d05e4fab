// The layer's test hooks: the sources and figures behind some Win32 calls,
// replaceable or readable so that tests can set up a console session, a
// privilege, an executable path or a clock, and check for leaked handles.
// Tests only: neither the plug-in nor the stand-ins call these.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "win32compat.h"

namespace compat {

// One session as the WTS calls report it.
struct SessionRecord {
    DWORD id;
    std::wstring stationName;
    WTS_CONNECTSTATE_CLASS state;
    bool hasUser;
    unsigned uid;      // account of the session's user, when hasUser
    bool onSeat0;      // attached to the physical console
};
using SessionSource = std::function<std::vector<SessionRecord>()>;
// Replaces the session source (systemd-logind, else utmp); an empty function restores it.
void SetSessionSourceForTesting(SessionSource source);
// Forces the privilege check of WTSQueryUserToken: -1 real (root), 0 refused, 1 granted.
void SetTokenPrivilegeForTesting(int mode);
// Replaces what GetModuleFileNameW(NULL) reports; empty restores the real path.
void SetExecutablePathForTesting(const std::wstring& path);
// Module load count of a module loaded through the layer, 0 for an unknown one.
unsigned GetModuleLoadCountForTesting(HMODULE module);
// Replaces the process clock; an empty function restores it.
void SetProcessClockForTesting(std::function<std::clock_t()> clock);
// Number of live handles in the process table (leak checks).
std::size_t LiveHandleCountForTesting();
// Threads blocked in a wait on the event and not yet released; 0 for a handle that is not an event.
std::size_t EventWaiterCountForTesting(HANDLE event);

}  // namespace compat
