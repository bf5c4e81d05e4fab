// The order a background video plays in, written once for the frame loop's
// own reads and for the reader that runs ahead of it: every frame the first
// time through; from then on the loop rewinds as it shows the last counted
// frame, and a reader that reports no usable count loops at its first empty
// read.
#pragma once

#include <cstdint>

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

enum class VideoStep {
    Frame,     // `frame` holds the next frame; frameIndex moved on
    None,      // nothing this time: a stall, or a rewind that failed
    TooLarge,  // the frame is past the size a background may have
};

// Reads the next frame of `video` into `frame` (a kept matrix, reused) and
// moves frameIndex on as the loop counts it.
VideoStep NextVideoFrame(cv::VideoCapture& video, std::uint32_t frameCount, std::int32_t& frameIndex,
                         cv::Mat& frame) noexcept;

bool RewindVideo(cv::VideoCapture& video) noexcept;

// Within the pixels a background picture may have.
bool VideoFrameSizeAllowed(const cv::Mat& frame) noexcept;
