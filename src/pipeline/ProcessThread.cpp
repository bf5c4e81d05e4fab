// The process thread. Until the frame exchange is in place it keeps the
// stream open exactly while the settings need one, so Start, Stop and the
// device session work end to end; on its way out it closes what it holds.
#include "plugin/SmartCameraPlugin.h"

namespace {
// Idle poll while no stream is open.
constexpr DWORD IDLE_POLL_MS = 33;
// Pause after a failed open, so a broken driver cannot make the thread spin.
constexpr DWORD OPEN_RETRY_PAUSE_MS = 33;
}  // namespace

void SmartCameraPlugin::ProcessThreadMain() {
    while (isRunning) {
        if (!isSmartCameraOpen) {
            if (ShouldOpenDriver()) {
                isSmartCameraOpen = OpenDriver();
                if (!isSmartCameraOpen) PauseUnlessStopped(OPEN_RETRY_PAUSE_MS);
            } else {
                PauseUnlessStopped(IDLE_POLL_MS);
            }
            continue;
        }
        if (ShouldCloseDriver())
            isSmartCameraOpen = !CloseDriver();
        else
            PauseUnlessStopped(IDLE_POLL_MS);
    }

    if (isSmartCameraOpen) isSmartCameraOpen = !CloseDriver();
    CloseHandle(hDevice);
    hDevice = INVALID_HANDLE_VALUE;
    std::lock_guard<std::mutex> lock(eventMutex);
    if (hEvent != nullptr) {
        CloseHandle(hEvent);
        hEvent = nullptr;
    }
}
