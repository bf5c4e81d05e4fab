// The plug-in's side of the filter-driver channel: the device handle, opening
// and closing the smart-camera stream, and the usage report of each stream.
#include <iomanip>
#include <sstream>

#include "driver/DeviceSession.h"

#include "driver/DriverProtocol.h"
#include "session/Telemetry.h"

static_assert(sizeof(HANDLE) == 8, "the open request carries the event handle as 8 bytes");

namespace {
// Pause between attempts to re-create a removed device.
constexpr DWORD RECREATE_PAUSE_MS = 5000;
}  // namespace

bool CreateDeviceHandle(DeviceLink& link) {
    HANDLE& hDevice = link.device;
    hDevice = CreateFileW(FILTER_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hDevice == INVALID_HANDLE_VALUE) {
        link.logs.create.Error("hDevice error = INVALID_HANDLE_VALUE");
        return false;
    }
    return true;
}

bool OpenDeviceStream(DeviceLink& link) {
    HANDLE& hDevice = link.device;
    HANDLE& hEvent = link.event;
    if (hDevice == INVALID_HANDLE_VALUE) return false;

    HANDLE event = nullptr;
    {
        std::lock_guard<std::mutex> lock(link.eventMutex);
        // The event of an earlier open is of no further use.
        if (hEvent != nullptr) {
            CloseHandle(hEvent);
            hEvent = nullptr;
        }
        hEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (hEvent == nullptr) return false;
        // A Stop that came before this event existed could not signal it:
        // make the wait below end at once instead.
        if (!link.running) SetEvent(hEvent);
        event = hEvent;
    }

    link.ioctlResult = DeviceIoControl(hDevice, IoctlSmartCameraOpen, &event, sizeof(event), &link.outResult,
                                       sizeof(link.outResult), &link.bytesReturned, nullptr);
    if (!link.ioctlResult) {
        const DWORD error = GetLastError();
        link.logs.open.Error("IoctlSmartCameraOpen outResult", error);
        // A device that went away while no stream was open can only be
        // reached again through a new handle, as after a removal mid-stream;
        // retrying the open on the old one would fail for ever.
        if (error == ERROR_DEVICE_REMOVED) RecreateDeviceHandle(link);
        return false;
    }
    // 0: frames may flow only once the driver (or Stop) signals the event.
    if (link.outResult == 0) WaitForSingleObject(event, INFINITE);

    link.startClock = static_cast<std::int32_t>(ProcessClock());
    link.frameCount = 0;
    return true;
}

bool CloseDeviceStream(DeviceLink& link) {
    HANDLE& hDevice = link.device;
    HANDLE& hEvent = link.event;
    if (hDevice == INVALID_HANDLE_VALUE) return false;

    link.ioctlResult =
        DeviceIoControl(hDevice, IoctlSmartCameraClose, nullptr, 0, nullptr, 0, &link.bytesReturned, nullptr);
    if (!link.ioctlResult) {
        const DWORD error = GetLastError();
        link.logs.close.Error("IoctlSmartCameraClose outResult", error);
        return false;
    }
    link.endClock = static_cast<std::int32_t>(ProcessClock());
    {
        // The stream is over: its event will not be signalled for anything.
        std::lock_guard<std::mutex> lock(link.eventMutex);
        if (hEvent != nullptr) {
            CloseHandle(hEvent);
            hEvent = nullptr;
        }
    }

    // 32-bit difference, wrap-around included, as the clock words are 32-bit.
    const auto elapsedMs =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(link.endClock) - static_cast<std::uint32_t>(link.startClock));
    const double seconds = static_cast<double>(elapsedMs) / 1000.0;
    // A zero-length stream divides by zero: IEEE gives inf or nan, which the
    // text then shows.
    const double rate = static_cast<double>(link.frameCount) / seconds;
    std::ostringstream text;
    text << std::fixed << std::setprecision(1) << "Smart Camera Usage time:" << seconds << "s, "
         << "Average FPS: " << rate << "Hz";
    SendTelemetryEvent(EVT_CAMERA_USAGE, text.str());
    return true;
}

void RecreateDeviceHandle(DeviceLink& link) {
    // The stream ended with the device: no close request, no usage report.
    link.streamOpen = false;
    CloseHandle(link.device);
    link.device = INVALID_HANDLE_VALUE;
    // One attempt comes before the stop test, so a stop during the pause
    // still costs one more attempt.
    while (!CreateDeviceHandle(link) && link.running) {
        link.logs.recreate.Error("Recreate Filter Driver Handle Failed");
        PauseUnlessStopped(link.stopEvent, RECREATE_PAUSE_MS);
    }
}

void PauseUnlessStopped(HANDLE stopEvent, DWORD milliseconds) {
    if (stopEvent != nullptr)
        WaitForSingleObject(stopEvent, milliseconds);
    else
        Sleep(milliseconds);
}
