// Internal: the per-thread last-error value.
#pragma once

#include "win32compat.h"

namespace compat {
// Sets the calling thread's last error; returns the value given so failure
// paths can read `return SetError(ERROR_X), FALSE;` without ceremony.
DWORD SetError(DWORD code);
}  // namespace compat
