// The plug-in's side of the filter-driver channel: the device handle.
#include "driver/DriverProtocol.h"
#include "plugin/PluginLog.h"
#include "plugin/SmartCameraPlugin.h"

bool SmartCameraPlugin::CreateFilterHandle() {
    hDevice = CreateFileW(FILTER_DEVICE_NAME, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hDevice == INVALID_HANDLE_VALUE) {
        PluginLog(LOG_ERROR, "SmartCameraPlugin::CreateFilterHandle", "hDevice error = INVALID_HANDLE_VALUE");
        return false;
    }
    return true;
}
