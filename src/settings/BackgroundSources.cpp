// Per-frame resource upkeep of the process thread: the switch-off frame now,
// the background picture and video with the effects.
#include "plugin/ByteBuffer.h"
#include "plugin/SmartCameraPlugin.h"

bool SmartCameraPlugin::UpdateRes(std::int32_t width, std::int32_t height, std::int32_t type, bool switchOn) {
    // Loading, falling back and releasing the background come with the effect
    // chain that uses it; what follows is the switch-off frame.
    if (switchOn) {
        FreeBytes(&ptrSwitchOffImg);
        return true;
    }
    if (frameTypeChanged == 0 && ptrSwitchOffImg != nullptr) return true;
    try {
        return LoadSwitchOffImage(&ptrSwitchOffImg, &switchOffImgSize, switchOffImgPath, width, height,
                                  jpegRestartInterval, type);
    } catch (...) {
        // Only the copy of the path can throw (no memory): no frame this time.
        return false;
    }
}

void SmartCameraPlugin::ReleaseRes() {
    FreeBytes(&ptrSwitchOffImg);
    FreeBytes(&ptrBackReplaceImg);
    try {
        if (backVideo.isOpened()) backVideo.release();
    } catch (...) {
        // A back end that throws on close leaves nothing we could still free.
    }
}
