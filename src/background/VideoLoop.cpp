#include "background/VideoLoop.h"

#include <cstdint>
#include <limits>

#include "base/NoThrow.h"
#include "pipeline/PictureFile.h"

namespace {

// A count that cannot be a real length (the reader reported a negative one,
// kept as a large unsigned number): the end of the video then shows only as
// an empty read.
bool IsUnknownLength(std::uint32_t frameCount) {
    return frameCount > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max());
}

// A broken stream is an empty read.
bool ReadFrame(cv::VideoCapture& video, cv::Mat& picture) {
    return NoThrow([&] { return video.read(picture) && !picture.empty(); });
}

}  // namespace

bool RewindVideo(cv::VideoCapture& video) noexcept {
    return NoThrow([&] { return video.set(cv::CAP_PROP_POS_FRAMES, 0); });
}

bool VideoFrameSizeAllowed(const cv::Mat& frame) noexcept {
    return static_cast<std::uint64_t>(frame.cols) * static_cast<std::uint64_t>(frame.rows) <=
           MAX_BACKGROUND_PIXELS;
}

VideoStep NextVideoFrame(cv::VideoCapture& video, std::uint32_t frameCount, std::int32_t& frameIndex,
                         cv::Mat& frame) noexcept {
    if (!ReadFrame(video, frame)) {
        // A trustworthy count rewinds before the end is reached, so an empty
        // read is a stall: try again next time. With no usable count the
        // empty read is the end itself: loop from the start.
        if (!IsUnknownLength(frameCount)) return VideoStep::None;
        if (!RewindVideo(video)) return VideoStep::None;
        frameIndex = 0;
        if (!ReadFrame(video, frame)) return VideoStep::None;
    }
    if (!VideoFrameSizeAllowed(frame)) return VideoStep::TooLarge;
    // Compared without the mixed signed/unsigned wrap, and never let the
    // index run past its type on an endless stream.
    const bool lastFrame =
        static_cast<std::uint64_t>(frameIndex) + 1u == static_cast<std::uint64_t>(frameCount) ||
        frameIndex == std::numeric_limits<std::int32_t>::max();
    if (lastFrame) {
        frameIndex = 0;
        if (!RewindVideo(video)) return VideoStep::None;
    }
    ++frameIndex;
    return VideoStep::Frame;
}
