#include "errors.h"

namespace {
thread_local DWORD lastError = ERROR_SUCCESS;
}

namespace compat {
DWORD SetError(DWORD code) {
    lastError = code;
    return code;
}
}  // namespace compat

// Not guarded: they only read or write one thread_local integer.
extern "C" DWORD WINAPI GetLastError() { return lastError; }
extern "C" void WINAPI SetLastError(DWORD code) { lastError = code; }
