// What the protocol header takes from the Win32 headers, given here from the
// kernel's own headers: the driver is built without <windows.h>, whose user
// mode declarations clash with the kernel's.
#pragma once

#include <ntifs.h>

typedef ULONG DWORD;
