// The one place that picks the platform: the real Win32 headers on Windows,
// our portability layer elsewhere. Plug-in sources include this header and
// nothing platform-specific besides.
#pragma once

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <winioctl.h>
#include <pathcch.h>
#include <sddl.h>
#include <shlwapi.h>
#include <wtsapi32.h>
#define SECURITY_WIN32
#include <security.h>
#include <ctime>
// The C run-time's clock() already counts wall milliseconds on Windows.
inline std::clock_t ProcessClock() { return std::clock(); }
// The real loader gives no reason text of its own for a refused library.
inline const char* GetLoadRefusalText() { return ""; }
#define PLUGIN_EXPORT __declspec(dllexport)
// The C run-time calls DllMain; it is not exported.
#define PLUGIN_ENTRY
#else
#include "win32compat.h"
#define PLUGIN_EXPORT __attribute__((visibility("default")))
// The layer's loader looks DllMain up by name.
#define PLUGIN_ENTRY __attribute__((visibility("default")))
#endif
