// Pictures of the frames the driver exchanges, for its outputs (preview,
// recording, snapshot) only: the serving path never decodes.
#pragma once

#include <cstdint>
#include <opencv2/core.hpp>
#include <span>
#include <string>
#include <vector>

#include "pipeline/FrameFormats.h"

namespace driverd {

// Decodes one frame as it travels (YUY2 or a JPEG stream) into BGR. The
// header's dataUsed is the frame's length and must fit inside data; a YUY2
// frame must hold width * height * 2 bytes. False with a reason for anything
// else, including a picture OpenCV cannot read.
bool DecodeFrame(const FrameProps& props, std::span<const std::uint8_t> data, cv::Mat& bgr, std::string& reason);

// True when data starts like a JPEG stream (it may still be damaged).
bool LooksLikeJpeg(std::span<const std::uint8_t> data);

// The raw picture on the left, the processed one on the right, both scaled
// to the taller one's height. An empty side is drawn as a grey panel of
// the other's size.
cv::Mat SideBySide(const cv::Mat& raw, const cv::Mat& processed);

// Decodes the raw and the processed frame (either may be empty) and puts
// them side by side as PNG. False when neither can be shown.
bool SideBySidePng(const FrameProps& rawProps, std::span<const std::uint8_t> raw, const FrameProps& processedProps,
                   std::span<const std::uint8_t> processed, std::vector<std::uint8_t>& png);

// JPEG at the given quality; false (out untouched) when OpenCV fails.
bool EncodeJpeg(const cv::Mat& bgr, int quality, std::vector<std::uint8_t>& out);

}  // namespace driverd
