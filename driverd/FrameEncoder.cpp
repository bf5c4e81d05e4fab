/*
 * Turns BGR pictures into YUY2 or JPEG bytes that fit the frame buffer, and makes corrupted copies
 * of such bytes. Encode scales the picture if needed, then takes one of the two format paths. Its
 * working pictures and the current JPEG quality are unguarded members, so an encoder may be used
 * by only one thread at a time. DamageFrame keeps no state: equal arguments give equal damage.
 */
#include "FrameEncoder.h"

#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstring>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/FrameFormats.h"

namespace driverd {

namespace {

// High enough that effects see a clean picture; lowered step by step only
// when a frame would not fit the driver's buffer.
constexpr int kInitialJpegQuality = 85;
constexpr int kMinJpegQuality = 5;
constexpr int kJpegQualityStep = 10;

}  // namespace

FrameEncoder::FrameEncoder(std::int32_t type, int width, int height)
    : type_(type), width_(width), height_(height), quality_(kInitialJpegQuality) {}

bool FrameEncoder::Encode(const cv::Mat& bgr, std::vector<std::uint8_t>& out, std::string& reason) {
    try {
        if (bgr.empty() || bgr.type() != CV_8UC3) {
            reason = "not a 3-channel 8-bit picture";
            return false;
        }
        const cv::Mat* picture = &bgr;
        if (bgr.cols != width_ || bgr.rows != height_) {
            // One larger dimension is enough to choose area averaging, which avoids the aliasing
            // that plain interpolation shows when shrinking.
            const bool shrinking = bgr.cols > width_ || bgr.rows > height_;
            cv::resize(bgr, scaled_, cv::Size(width_, height_), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
            picture = &scaled_;
        }
        if (type_ == FRAME_TYPE_YUY2) {
            cv::cvtColor(*picture, bgra_, cv::COLOR_BGR2BGRA);
            std::uint64_t bytes = 0;
            if (!FixedFrameBytes(*FindFrameFormat(FRAME_TYPE_YUY2), width_, height_, bytes) ||
                bytes > FRAME_DATA_CAPACITY) {
                reason = "YUY2 frame larger than the frame buffer";
                return false;
            }
            // libyuv writes rows of width_ * 2 bytes back to back, so out needs its full length
            // before the call.
            out.resize(bytes);
            // OpenCV's BGRA byte order is libyuv's "ARGB" (little-endian word).
            if (libyuv::ARGBToYUY2(bgra_.data, static_cast<int>(bgra_.step), out.data(), width_ * 2, width_,
                                   height_) != 0) {
                reason = "YUY2 conversion failed";
                return false;
            }
            return true;
        }
        // Tries 85, 75 and so on down to 5, nine attempts at most. As quality_ is a member, the
        // next picture starts at the last value reached, and after a failure at 5 it gets a single
        // attempt.
        for (;;) {
            const std::vector<int> params = {cv::IMWRITE_JPEG_QUALITY, quality_};
            if (!cv::imencode(".jpg", *picture, out, params)) {
                reason = "JPEG encoding failed";
                return false;
            }
            if (out.size() <= FRAME_DATA_CAPACITY) return true;
            if (quality_ <= kMinJpegQuality) {
                reason = "a JPEG of " + std::to_string(width_) + "x" + std::to_string(height_) + " does not fit " +
                         std::to_string(FRAME_DATA_CAPACITY) + " bytes even at quality " + std::to_string(quality_);
                return false;
            }
            quality_ = std::max(kMinJpegQuality, quality_ - kJpegQualityStep);
        }
    } catch (const cv::Exception& e) {
        reason = e.what();
        return false;
    } catch (const std::exception& e) {
        reason = e.what();
        return false;
    }
}

std::uint32_t DamageFrame(std::int32_t type, const std::uint8_t* frame, std::uint32_t size, std::uint8_t* dst,
                          std::uint64_t seed) {
    size = std::min(size, FRAME_DATA_CAPACITY);
    // Seed 0 still gives a non-zero state, which the xorshift steps need: from zero they would
    // produce only zeros.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    if (type != FRAME_TYPE_MJPG) {
        // Noise replaces the content without reading frame, while the length stays that of a valid
        // frame.
        for (std::uint32_t i = 0; i < size; ++i) dst[i] = static_cast<std::uint8_t>(next() >> 24);
        return size;
    }
    // Keep the start marker so a decoder gets into the stream and meets the
    // damage there; cut off the end so the end marker is gone.
    const std::uint32_t kept = size < 4 ? size : size / 2 + static_cast<std::uint32_t>(next() % (size / 4 + 1));
    // kept runs from half to three quarters of the frame: a size of 1000 gives 500 plus 0 to 250.
    // Frames under 4 bytes are copied whole.
    std::memcpy(dst, frame, kept);
    constexpr std::uint32_t kProtectedPrefix = 2;
    if (kept > kProtectedPrefix) {
        // Eight flips at least, then one per 512 bytes: 102400 kept bytes get 200. Positions may
        // repeat, and a second XOR restores the byte, so this is an upper bound on changed bytes.
        const std::uint32_t flips = std::max<std::uint32_t>(8, kept / 512);
        for (std::uint32_t i = 0; i < flips; ++i) {
            const std::uint32_t at = kProtectedPrefix + static_cast<std::uint32_t>(next() % (kept - kProtectedPrefix));
            dst[at] ^= 0xA5;
        }
    }
    // A cut that happened to end on FF D9 would still look complete.
    if (kept >= 2 && dst[kept - 2] == 0xFF && dst[kept - 1] == 0xD9) dst[kept - 1] = 0x00;
    return kept;
}

}  // namespace driverd
