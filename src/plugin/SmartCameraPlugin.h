// The plug-in object the host drives through OrvPlugin: a thin shell that
// holds every documented member and composes the subsystems below it (device
// session, frame codec, effect chain, background source, switch-off frame,
// settings store), each called with the members it works on. No subsystem
// includes this header. Members appear in the order the host's ABI documents
// them; who owns what:
//   host thread      - construction, Start, Stop, destruction; userSid (write)
//   IPC callback     - OnIPCMessage -> LoadSettings: settings, backImgPath,
//                      backgroundChanged (write)
//   process thread   - everything of the frame loop: driver buffers, pictures,
//                      background resources, effect libraries, stream state
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

#include "HostMessages.h"
#include "IPCMessage.h"
#include "OrvPlugin.h"
#include "Win32.h"
#include "base/Handles.h"
#include "base/Notices.h"
#include "base/SharedString.h"
#include "driver/DeviceSession.h"
#include "driver/DriverProtocol.h"
#include "effects/AlgoLibManager.h"
#include "pipeline/FrameCodec.h"
#include "background/BackgroundSource.h"
#include "pipeline/FrameFormats.h"
#include "plugin/OperationLogs.h"
#include "settings/SmartCameraSettings.h"


class SmartCameraPlugin : public OrvPlugin {
public:
    SmartCameraPlugin();
    SmartCameraPlugin(const SmartCameraPlugin&) = delete;
    SmartCameraPlugin& operator=(const SmartCameraPlugin&) = delete;

    bool Init(void* hostValue) override;
    bool UnInit() override;
    bool Start() override;
    bool Stop() override;
    virtual ~SmartCameraPlugin();

    bool IsSupportFeature();
    void PostNotice(std::int32_t msgId);
    void OnIPCMessage(TagIPCMessageItem& item);

    // Device session.
    bool CreateFilterHandle();
    bool OpenDriver();
    bool CloseDriver();
    bool IsCameraStreamNeeded() const;
    bool ShouldOpenDriver() const;
    bool ShouldCloseDriver() const;
    // After a device removal: a new device handle, every 5000 ms until it
    // opens or the plug-in stops.
    void RecreateFilterHandle();
    // Sleeps, but returns as soon as Stop is called.
    void PauseUnlessStopped(DWORD milliseconds);

    // Frame codec: raw frame <-> BGR picture (buffers through AllocBytes/FreeBytes).
    bool DecodeFrame(const std::uint8_t* frameData, std::uint8_t** outPicture, std::int32_t type, std::int32_t width,
                     std::int32_t height, std::uint32_t dataUsed, std::uint32_t* outRestartInterval);
    bool EncodeFrame(const std::uint8_t* picture, std::uint8_t** outFrame, std::int32_t type, std::int32_t width,
                     std::int32_t height, std::uint32_t restartInterval, std::uint32_t* outSize);

    // Frame-rate control: the drop rate of "plugins\FPSControl.xml".
    std::int32_t getDropFrameRate();

    // Settings store.
    bool LoadSettings();

    // Switch-off picture, prepared as a ready frame of the stream's type and size.
    bool LoadSwitchOffImage(std::uint8_t** outImg, std::uint32_t* outSize, std::wstring path, std::int32_t width,
                            std::int32_t height, std::uint32_t restartInterval, std::int32_t type);
    // Once per decoded frame: keeps the switch-off frame in step with switchOn,
    // the value the process thread read for this pass. False: no switch-off
    // frame could be prepared.
    bool UpdateRes(std::int32_t width, std::int32_t height, std::int32_t type, bool switchOn);
    // Releases the switch-off frame, the background picture and the background
    // video; switchOffImgSize is left as it was.
    void ReleaseRes();

    // Telemetry (uses no member).
    void SendTelemetry(const char* eventId, const std::string& text);

    // The process thread's body, and its parts.
    void ProcessThreadMain();
    bool IsFrameTypeChanged(FrameProps header) const;

    // Effect activation and the effect chain.
    std::int32_t UpdateAlgoLibs(std::int32_t width, std::int32_t height);
    void ProcessEffects(std::uint8_t** frame, std::int32_t width, std::int32_t height);
    void ProcessEyeCorrection(std::uint8_t** frame, std::int32_t width, std::int32_t height);
    void ProcessBackgroundReplacement(std::uint8_t** frame, std::int32_t width, std::int32_t height);
    void ProcessPersonTrack(std::uint8_t** frame, std::int32_t width, std::int32_t height);

    // Background sources: 0 failure, BACK_IMG_PICTURE into *outImg, BACK_IMG_VIDEO opened.
    std::int32_t LoadBackImage(std::uint8_t** outImg, std::wstring path, std::int32_t width, std::int32_t height);

    // Test hook: makes the next process-thread allocation of Start yield null.
    static void FailNextThreadAllocationForTesting();

    // ---- members, in the documented order --------------------------------
    std::atomic<bool> isRunning{false};
    HANDLE hEvent = nullptr;
    bool isSmartCameraOpen = false;
    std::uint32_t frameTypeChanged = 0;
    std::atomic<std::uint32_t> backgroundChanged{0};
    std::int32_t startClock = 0;
    std::int32_t endClock = 0;
    std::uint32_t frameCount = 0;
    std::int32_t algoResult = 0;
    DWORD bytesReturned = 0;
    BOOL ioctlResult = 0;
    DWORD outResult = 0;
    std::unique_ptr<std::thread> processThread;
    AlgoLibManager algoLibs;
    FrameProps frameProps = DEFAULT_FRAME_PROPS;
    SmartCameraSettings settings;
    bool algoActive[ALGO_COUNT] = {};  // all false
    HANDLE hDevice = INVALID_HANDLE_VALUE;
    IPCMessageClient ipcClient;
    std::uint8_t* ptrSwitchOffImg = nullptr;
    std::uint32_t switchOffImgSize = 0;
    std::wstring switchOffImgPath;
    SharedWString userSid;
    cv::VideoCapture backVideo;
    std::uint32_t backVideoFrameCount = 0;
    std::int32_t backVideoFrameIndex = 0;
    std::uint32_t backImgType = 0;
    SharedWString backImgPath;
    std::wstring lastBackImgPath;
    std::int32_t lastBackgroundMode = 0;
    std::uint8_t* ptrBackReplaceImg = nullptr;
    std::uint8_t* ptrFrameImg = nullptr;
    std::uint8_t* ptrEncodedImg = nullptr;
    std::uint32_t encodedImgSize = 0;
    std::uint32_t jpegRestartInterval = 80;

    // ---- beyond the documented layout ------------------------------------
    // Guards hEvent between the process thread (creates, closes) and Stop
    // (signals), so Stop always reaches the current wait and never a closed
    // handle.
    std::mutex eventMutex;
    // Manual-reset event set by Stop: ends the process thread's pauses (idle
    // poll, re-creation pace) at once.
    UniqueHandle hStopEvent;
    // The frame size ptrBackReplaceImg was made for; 0 x 0 while it is null
    // or being replaced. Set with the pointer (process thread): a picture of
    // any other size is made again, never handed to the library.
    std::int32_t backImgWidth = 0;
    std::int32_t backImgHeight = 0;
    // Kept from one frame to the next while the size holds, so a frame makes
    // no working memory of its own: the background video's read and resize
    // targets, and the YUY2 encoder's working memory.
    cv::Mat backVideoFrame;
    cv::Mat backVideoScaled;
    // Reads a background video too large to decode on the frame loop ahead
    // of it; declared after backVideo, so it ends before the video goes.
    VideoReadAhead backVideoAhead;
    EncoderScratch encodeScratch;
    // Changes whenever ptrSwitchOffImg may have changed, so the request
    // buffer copies the switch-off frame again only then.
    std::uint64_t switchOffGeneration = 0;

private:
    // The members each subsystem works on, as it sees them.
    DeviceLink Device();
    BackgroundSource Background();
    BackgroundChoice BackgroundRequest();
    NoticeSink Notices();
    // ptrSwitchOffImg was (or may have been) replaced or released.
    void SwitchOffFrameChanged();
    // One frame with data, from decoding to the processed frame in the
    // request buffer; false when the pass failed (the thread then ends).
    bool ProcessFrame(const FrameProps& header, std::uint32_t& inputLength);
    // Closes the stream from inside the loop.
    void LoopClose(bool deactivateEffects, std::uint32_t& inputLength);
    // Logs a failed pass, stops the thread and releases the pass's pictures.
    void FailPass(const char* message);
};

// The factory the registration table hands to the host.
std::shared_ptr<OrvPlugin> CreateSmartCameraPlugin();
