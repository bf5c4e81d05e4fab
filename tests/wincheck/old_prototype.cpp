// Rejected by the Windows check: GetUserNameExW returns the one-byte BOOLEAN.
// Our layer once declared it returning BOOL, and code holding the call in a
// pointer of that type compiled on Linux.
#include "Win32.h"

using GetUserNameExFn = BOOL(WINAPI*)(EXTENDED_NAME_FORMAT, LPWSTR, PULONG);

GetUserNameExFn UserNameCall() { return &GetUserNameExW; }
