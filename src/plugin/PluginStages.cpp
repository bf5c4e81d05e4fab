// The documented operations of the plug-in object, each a call into the
// subsystem that does the work, with the members that subsystem works on.
#include <string>
#include <vector>

#include "base/ByteBuffer.h"
#include "base/FrameSize.h"
#include "base/NoThrow.h"
#include "driver/FrameExchange.h"
#include "effects/EffectChain.h"
#include "effects/EffectTable.h"
#include "pipeline/FrameCodec.h"
#include "pipeline/FrameRateControl.h"
#include "pipeline/SwitchOffFrame.h"
#include "plugin/SmartCameraPlugin.h"
#include "session/Telemetry.h"
#include "settings/SettingsStore.h"

// ---- what each subsystem sees ------------------------------------------------

DeviceLink SmartCameraPlugin::Device() {
    return DeviceLink{hDevice,     hEvent,     eventMutex,   hStopEvent.Get(), isRunning, isSmartCameraOpen,
                      bytesReturned, ioctlResult, outResult, startClock,       endClock,  frameCount,
                      DeviceLogs{CREATE_FILTER_HANDLE_LOG, OPEN_DRIVER_LOG, CLOSE_DRIVER_LOG, PROCESS_THREAD_LOG}};
}

BackgroundSource SmartCameraPlugin::Background() {
    return BackgroundSource{ptrBackReplaceImg,   backImgWidth,        backImgHeight, backVideo,      backVideoFrameCount,
                            backVideoFrameIndex, backImgType,         backVideoFrame, backVideoScaled,
                            backVideoAhead,      LOAD_BACK_IMAGE_LOG, BACKGROUND_REPLACEMENT_LOG};
}

BackgroundChoice SmartCameraPlugin::BackgroundRequest() {
    return BackgroundChoice{settings, backImgPath, backgroundChanged, lastBackImgPath, lastBackgroundMode};
}

// Needed whenever ptrSwitchOffImg is rebuilt or freed. ProcessFrame passes the generation to
// PutSwitchOffFrame beside pointer and size, and those two alone cannot show a change: a new
// buffer may get the old address and the same size.
void SmartCameraPlugin::SwitchOffFrameChanged() { switchOffGeneration = FrameExchange::NewSwitchOffGeneration(); }

// ---- device session ------------------------------------------------------------

bool SmartCameraPlugin::CreateFilterHandle() {
    DeviceLink link = Device();
    return CreateDeviceHandle(link);
}

bool SmartCameraPlugin::OpenDriver() {
    DeviceLink link = Device();
    return OpenDeviceStream(link);
}

// LoopClose stores the negated result in isSmartCameraOpen, so after false the stream still counts
// as open.
bool SmartCameraPlugin::CloseDriver() {
    DeviceLink link = Device();
    return CloseDeviceStream(link);
}

void SmartCameraPlugin::RecreateFilterHandle() {
    DeviceLink link = Device();
    RecreateDeviceHandle(link);
}

// The leading :: picks the free function; unqualified, the name would find this one-argument
// member and the call would not compile.
void SmartCameraPlugin::PauseUnlessStopped(DWORD milliseconds) { ::PauseUnlessStopped(hStopEvent.Get(), milliseconds); }

// With switchOn false the stream is still needed, because ProcessFrame then sends the switch-off
// frame. Only switchOn true with effectEnabled false gives false.
bool SmartCameraPlugin::IsCameraStreamNeeded() const { return !settings.switchOn || settings.effectEnabled; }

bool SmartCameraPlugin::ShouldOpenDriver() const { return IsCameraStreamNeeded() && !isSmartCameraOpen; }

bool SmartCameraPlugin::ShouldCloseDriver() const { return !IsCameraStreamNeeded() && isSmartCameraOpen; }

// ---- frame codec and frame-rate control ----------------------------------------

bool SmartCameraPlugin::DecodeFrame(const std::uint8_t* frameData, std::uint8_t** outPicture, std::int32_t type,
                                    std::int32_t width, std::int32_t height, std::uint32_t dataUsed,
                                    std::uint32_t* outRestartInterval) {
    // The documented restart-interval word is the stream's codec hint.
    StreamCodecHint hint{outRestartInterval != nullptr ? *outRestartInterval : 0};
    if (!DecodeCameraFrame(frameData, outPicture, type, width, height, dataUsed, &hint, DECODE_FRAME_LOG)) return false;
    if (outRestartInterval != nullptr) *outRestartInterval = hint.restartInterval;
    return true;
}

bool SmartCameraPlugin::EncodeFrame(const std::uint8_t* picture, std::uint8_t** outFrame, std::int32_t type,
                                    std::int32_t width, std::int32_t height, std::uint32_t restartInterval,
                                    std::uint32_t* outSize) {
    return EncodeCameraFrame(picture, outFrame, type, width, height, StreamCodecHint{restartInterval}, outSize,
                             ENCODE_FRAME_LOG, &encodeScratch);
}

std::int32_t SmartCameraPlugin::getDropFrameRate() { return ReadDropFrameRate(DROP_FRAME_RATE_LOG); }

// ---- settings, background and switch-off frame ----------------------------------

bool SmartCameraPlugin::LoadSettings() {
    return LoadSettingsFromRegistry(userSid, settings, backImgPath, backgroundChanged, Notices());
}

std::int32_t SmartCameraPlugin::LoadBackImage(std::uint8_t** outImg, std::wstring path, std::int32_t width,
                                              std::int32_t height) {
    if (outImg == nullptr) return static_cast<std::int32_t>(BACK_IMG_NONE);
    return Background().Load(outImg, path, width, height);
}

bool SmartCameraPlugin::LoadSwitchOffImage(std::uint8_t** outImg, std::uint32_t* outSize, std::wstring path,
                                           std::int32_t width, std::int32_t height, std::uint32_t restartInterval,
                                           std::int32_t type) {
    if (outImg == &ptrSwitchOffImg) SwitchOffFrameChanged();
    return PrepareSwitchOffFrame(outImg, outSize, path, width, height,
                                 StreamCodecHint{restartInterval}, type, LOAD_SWITCH_OFF_IMAGE_LOG, ENCODE_FRAME_LOG);
}

bool SmartCameraPlugin::UpdateRes(std::int32_t width, std::int32_t height, std::int32_t type, bool switchOn) {
    BackgroundSource source = Background();
    BackgroundChoice choice = BackgroundRequest();
    UpdateBackground(source, choice, userSid, width, height, frameTypeChanged != 0, switchOn, Notices());

    if (switchOn) {
        if (ptrSwitchOffImg != nullptr) SwitchOffFrameChanged();
        FreeBytes(&ptrSwitchOffImg);
        return true;
    }
    if (frameTypeChanged == 0 && ptrSwitchOffImg != nullptr) return true;
    // Only the copy of the path can throw (no memory): no frame this time.
    return NoThrow([&] {
        return LoadSwitchOffImage(&ptrSwitchOffImg, &switchOffImgSize, switchOffImgPath, width, height,
                                  jpegRestartInterval, type);
    });
}

void SmartCameraPlugin::ReleaseRes() {
    SwitchOffFrameChanged();
    FreeBytes(&ptrSwitchOffImg);
    Background().Release();
    encodeScratch.Release();
}

// ---- effects ---------------------------------------------------------------------

std::int32_t SmartCameraPlugin::UpdateAlgoLibs(std::int32_t width, std::int32_t height) {
    // Has to run before ProcessEffects, which tests algoActive. ProcessFrame treats 0 as failure
    // and stops the thread's loop.
    return UpdateEffectLibraries(algoLibs, algoActive, settings, width, height, frameTypeChanged != 0);
}

void SmartCameraPlugin::ProcessEffects(std::uint8_t** frame, std::int32_t width, std::int32_t height) {
    if (frame == nullptr) return;
    for (const AlgoType type : CHAIN_ORDER) {
        const EffectRow& effect = EFFECTS[type];
        // Each condition is read when it is tested: a setting switched off
        // after activation is skipped in this very pass.
        if (!effect.settingOn(settings) || !algoActive[type]) continue;
        if (effect.backgroundStage)
            ProcessBackgroundReplacement(frame, width, height);
        else
            RunEffectStage(algoLibs, type, frame, width, height, algoResult);
    }
}

void SmartCameraPlugin::ProcessEyeCorrection(std::uint8_t** frame, std::int32_t width, std::int32_t height) {
    RunEffectStage(algoLibs, ALGO_CORRECT, frame, width, height, algoResult);
}

void SmartCameraPlugin::ProcessPersonTrack(std::uint8_t** frame, std::int32_t width, std::int32_t height) {
    RunEffectStage(algoLibs, ALGO_SHADOW, frame, width, height, algoResult);
}

void SmartCameraPlugin::ProcessBackgroundReplacement(std::uint8_t** frame, std::int32_t width,
                                                     std::int32_t height) {
    if (frame == nullptr || algoLibs.back.handle == nullptr || *frame == nullptr) return;
    // The returns below leave 0 here instead of an earlier result; the return above leaves
    // algoResult untouched.
    algoResult = 0;
    // Every buffer of the stage has this size; with no such size nothing can run.
    std::size_t bytes = 0;
    // Only the answer counts, as bytes is not used again; for 1280x720 it would be 2,764,800.
    if (!BgrFrameBytes(width, height, bytes)) return;
    // The library works without a picture; the video is left where it is.
    const std::int32_t noPicture = settings.backgroundMode == BACKGROUND_NO_PICTURE ? 1 : 0;
    // With noPicture 1 the call is skipped. When it fails, this stage is left out and the frame
    // still goes on to person tracking and encoding.
    if (noPicture == 0 && !Background().PictureForFrame(backImgPath, width, height, Notices())) return;
    RunBackgroundStage(algoLibs, frame, width, height, noPicture, ptrBackReplaceImg, algoResult);
}

// ---- telemetry -------------------------------------------------------------------

void SmartCameraPlugin::SendTelemetry(const char* eventId, const std::string& text) {
    SendTelemetryEvent(eventId, text);
}
