// The layer's conformance tests, built for Windows: this header stands where
// the layer's own win32compat.h stands in the Linux build, so the same test
// sources call the real kernel32/advapi32 (under Wine, Wine's). It declares
// what the tests need beyond Win32, each as close to the system as Windows
// allows:
//   ToUtf8 / ToWide        the system's own conversions
//   LiveHandleCount        the process's handle count
//   EventWaiterCount       threads inside a wait on the event, counted by a
//                          wrapper around WaitForSingleObject (Windows cannot
//                          tell who waits on an object)
//   ProcessClock           the run-time's clock(), as src/platform/Win32.h has
//                          it, with the replaceable clock of the layer's test hook
// The layer's other test hooks (session source, token privilege, executable
// path, module load counts) model Linux sources that have no Windows
// counterpart: they exist so the sources compile, and the cases that rely on
// them are left out of the Windows run (tests/wine/compat/CMakeLists.txt).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <pathcch.h>
#include <sddl.h>
#include <shlwapi.h>
#include <wtsapi32.h>
#define SECURITY_WIN32
#include <security.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace compat {

std::string ToUtf8(const std::wstring& in);
std::wstring ToWide(const std::string& in);

std::size_t LiveHandleCountForTesting();
std::size_t EventWaiterCountForTesting(HANDLE event);
DWORD TrackedWaitForSingleObject(HANDLE handle, DWORD milliseconds);

void SetProcessClockForTesting(std::function<std::clock_t()> clock);

struct SessionRecord {
    DWORD id;
    std::wstring stationName;
    WTS_CONNECTSTATE_CLASS state;
    bool hasUser;
    unsigned uid;
    bool onSeat0;
};
using SessionSource = std::function<std::vector<SessionRecord>()>;
void SetSessionSourceForTesting(SessionSource source);
void SetTokenPrivilegeForTesting(int mode);
void SetExecutablePathForTesting(const std::wstring& path);
unsigned GetModuleLoadCountForTesting(HMODULE module);

}  // namespace compat

std::clock_t ProcessClock();

// Every wait of the test sources goes through the counting wrapper.
#define WaitForSingleObject compat::TrackedWaitForSingleObject
