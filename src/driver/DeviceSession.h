// The plug-in's side of the filter-driver channel: the device handle, opening
// and closing the smart-camera stream, re-creating a removed device. The state
// is the plug-in object's (its members keep their documented names); the
// session reaches it through this record of references only.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "Win32.h"
#include "base/OperationLog.h"

// Under which of the plug-in's operations each step of the session logs.
struct DeviceLogs {
    OperationLog create;    // a new device handle
    OperationLog open;      // the stream's open
    OperationLog close;     // the stream's close
    OperationLog recreate;  // waiting for a removed device to come back
};

struct DeviceLink {
    HANDLE& device;                   // hDevice
    HANDLE& event;                    // hEvent: the open's event, guarded by eventMutex
    std::mutex& eventMutex;
    HANDLE stopEvent;                 // set by Stop; ends every pause at once
    const std::atomic<bool>& running; // isRunning
    bool& streamOpen;                 // isSmartCameraOpen
    DWORD& bytesReturned;
    BOOL& ioctlResult;
    DWORD& outResult;
    std::int32_t& startClock;
    std::int32_t& endClock;
    std::uint32_t& frameCount;        // frames of the open stream, for the usage report
    DeviceLogs logs;
};

bool CreateDeviceHandle(DeviceLink& link);
// Opens the stream and waits, when the driver asks for it, until the open's
// event is signalled (by the driver or by Stop).
bool OpenDeviceStream(DeviceLink& link);
// Closes the stream and sends its usage report.
bool CloseDeviceStream(DeviceLink& link);
// After a device removal: a new device handle, every 5000 ms until it opens
// or the plug-in stops.
void RecreateDeviceHandle(DeviceLink& link);
// Sleeps, but returns as soon as stopEvent is set.
void PauseUnlessStopped(HANDLE stopEvent, DWORD milliseconds);
