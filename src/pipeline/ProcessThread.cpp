// The process thread. Until the frame loop is in place it only idles, so
// Start and Stop work end to end; on its way out it closes its handles.
#include "plugin/SmartCameraPlugin.h"

namespace {
// Idle poll while no stream is open.
constexpr DWORD IDLE_POLL_MS = 33;
}  // namespace

void SmartCameraPlugin::ProcessThreadMain() {
    while (isRunning) Sleep(IDLE_POLL_MS);

    if (hDevice != INVALID_HANDLE_VALUE) {
        CloseHandle(hDevice);
        hDevice = INVALID_HANDLE_VALUE;
    }
    if (hEvent != nullptr) {
        CloseHandle(hEvent);
        hEvent = nullptr;
    }
}
