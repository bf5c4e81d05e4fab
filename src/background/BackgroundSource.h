// The background the effect chain puts behind the person: one owner from the
// load of a picture or video file to the per-frame read and rewind. Its state
// lives in the plug-in object (the members keep their documented names); the
// source works on it through references and never reaches the object itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

#include "base/Notices.h"
#include "base/OperationLog.h"
#include "base/SharedString.h"
#include "background/VideoReadAhead.h"
#include "settings/SmartCameraSettings.h"

// Kind of background loaded last.
inline constexpr std::uint32_t BACK_IMG_NONE = 0;
inline constexpr std::uint32_t BACK_IMG_PICTURE = 1;
inline constexpr std::uint32_t BACK_IMG_VIDEO = 2;

// Background file kinds, by extension.
bool IsImageFile(const std::wstring& path);
bool IsVideoFile(const std::wstring& path);

struct BackgroundSource {
    std::uint8_t*& picture;        // BGR at pictureWidth x pictureHeight, or null
    std::int32_t& pictureWidth;    // 0 x 0 while picture is null or being replaced
    std::int32_t& pictureHeight;
    cv::VideoCapture& video;
    std::uint32_t& videoFrameCount;
    std::int32_t& videoFrameIndex;
    std::uint32_t& type;           // BACK_IMG_*
    cv::Mat& videoFrame;           // kept read target of the video
    cv::Mat& videoScaled;          // kept resize target of the video
    VideoReadAhead& videoAhead;    // the reader of a large video, ahead of the loop
    OperationLog loadLog;          // the lines of a load, wherever it is asked for
    OperationLog frameLog;         // the lines of the per-frame read

    // 0 on failure, BACK_IMG_PICTURE with the picture in *outImg, or
    // BACK_IMG_VIDEO with the video opened at its first frame. *outImg is
    // released first.
    std::int32_t Load(std::uint8_t** outImg, const std::wstring& path, std::int32_t width, std::int32_t height);
    // Load into picture at this size, with the size recorded only once a
    // picture is there; type becomes the result.
    std::int32_t LoadAtSize(const std::wstring& path, std::int32_t width, std::int32_t height);
    // Releases the picture (size 0 x 0) and the video, the reader ahead first.
    void Release();

    // The background for one frame of the chain, the still picture or the
    // next video frame: false when the frame goes without one this pass
    // (video stalled or closed, or a still picture that failed to load, which
    // posts MSG_BACKGROUND_LOAD_FAILED).
    bool PictureForFrame(const SharedWString& path, std::int32_t width, std::int32_t height,
                         const NoticeSink& notices);

private:
    // The per-frame read of a video the reader ahead decodes.
    bool VideoAheadForFrame(std::int32_t width, std::int32_t height, std::size_t bytes);
};

// What the settings side of a background choice holds: the request, and the
// choice that worked last (the fallback).
struct BackgroundChoice {
    SmartCameraSettings& settings;
    SharedWString& requestedPath;                  // backImgPath
    std::atomic<std::uint32_t>& requestChanged;    // backgroundChanged
    std::wstring& lastPath;                        // lastBackImgPath
    std::int32_t& lastMode;                        // lastBackgroundMode
};

// Once per decoded frame: loads what the settings ask for, falls back to the
// last working choice (written back to the user's settings) when a file is
// missing or unusable, and releases the background when it is not needed.
// frameTypeChanged: the frame differs in type or size from the last one.
void UpdateBackground(BackgroundSource& source, BackgroundChoice& choice, const SharedWString& userSid,
                      std::int32_t width, std::int32_t height, bool frameTypeChanged, bool switchOn,
                      const NoticeSink& notices) noexcept;
