// The process thread: the only thread that exchanges frames with the driver.
// One pass of the loop is one frame: the request hands back the frame
// processed in the previous pass and fetches the next raw one.
#include <cstring>
#include <sstream>

#include "pipeline/ProcessThread.h"
#include "base/ByteBuffer.h"
#include "base/PluginLog.h"
#include "plugin/SmartCameraPlugin.h"
#include "session/Telemetry.h"

namespace {

// Idle poll while no stream is open.
constexpr DWORD IDLE_POLL_MS = 33;
// Pause after a failed open, so a broken driver cannot make the thread spin.
constexpr DWORD OPEN_RETRY_PAUSE_MS = 33;
// Frame requests in a row that may time out before the stream is closed.
constexpr int TIMEOUT_CLOSE_LIMIT = 10;
// The fewest pixels per byte of any picture the encoder writes: 4:2:0 with
// the standard tables spends at least 4 bytes on every 16 x 16 block (a zero
// DC difference and an end of block per 8 x 8 block). A larger MJPEG frame
// can never be returned in the request buffer, however plain its content.
constexpr std::uint64_t MAX_MJPEG_PIXELS_PER_BYTE = 64;

// The exchange buffers with the driver: static, reused for every request,
// touched by the process thread alone.
std::uint8_t frameInBuffer[FRAME_BUFFER_SIZE];
std::uint8_t frameOutBuffer[FRAME_BUFFER_SIZE];
// Whether frameInBuffer may hold a camera picture (one processed with the
// switch on, or whatever an earlier run left). Static like the buffer, so it
// describes it from one run to the next.
bool frameInBufferLive = true;

// The switch may have gone off after the frame in the buffer was made, or
// the buffer may be repeated after a removal or left from an earlier run:
// with the switch off no camera picture goes out. It is replaced by the
// all-zero buffer of a closed stream, which returns nothing.
void WithholdLivePicture(bool switchOn, std::uint32_t inputLength) {
    // A header alone carries no picture.
    if (switchOn || !frameInBufferLive || inputLength <= FRAME_PROPS_SIZE) return;
    std::memset(frameInBuffer, 0, sizeof frameInBuffer);
    frameInBufferLive = false;
}

}  // namespace

bool IsUsableHeader(const FrameProps& header) {
    if (header.dataUsed > FRAME_DATA_CAPACITY) return false;
    if (header.width <= 0 || header.height <= 0) return false;
    const std::uint64_t pictureBytes =
        static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height) * 3u;
    if (pictureBytes > 0x7FFFFFFFu) return false;
    // A YUY2 frame that could never be returned in the request buffer is as
    // impossible as one that does not fit the reply.
    if (header.type == FRAME_TYPE_YUY2) {
        const std::uint64_t frameBytes =
            static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height) * 2u;
        if (frameBytes > FRAME_DATA_CAPACITY) return false;
    }
    // The same for MJPEG, where a few hundred bytes may declare a picture of
    // a gigabyte: refused before the decoder allocates and fills it.
    if (header.type == FRAME_TYPE_MJPG) {
        const std::uint64_t pixels = static_cast<std::uint64_t>(header.width) * static_cast<std::uint64_t>(header.height);
        if (pixels > MAX_MJPEG_PIXELS_PER_BYTE * FRAME_DATA_CAPACITY) return false;
    }
    return true;
}

bool SmartCameraPlugin::IsFrameTypeChanged(FrameProps header) const {
    return !(header.height == frameProps.height && header.width == frameProps.width && header.type == frameProps.type);
}

void SmartCameraPlugin::LoopClose(bool deactivateEffects, std::uint32_t& inputLength) {
    isSmartCameraOpen = !CloseDriver();
    ReleaseRes();
    // The first request after the next open carries an all-zero header.
    std::memset(frameInBuffer, 0, sizeof frameInBuffer);
    frameInBufferLive = false;
    inputLength = FRAME_BUFFER_SIZE;
    if (deactivateEffects) algoLibs.DeactivateAllAlgos(algoActive);
}

void SmartCameraPlugin::FailPass(const char* message) {
    PluginLog(LOG_ERROR, PROCESS_THREAD_CONTEXT, message);
    isRunning = false;
    // Nothing of a failed pass is handed on: release what it made.
    FreeBytes(&ptrFrameImg);
    FreeBytes(&ptrEncodedImg);
}

void SmartCameraPlugin::ProcessThreadMain() {
    FrameProps header = DEFAULT_FRAME_PROPS;
    std::uint32_t inputLength = FRAME_BUFFER_SIZE;
    const std::int32_t dropFrameRate = getDropFrameRate();
    std::int32_t dropCounter = 0;
    int timeoutCounter = 0;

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

        WithholdLivePicture(settings.switchOn, inputLength);
        DWORD returned = 0;
        if (!DeviceIoControl(hDevice, IoctlSmartCameraFrame, frameInBuffer, inputLength, frameOutBuffer,
                             FRAME_BUFFER_SIZE, &returned, nullptr)) {
            const DWORD error = GetLastError();
            PluginLog(LOG_ERROR, PROCESS_THREAD_CONTEXT, "FrameRequest Error", static_cast<std::int32_t>(error));
            if (error == ERROR_DEVICE_REMOVED) {
                // The first request on the new stream repeats this one's input.
                RecreateFilterHandle();
                continue;
            }
            if (error == ERROR_SEM_TIMEOUT) {
                if (++timeoutCounter >= TIMEOUT_CLOSE_LIMIT || ShouldCloseDriver()) {
                    timeoutCounter = 0;
                    LoopClose(false, inputLength);
                }
                continue;
            }
            // Any other failure: go on with whatever the driver last wrote.
        }
        timeoutCounter = 0;

        std::memcpy(&header, frameOutBuffer, FRAME_PROPS_SIZE);
        std::memcpy(frameInBuffer, &header, FRAME_PROPS_SIZE);
        inputLength = FRAME_PROPS_SIZE;

        if (header.dataUsed != 0) {
            if (!IsUsableHeader(header)) {
                // Refused before anything reads the data: answered as a frame
                // without data, and the stream goes on.
                PluginLog(LOG_ERROR, PROCESS_THREAD_CONTEXT, "Invalid frame header, Size:(", header.width, ", ",
                          header.height, "), Type: ", header.type, ", dataUsed: ", header.dataUsed);
            } else {
                if (dropFrameRate > 0 && ++dropCounter == dropFrameRate) {
                    dropCounter = 0;
                    continue;
                }
                if (!ProcessFrame(header, inputLength)) continue;
            }
        }

        if (ShouldCloseDriver()) {
            timeoutCounter = 0;
            LoopClose(true, inputLength);
        }
    }

    ReleaseRes();
    algoLibs.DeactivateAllAlgos(algoActive);
    if (isSmartCameraOpen) isSmartCameraOpen = !CloseDriver();
    CloseHandle(hDevice);
    hDevice = INVALID_HANDLE_VALUE;
    std::lock_guard<std::mutex> lock(eventMutex);
    if (hEvent != nullptr) {
        CloseHandle(hEvent);
        hEvent = nullptr;
    }
}

bool SmartCameraPlugin::ProcessFrame(const FrameProps& header, std::uint32_t& inputLength) {
    const std::int32_t type = header.type;
    const std::int32_t width = header.width;
    const std::int32_t height = header.height;

    frameTypeChanged = IsFrameTypeChanged(header) ? 1u : 0u;
    if (frameTypeChanged) {
        frameProps = header;
        std::ostringstream text;
        text << "FrameType Change, Input Frame Size:(" << width << ", " << height << "), Type: " << type
             << ", dataUsed: " << header.dataUsed;
        SendTelemetry(EVT_FRAME_TYPE_CHANGED, text.str());
    }

    if (!DecodeFrame(frameOutBuffer + FRAME_PROPS_SIZE, &ptrFrameImg, type, width, height, header.dataUsed,
                     &jpegRestartInterval)) {
        FailPass("Failed to decode frame");
        return false;
    }
    if (UpdateAlgoLibs(width, height) == 0) {
        FailPass("Failed to update algo libs");
        return false;
    }
    // One reading of the switch for the whole pass: a change arriving in
    // between shows at the next frame instead of finding no picture.
    const bool switchOn = settings.switchOn;
    if (!UpdateRes(width, height, type, switchOn)) {
        FailPass("Failed to update res");
        return false;
    }

    std::uint8_t* const frameData = frameInBuffer + FRAME_PROPS_SIZE;
    if (!switchOn) {
        if ((ptrSwitchOffImg == nullptr && switchOffImgSize != 0) ||
            !BoundedCopy(frameData, FRAME_DATA_CAPACITY, ptrSwitchOffImg, switchOffImgSize)) {
            FailPass("Inbuffer memecpy failed");
            std::memset(frameInBuffer, 0, sizeof frameInBuffer);
            return false;
        }
        inputLength += switchOffImgSize;
        frameInBufferLive = false;
    } else {
        if (ptrFrameImg == nullptr) {
            FailPass("Failed to encode frame");
            return false;
        }
        ProcessEffects(&ptrFrameImg, width, height);
        if (!EncodeFrame(ptrFrameImg, &ptrEncodedImg, type, width, height, jpegRestartInterval, &encodedImgSize)) {
            FailPass("Failed to encode frame");
            return false;
        }
        if (!BoundedCopy(frameData, FRAME_DATA_CAPACITY, ptrEncodedImg, encodedImgSize)) {
            FailPass("Inbuffer memecpy failed");
            std::memset(frameInBuffer, 0, sizeof frameInBuffer);
            return false;
        }
        inputLength += encodedImgSize;
        frameInBufferLive = true;
        FreeBytes(&ptrEncodedImg);
    }
    FreeBytes(&ptrFrameImg);
    ++frameCount;
    return true;
}
