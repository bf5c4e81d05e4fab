// The process thread: the only thread that exchanges frames with the driver.
// One pass of the loop is one frame: the request hands back the frame
// processed in the previous pass and fetches the next raw one. The pass is
// the plug-in object's composition of its subsystems, in the order a frame
// goes through them; each step is a call with the members it works on.
#include <sstream>

#include "base/ByteBuffer.h"
#include "base/FrameHeap.h"
#include "base/PluginLog.h"
#include "driver/FrameExchange.h"
#include "pipeline/FrameFormats.h"
#include "plugin/SmartCameraPlugin.h"
#include "session/Telemetry.h"

namespace {

// Idle poll while no stream is open.
constexpr DWORD IDLE_POLL_MS = 33;
// Pause after a failed open, so a broken driver cannot make the thread spin.
constexpr DWORD OPEN_RETRY_PAUSE_MS = 33;
// Frame requests in a row that may time out before the stream is closed.
constexpr int TIMEOUT_CLOSE_LIMIT = 10;
// Pause after a request failed with a code the loop has no answer for: a
// driver that fails at once would otherwise make the thread spin.
constexpr DWORD REQUEST_ERROR_PAUSE_MS = 33;

}  // namespace

bool SmartCameraPlugin::IsFrameTypeChanged(FrameProps header) const {
    return !(header.height == frameProps.height && header.width == frameProps.width && header.type == frameProps.type);
}

void SmartCameraPlugin::LoopClose(bool deactivateEffects, std::uint32_t& inputLength) {
    isSmartCameraOpen = !CloseDriver();
    ReleaseRes();
    // The first request after the next open carries an all-zero header.
    FrameExchange::Clear();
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
    // The frame buffers this thread frees come back to it; the scope gives
    // them back on the way out, before the thread ends.
    frameheap::ThreadCacheScope frameCache;
    FrameProps header = DEFAULT_FRAME_PROPS;
    std::uint32_t inputLength = FRAME_BUFFER_SIZE;
    const std::int32_t dropFrameRate = getDropFrameRate();
    std::int32_t dropCounter = 0;
    int timeoutCounter = 0;
    FrameRequester requester(PROCESS_THREAD_LOG);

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

        FrameExchange::WithholdLivePicture(settings.switchOn, inputLength);
        const FrameRequestResult request = requester.Exchange(hDevice, inputLength);
        switch (request.status) {
        case FrameRequestStatus::DeviceRemoved:
            // The first request on the new stream repeats this one's input.
            RecreateFilterHandle();
            continue;
        case FrameRequestStatus::TimedOut:
            if (++timeoutCounter >= TIMEOUT_CLOSE_LIMIT || ShouldCloseDriver()) {
                timeoutCounter = 0;
                LoopClose(false, inputLength);
            }
            continue;
        case FrameRequestStatus::Failed:
            // Go on with whatever the driver last wrote, at the pace of the
            // idle poll.
            PauseUnlessStopped(REQUEST_ERROR_PAUSE_MS);
            if (!isRunning) continue;
            break;
        case FrameRequestStatus::Frame:
            break;
        }
        timeoutCounter = 0;

        header = FrameExchange::TakeReplyHeader();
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

    requester.End();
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

// Raw frame in the reply buffer -> BGR picture -> effects -> encoded frame in
// the request buffer; with the switch off, the prepared switch-off frame.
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

    if (!DecodeFrame(FrameExchange::Reply() + FRAME_PROPS_SIZE, &ptrFrameImg, type, width, height, header.dataUsed,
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

    if (!switchOn) {
        if ((ptrSwitchOffImg == nullptr && switchOffImgSize != 0) ||
            !FrameExchange::PutSwitchOffFrame(ptrSwitchOffImg, switchOffImgSize, switchOffGeneration)) {
            FailPass("Inbuffer memecpy failed");
            FrameExchange::Clear();
            return false;
        }
        inputLength += switchOffImgSize;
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
        if (!FrameExchange::PutCameraFrame(ptrEncodedImg, encodedImgSize)) {
            FailPass("Inbuffer memecpy failed");
            FrameExchange::Clear();
            return false;
        }
        inputLength += encodedImgSize;
        FreeBytes(&ptrEncodedImg);
    }
    FreeBytes(&ptrFrameImg);
    ++frameCount;
    return true;
}
