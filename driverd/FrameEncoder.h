// Turns BGR pictures into the frame data the driver hands out: one JPEG
// stream, or packed YUY2 (BT.601 limited range).
#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

namespace driverd {

class FrameEncoder {
public:
    // type: FRAME_TYPE_MJPG or FRAME_TYPE_YUY2; width/height: the frame size served.
    FrameEncoder(std::int32_t type, int width, int height);

    // Scales bgr to the frame size when it differs and encodes it into out
    // (resized to the frame's length, at most FRAME_DATA_CAPACITY bytes).
    // A JPEG that would not fit is encoded again at a lower quality, which
    // then stays for later frames. False with a reason when it cannot fit or
    // OpenCV fails.
    bool Encode(const cv::Mat& bgr, std::vector<std::uint8_t>& out, std::string& reason);

    std::int32_t Type() const { return type_; }
    int Width() const { return width_; }
    int Height() const { return height_; }
    int QualityForTesting() const { return quality_; }

private:
    std::int32_t type_;
    int width_;
    int height_;
    int quality_;
    cv::Mat scaled_;  // reused between frames, so steady-state encoding does not allocate
    cv::Mat bgra_;
};

// Writes a damaged copy of frame into dst (capacity FRAME_DATA_CAPACITY) and
// returns its length: a JPEG is cut short and has bytes flipped past its
// first marker, YUY2 becomes noise. seed varies the damage between frames.
std::uint32_t DamageFrame(std::int32_t type, const std::uint8_t* frame, std::uint32_t size, std::uint8_t* dst,
                          std::uint64_t seed);

}  // namespace driverd
