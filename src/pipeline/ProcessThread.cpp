// The process thread. Until the frame loop is in place it only idles, so
// Start and Stop work end to end; on its way out it closes what it holds.
#include "plugin/SmartCameraPlugin.h"

namespace {
// Idle poll while no stream is open.
constexpr DWORD IDLE_POLL_MS = 33;
}  // namespace

void SmartCameraPlugin::ProcessThreadMain() {
    while (isRunning) PauseUnlessStopped(IDLE_POLL_MS);

    if (isSmartCameraOpen) isSmartCameraOpen = !CloseDriver();
    CloseHandle(hDevice);
    hDevice = INVALID_HANDLE_VALUE;
    std::lock_guard<std::mutex> lock(eventMutex);
    if (hEvent != nullptr) {
        CloseHandle(hEvent);
        hEvent = nullptr;
    }
}
