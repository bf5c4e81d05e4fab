// The background the settings ask for: a still picture at the frame size, or
// an open video the effect chain takes one frame from per camera frame, with
// the fallback to the last working choice when a file cannot be used.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "background/BackgroundSource.h"
#include "background/VideoLoop.h"

#include "HostMessages.h"
#include "Win32.h"
#include "base/ByteBuffer.h"
#include "base/FrameSize.h"
#include "base/NoThrow.h"
#include "base/OperationLog.h"
#include "base/RegularFile.h"
#include "base/TextConvert.h"
#include "pipeline/PictureFile.h"
#include "settings/SettingsStore.h"

namespace {

// A background video must loop over enough frames to look like motion.
constexpr std::uint32_t MIN_BACK_VIDEO_FRAMES = 10;

// How long a pass waits for the first frame of a video read ahead: the
// decode of one large frame after the seek, with room for a busy machine.
constexpr int FIRST_AHEAD_FRAME_WAIT_MS = 250;

// The reader's frame count as the 32-bit unsigned number the loop keeps:
// truncated towards zero, a negative count wrapping to a large number (so it
// passes the length test, as it does on the original platform). A value with
// no 64-bit integer form (NaN, infinite, absurd) leaves nothing: 0.
std::uint32_t FrameCountFrom(double reported) {
    if (!std::isfinite(reported)) return 0;
    const double truncated = std::trunc(reported);
    constexpr double LIMIT = 9223372036854775808.0;  // 2^63
    if (truncated >= LIMIT || truncated < -LIMIT) return 0;
    const auto wide = static_cast<std::int64_t>(truncated);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(wide));
}

// Text from the last dot of the whole path to its end, ASCII capitals
// lowered; empty when the path has no dot.
std::wstring LowerExtension(const std::wstring& path) {
    const std::size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos) return std::wstring();
    std::wstring ext = path.substr(dot);
    for (wchar_t& c : ext)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return ext;
}

void ReleaseVideo(cv::VideoCapture& video) {
    // A back end that throws on close leaves nothing we could still free.
    NoThrow([&] {
        if (video.isOpened()) video.release();
    });
}

// Width x height as the reader reports them: 0 when it reports no size
// (zero, negative, not a number), -1 when it cannot be asked.
double ReportedVideoPixels(cv::VideoCapture& video) {
    double width = 0, height = 0;
    if (!NoThrow([&] {
            width = video.get(cv::CAP_PROP_FRAME_WIDTH);
            height = video.get(cv::CAP_PROP_FRAME_HEIGHT);
        }))
        return -1;
    return width > 0 && height > 0 ? width * height : 0;
}

// A video frame is held to the size a background picture may have: a few
// megabytes of motion JPEG can hold frames of any size, and each one would
// be decoded and scaled on every pass of the frame loop. The size the reader
// reports is checked before anything is decoded; one it does not report is
// left to the check of each decoded frame, which also catches a container
// that declares less than its frames hold.
bool ReportedVideoSizeAllowed(cv::VideoCapture& video) {
    const double pixels = ReportedVideoPixels(video);
    return pixels >= 0 && pixels <= static_cast<double>(MAX_BACKGROUND_PIXELS);
}

// Frames this large take longer to decode than the loop can wait for,
// at least at a rewind: they are read ahead. Judged by the size the reader
// reports; a frame that turns out larger still meets the per-frame limit.
bool ReadsAhead(cv::VideoCapture& video) {
    return ReportedVideoPixels(video) > static_cast<double>(READ_AHEAD_PIXELS);
}

}  // namespace

bool IsVideoFile(const std::wstring& path) {
    return NoThrow([&] {
        const std::wstring ext = LowerExtension(path);
        return ext == L".mp4" || ext == L".mov";
    });
}

bool IsImageFile(const std::wstring& path) {
    return NoThrow([&] {
        const std::wstring ext = LowerExtension(path);
        return ext == L".jpg" || ext == L".png" || ext == L".bmp" || ext == L".jpeg";
    });
}

std::int32_t BackgroundSource::Load(std::uint8_t** outImg, const std::wstring& path, std::int32_t width,
                                    std::int32_t height) {
    if (outImg == nullptr) return static_cast<std::int32_t>(BACK_IMG_NONE);
    FreeBytes(outImg);

    // The reader ahead hands the video back before it is replaced.
    videoAhead.Stop();
    if (IsVideoFile(path)) {
        videoFrameIndex = 0;
        ReleaseVideo(video);
        const bool opened = NoThrow([&] {
            // The reader would wait for ever on a FIFO or a device, so only a
            // regular file is handed to it. It opens the file again by name,
            // so the check narrows the window in which the path could be
            // swapped but cannot close it. The reader takes a narrow name:
            // UTF-8, the file-system encoding on Linux and what OpenCV's
            // FFmpeg back end expects on both systems.
            if (!IsRegularFile(path)) return false;
            video.open(WideToUtf8(path), cv::CAP_ANY);
            return video.isOpened();
        });
        if (!opened || !ReportedVideoSizeAllowed(video)) {
            loadLog.Error("Background Video Open Failed!");
            ReleaseVideo(video);
            return static_cast<std::int32_t>(BACK_IMG_NONE);
        }

        // One probe read: a file that opens but yields nothing is no video.
        const bool readable = NoThrow([&] {
            cv::Mat probe;
            if (!video.read(probe) || probe.empty() || !VideoFrameSizeAllowed(probe)) return false;
            videoFrameCount = FrameCountFrom(video.get(cv::CAP_PROP_FRAME_COUNT));
            return true;
        });
        if (!readable || videoFrameCount < MIN_BACK_VIDEO_FRAMES) {
            loadLog.Error("Background Video Read Failed!");
            ReleaseVideo(video);
            return static_cast<std::int32_t>(BACK_IMG_NONE);
        }

        // The probe frame is dropped; the chain starts from the first frame.
        if (!RewindVideo(video)) {
            loadLog.Error("Failed to set first frame of Back video");
            return static_cast<std::int32_t>(BACK_IMG_NONE);
        }
        return static_cast<std::int32_t>(BACK_IMG_VIDEO);
    }

    if (IsImageFile(path)) {
        ReleaseVideo(video);
        cv::Mat picture;
        std::size_t bytes = 0;
        const bool decoded = NoThrow([&] {
            // Read once and checked before decoding: the decoder would
            // allocate whatever the header declares. Opened by its wide path
            // and decoded from memory, so a picture in a folder outside the
            // ANSI code page loads too.
            picture = ReadPicture(path);
            if (!picture.empty()) {
                // No picture can be made at a size that has none; this also
                // keeps the byte count below within int and size_t.
                if (!BgrFrameBytes(width, height, bytes)) {
                    picture.release();
                } else {
                    // Stretched to the frame: the aspect ratio is not kept.
                    cv::resize(picture, picture, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);
                }
            }
        });
        if (!decoded) picture.release();
        if (picture.empty()) {
            loadLog.Error("Failed to load back image");
            return static_cast<std::int32_t>(BACK_IMG_NONE);
        }
        if (!AllocBytes(outImg, bytes)) {
            loadLog.Error("Memory application error");
            return static_cast<std::int32_t>(BACK_IMG_NONE);
        }
        // The scaled picture must be exactly the gap-free BGR block we hand on.
        const bool layoutOk = picture.type() == CV_8UC3 && picture.isContinuous() && picture.cols == width &&
                              picture.rows == height && picture.total() * picture.elemSize() == bytes;
        if (!layoutOk || !BoundedCopy(*outImg, bytes, picture.data, bytes)) {
            loadLog.Error("Memcpy failed, failed to load back image");
            std::memset(*outImg, 0, bytes);
            return static_cast<std::int32_t>(BACK_IMG_NONE);
        }
        return static_cast<std::int32_t>(BACK_IMG_PICTURE);
    }

    loadLog.Error("Wrong back image path");
    return static_cast<std::int32_t>(BACK_IMG_NONE);
}

std::int32_t BackgroundSource::LoadAtSize(const std::wstring& path, std::int32_t width, std::int32_t height) {
    // No size until the load is over: an unfinished one leaves nothing that
    // passes for this size.
    pictureWidth = 0;
    pictureHeight = 0;
    const std::int32_t loaded = Load(&picture, path, width, height);
    if (picture != nullptr) {
        pictureWidth = width;
        pictureHeight = height;
    }
    type = static_cast<std::uint32_t>(loaded);
    return loaded;
}

void BackgroundSource::Release() {
    videoAhead.Stop();
    FreeBytes(&picture);
    pictureWidth = 0;
    pictureHeight = 0;
    ReleaseVideo(video);
    videoFrame.release();
    videoScaled.release();
}

bool BackgroundSource::PictureForFrame(const SharedWString& path, std::int32_t width, std::int32_t height,
                                       const NoticeSink& notices) {
    std::size_t bytes = 0;
    if (!BgrFrameBytes(width, height, bytes)) return false;

    if (type == BACK_IMG_VIDEO) {
        if (videoAhead.Running() || (NoThrow([&] { return video.isOpened(); }) && ReadsAhead(video)))
            return VideoAheadForFrame(width, height, bytes);
        if (!NoThrow([&] { return video.isOpened(); })) return false;
        const VideoStep step = NextVideoFrame(video, videoFrameCount, videoFrameIndex, videoFrame);
        if (step == VideoStep::TooLarge) {
            // A frame past the limit after a first frame within it: the
            // video goes and this choice shows no background from here on.
            frameLog.Error("Background Video Read Failed!");
            ReleaseVideo(video);
            videoFrame.release();
            return false;
        }
        if (step != VideoStep::Frame) return false;
        // Into the kept matrix: the same size every frame, so no new memory.
        if (!NoThrow([&] { cv::resize(videoFrame, videoScaled, cv::Size(width, height), 0, 0, cv::INTER_LINEAR); }))
            return false;

        FreeBytes(&picture);
        pictureWidth = 0;
        pictureHeight = 0;
        if (!AllocBytes(&picture, bytes)) return false;
        pictureWidth = width;
        pictureHeight = height;
        const bool layoutOk = videoScaled.type() == CV_8UC3 && videoScaled.isContinuous() &&
                              videoScaled.cols == width && videoScaled.rows == height &&
                              videoScaled.total() * videoScaled.elemSize() == bytes;
        if (!layoutOk || !BoundedCopy(picture, bytes, videoScaled.data, bytes)) {
            frameLog.Error("Memcpy ptrBackReplaceImg failed in video backreplacement");
            std::memset(picture, 0, bytes);
            return false;
        }
        return true;
    }

    if (picture == nullptr || pictureWidth != width || pictureHeight != height) {
        // The picture went missing (released or never loaded) or was made
        // for another frame size, which the library would read past: load it
        // here at this size so this frame still gets its background.
        std::int32_t loaded = 0;
        if (!NoThrow([&] { loaded = LoadAtSize(path.Get(), width, height); })) {
            // Only the path copy can throw; the old picture is not used.
            pictureWidth = 0;
            pictureHeight = 0;
            type = BACK_IMG_NONE;
        }
        if (loaded == 0) {
            notices.Post(MSG_BACKGROUND_LOAD_FAILED);
            return false;
        }
    }
    return true;
}

bool BackgroundSource::VideoAheadForFrame(std::int32_t width, std::int32_t height, std::size_t bytes) {
    if (videoAhead.Running() && !videoAhead.MadeFor(width, height)) {
        // Scaled for another stream size: start over from the first frame
        // at this one (the reader was ahead of what the loop had shown).
        videoAhead.Stop();
        videoFrameIndex = 0;
        if (!RewindVideo(video)) return false;
    }
    if (!videoAhead.Running() && !videoAhead.Start(video, videoFrameCount, videoFrameIndex, width, height))
        return false;

    // The block for the stream's size, kept while the size holds: the
    // picture handed last stays in it for a pass the reader has nothing new
    // for. Until the first frame comes it holds black and is not handed on.
    if (picture == nullptr || pictureWidth != width || pictureHeight != height) {
        FreeBytes(&picture);
        pictureWidth = 0;
        pictureHeight = 0;
        if (!AllocBytes(&picture, bytes)) return false;
        std::memset(picture, 0, bytes);
        pictureWidth = width;
        pictureHeight = height;
    }
    // Only the first frame is waited for; from then on a frame that is not
    // ready never holds up the camera.
    const bool shown = videoAhead.Handed();
    switch (videoAhead.TakeFrame(picture, bytes, videoFrameIndex, shown ? 0 : FIRST_AHEAD_FRAME_WAIT_MS)) {
    case VideoReadAhead::Take::Frame:
        return true;
    case VideoReadAhead::Take::NotYet:
        return shown;
    case VideoReadAhead::Take::Failed:
        break;
    }
    // A frame past the limit: the video goes, as when the loop reads it.
    frameLog.Error("Background Video Read Failed!");
    videoAhead.Stop();
    ReleaseVideo(video);
    videoFrame.release();
    return false;
}

void UpdateBackground(BackgroundSource& source, BackgroundChoice& choice, const SharedWString& userSid,
                      std::int32_t width, std::int32_t height, bool frameTypeChanged, bool switchOn,
                      const NoticeSink& notices) noexcept {
    SmartCameraSettings& settings = choice.settings;
    // Only copies of the paths can throw (no memory): the background is then
    // left for the next pass; the frame still goes on.
    NoThrow([&] {
        const std::int32_t requestedMode = settings.backgroundMode;
        if (requestedMode != BACKGROUND_OFF && requestedMode != BACKGROUND_NO_PICTURE && switchOn) {
            // Taken before the path is read: a new path stored after this
            // point raises the flag again and is loaded on the next pass.
            const bool changed = choice.requestChanged.exchange(0) != 0;
            // A picture made for another frame size counts as missing, so a
            // reload that failed or was skipped on a size change is made up.
            const bool otherSize = source.pictureWidth != width || source.pictureHeight != height;
            if (source.picture == nullptr || otherSize || frameTypeChanged || changed) {
                const std::wstring sid = userSid.Get();
                const std::wstring path = choice.requestedPath.Get();
                if (!PathFileExistsW(path.c_str())) {
                    settings.backgroundMode = BACKGROUND_OFF;
                    choice.requestedPath.Set(std::wstring());
                    StoreBackgroundChoice(sid, BACKGROUND_OFF, std::wstring());
                    notices.Post(MSG_SETTINGS_CHANGED);
                    notices.Post(MSG_BACKGROUND_MISSING);
                } else if (source.LoadAtSize(path, width, height) == static_cast<std::int32_t>(BACK_IMG_NONE)) {
                    // Back to the background that worked last; the chain (or
                    // the next pass) loads it, as the picture is missing.
                    settings.backgroundMode = choice.lastMode;
                    choice.requestedPath.Set(choice.lastPath);
                    StoreBackgroundChoice(sid, choice.lastMode, choice.lastPath);
                    notices.Post(MSG_SETTINGS_CHANGED);
                    notices.Post(MSG_BACKGROUND_LOAD_FAILED);
                } else {
                    // The pair that goes together: the file just loaded and
                    // the mode that asked for it.
                    choice.lastPath = path;
                    choice.lastMode = requestedMode;
                }
            }
        }

        const std::int32_t mode = settings.backgroundMode;
        if (mode == BACKGROUND_OFF || !switchOn) source.Release();
        if (mode == BACKGROUND_NO_PICTURE) {
            // No file goes with this mode, so a later failure comes back here.
            choice.lastMode = BACKGROUND_NO_PICTURE;
            choice.lastPath.clear();
            source.Release();
        }
    });
}
