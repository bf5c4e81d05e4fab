// The effect chain: eye correction, background replacement and person
// tracking, each on the frame the previous stage left. Every stage hands the
// current frame and a fresh output buffer to its library and keeps the output
// only when the library reports success, so a failing stage passes the frame
// on untouched.
#include <cstdint>
#include <cstring>
#include <limits>

#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "base/ByteBuffer.h"
#include "base/PluginLog.h"
#include "plugin/SmartCameraPlugin.h"

namespace {

constexpr const char* BACK_CONTEXT = "SmartCameraPlugin::ProcessBackgroundReplacement";
constexpr std::int32_t BACK_FLAG = 1;  // meaning belongs to the library; always 1

// Bytes of a BGR frame of this size; false when there is no such frame
// (non-positive sides, or beyond what OpenCV's int sizes address).
bool FrameBytes(std::int32_t width, std::int32_t height, std::size_t& bytes) {
    if (width <= 0 || height <= 0) return false;
    const std::uint64_t n = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 3u;
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    bytes = static_cast<std::size_t>(n);
    return true;
}

// A count that cannot be a real length (the reader reported a negative one,
// kept as a large unsigned number): the end of the video then shows only as
// an empty read.
bool IsUnknownLength(std::uint32_t frameCount) {
    return frameCount > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
}

// The library's output becomes the current frame; on failure it is dropped.
void KeepOutputIf(std::int32_t result, std::uint8_t** frame, std::uint8_t** output) {
    if (result != 0) {
        FreeBytes(frame);
        *frame = *output;
        *output = nullptr;
    } else {
        FreeBytes(output);
    }
}

bool ReadFrame(cv::VideoCapture& video, cv::Mat& picture) {
    try {
        return video.read(picture) && !picture.empty();
    } catch (...) {
        // A broken stream is an empty read: the frame stays for this pass.
        return false;
    }
}

bool Rewind(cv::VideoCapture& video) {
    try {
        return video.set(cv::CAP_PROP_POS_FRAMES, 0);
    } catch (...) {
        return false;
    }
}

}  // namespace

void SmartCameraPlugin::ProcessEffects(std::uint8_t** frame, std::int32_t width, std::int32_t height) {
    if (frame == nullptr) return;
    // Each condition is read when it is tested: a setting switched off after
    // activation is skipped in this very pass.
    if (settings.eyeCorrection && algoActive[ALGO_CORRECT]) ProcessEyeCorrection(frame, width, height);
    if (settings.backgroundMode != BACKGROUND_OFF && algoActive[ALGO_BACK])
        ProcessBackgroundReplacement(frame, width, height);
    if (settings.personTrack && algoActive[ALGO_SHADOW]) ProcessPersonTrack(frame, width, height);
}

void SmartCameraPlugin::ProcessEyeCorrection(std::uint8_t** frame, std::int32_t width, std::int32_t height) {
    if (frame == nullptr || algoLibs.correct.handle == nullptr || *frame == nullptr) return;
    algoResult = 0;
    std::size_t bytes = 0;
    std::uint8_t* output = nullptr;
    if (!FrameBytes(width, height, bytes) || !AllocBytes(&output, bytes)) return;
    try {
        algoResult = algoLibs.ProcessCorrect(*frame, output);
    } catch (...) {
        algoResult = 0;
    }
    KeepOutputIf(algoResult, frame, &output);
}

void SmartCameraPlugin::ProcessPersonTrack(std::uint8_t** frame, std::int32_t width, std::int32_t height) {
    if (frame == nullptr || algoLibs.shadow.handle == nullptr || *frame == nullptr) return;
    algoResult = 0;
    std::size_t bytes = 0;
    std::uint8_t* output = nullptr;
    if (!FrameBytes(width, height, bytes) || !AllocBytes(&output, bytes)) return;
    try {
        algoResult = algoLibs.ProcessShadow(*frame, output);
    } catch (...) {
        algoResult = 0;
    }
    KeepOutputIf(algoResult, frame, &output);
}

void SmartCameraPlugin::ProcessBackgroundReplacement(std::uint8_t** frame, std::int32_t width,
                                                     std::int32_t height) {
    if (frame == nullptr || algoLibs.back.handle == nullptr || *frame == nullptr) return;
    algoResult = 0;
    std::int32_t noPicture = 0;
    std::size_t bytes = 0;
    // Every buffer below has this size; with no such size nothing can run.
    if (!FrameBytes(width, height, bytes)) return;

    if (settings.backgroundMode == BACKGROUND_NO_PICTURE) {
        // The library works without a picture; the video is left where it is.
        noPicture = 1;
    } else if (backImgType == BACK_IMG_VIDEO) {
        if (!backVideo.isOpened()) return;
        cv::Mat picture;
        if (!ReadFrame(backVideo, picture)) {
            // A trustworthy count rewinds before the end is reached, so an
            // empty read is a stall: wait for the next pass. With no usable
            // count the empty read is the end itself: loop from the start.
            if (!IsUnknownLength(backVideoFrameCount)) return;
            if (!Rewind(backVideo)) return;
            backVideoFrameIndex = 0;
            if (!ReadFrame(backVideo, picture)) return;
        }
        try {
            cv::resize(picture, picture, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
        } catch (...) {
            return;
        }
        // Compared without the mixed signed/unsigned wrap, and never let the
        // index run past its type on an endless stream.
        const bool lastFrame =
            static_cast<std::uint64_t>(backVideoFrameIndex) + 1u == static_cast<std::uint64_t>(backVideoFrameCount) ||
            backVideoFrameIndex == std::numeric_limits<std::int32_t>::max();
        if (lastFrame) {
            backVideoFrameIndex = 0;
            if (!Rewind(backVideo)) return;
        }
        ++backVideoFrameIndex;

        FreeBytes(&ptrBackReplaceImg);
        backImgWidth = 0;
        backImgHeight = 0;
        if (!AllocBytes(&ptrBackReplaceImg, bytes)) return;
        backImgWidth = width;
        backImgHeight = height;
        const bool layoutOk = picture.type() == CV_8UC3 && picture.isContinuous() && picture.cols == width &&
                              picture.rows == height && picture.total() * picture.elemSize() == bytes;
        if (!layoutOk || !BoundedCopy(ptrBackReplaceImg, bytes, picture.data, bytes)) {
            try {
                PluginLog(LOG_ERROR, BACK_CONTEXT, "Memcpy ptrBackReplaceImg failed in video backreplacement");
            } catch (...) {
                // The line could not be built; the zeros below still go in.
            }
            std::memset(ptrBackReplaceImg, 0, bytes);
            return;
        }
    } else if (ptrBackReplaceImg == nullptr || backImgWidth != width || backImgHeight != height) {
        // The picture went missing (released or never loaded) or was made
        // for another frame size, which the library would read past: load it
        // here at this size so this frame still gets its background.
        std::int32_t loaded = 0;
        backImgWidth = 0;
        backImgHeight = 0;
        try {
            loaded = LoadBackImage(&ptrBackReplaceImg, backImgPath.Get(), width, height);
            if (ptrBackReplaceImg != nullptr) {
                backImgWidth = width;
                backImgHeight = height;
            }
        } catch (...) {
            loaded = 0;  // only the path copy can throw; the old picture is not used
        }
        backImgType = static_cast<std::uint32_t>(loaded);
        if (loaded == 0) {
            try {
                PostNotice(MSG_BACKGROUND_LOAD_FAILED);
            } catch (...) {
                // The host misses one notice; the next pass tries the load again.
            }
            return;
        }
    }

    std::uint8_t* output = nullptr;
    if (!AllocBytes(&output, bytes)) return;
    std::uint8_t* const backImg = noPicture != 0 ? nullptr : ptrBackReplaceImg;
    try {
        algoResult = algoLibs.ProcessBack(*frame, output, noPicture, backImg, BACK_FLAG);
    } catch (...) {
        algoResult = 0;
    }
    KeepOutputIf(algoResult, frame, &output);
}
