/*
 * Decodes exchanged frames to BGR and joins raw and processed pictures into one image.
 * SideBySidePng runs the whole chain: DecodeFrame for each side, SideBySide, then PNG encoding,
 * with a missing or unreadable side left empty and shown as a panel. OpenCV exceptions become a
 * false result everywhere except in SideBySide, which passes them to its caller.
 */
#include "FramePicture.h"

#include <algorithm>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace driverd {

namespace {

// Far above anything a camera delivers; keeps the size arithmetic small.
constexpr std::int32_t kMaxDimension = 8192;
const cv::Scalar kEmptyPanel(64, 64, 64);

}  // namespace

bool LooksLikeJpeg(std::span<const std::uint8_t> data) {
    // Only the start marker is compared, so a stream cut short by DamageFrame, which spares those
    // two bytes, can still pass.
    return data.size() >= 4 && data[0] == 0xFF && data[1] == 0xD8;
}

bool DecodeFrame(const FrameProps& props, std::span<const std::uint8_t> data, cv::Mat& bgr, std::string& reason) {
    if (props.dataUsed == 0 || props.dataUsed > data.size()) {
        reason = "frame length " + std::to_string(props.dataUsed) + " outside the " + std::to_string(data.size()) +
                 " bytes received";
        return false;
    }
    const auto frame = data.first(props.dataUsed);
    try {
        if (props.type == FRAME_TYPE_MJPG) {
            // imdecode takes a Mat header; the bytes are only read.
            const cv::Mat encoded(1, static_cast<int>(frame.size()), CV_8UC1, const_cast<std::uint8_t*>(frame.data()));
            bgr = cv::imdecode(encoded, cv::IMREAD_COLOR);
            if (bgr.empty()) {
                reason = "not a readable JPEG stream";
                return false;
            }
            return true;
        }
        if (props.type == FRAME_TYPE_YUY2) {
            const FrameFormat& yuy2 = *FindFrameFormat(FRAME_TYPE_YUY2);
            // Ranges are settled before any size arithmetic. The width must be a whole number of
            // pixel groups because YUY2 neighbours share their chroma samples.
            if (props.width <= 0 || props.height <= 0 || props.width > kMaxDimension || props.height > kMaxDimension ||
                props.width % yuy2.widthMultiple != 0) {
                reason = "YUY2 frame of impossible size " + std::to_string(props.width) + "x" +
                         std::to_string(props.height);
                return false;
            }
            std::uint64_t need = 0;
            FixedFrameBytes(yuy2, props.width, props.height, need);
            // Only a short frame is refused; surplus bytes after the last row are ignored.
            if (need > frame.size()) {
                reason = "YUY2 frame of " + std::to_string(frame.size()) + " bytes, " + std::to_string(need) + " needed";
                return false;
            }
            // Wraps the received bytes without copying, as tightly packed rows; the conversion
            // writes into bgr, so the result does not depend on data staying alive.
            const cv::Mat packed(props.height, props.width, CV_8UC2, const_cast<std::uint8_t*>(frame.data()));
            cv::cvtColor(packed, bgr, cv::COLOR_YUV2BGR_YUY2);
            return true;
        }
        reason = "unknown frame type " + std::to_string(props.type);
    } catch (const cv::Exception& e) {
        reason = std::string("OpenCV: ") + e.what();
    }
    return false;
}

cv::Mat SideBySide(const cv::Mat& raw, const cv::Mat& processed) {
    const cv::Mat& some = raw.empty() ? processed : raw;
    if (some.empty()) return {};
    // An empty Mat has 0 rows, so the side that has a picture sets the height.
    const int height = std::max(raw.rows, processed.rows);
    const auto fit = [height, &some](const cv::Mat& picture) {
        if (picture.empty()) {
            // The panel takes its shape from the other side: beside a lone 640x480 picture it is
            // 640x480 too.
            const int width = std::max(1, static_cast<int>(static_cast<double>(some.cols) * height / some.rows));
            return cv::Mat(height, width, CV_8UC3, kEmptyPanel);
        }
        if (picture.rows == height) return picture;
        cv::Mat scaled;
        // Keeps the aspect ratio: 640x360 beside a picture 720 high becomes 1280x720. The minimum
        // of 1 matters for very narrow pictures, since resize rejects a zero width.
        const int width = std::max(1, static_cast<int>(static_cast<double>(picture.cols) * height / picture.rows));
        cv::resize(picture, scaled, cv::Size(width, height), 0, 0, cv::INTER_AREA);
        return scaled;
    };
    cv::Mat both;
    // hconcat needs equal heights and pixel types; fit settles the height, and decoded pictures
    // and panels are both CV_8UC3.
    cv::hconcat(fit(raw), fit(processed), both);
    return both;
}

bool SideBySidePng(const FrameProps& rawProps, std::span<const std::uint8_t> raw, const FrameProps& processedProps,
                   std::span<const std::uint8_t> processed, std::vector<std::uint8_t>& png) {
    cv::Mat rawPicture, processedPicture;
    std::string reason;
    // The result is ignored on purpose: a failed decode leaves this side empty, and the other can
    // still be shown.
    if (!raw.empty()) DecodeFrame(rawProps, raw, rawPicture, reason);
    if (!processed.empty()) DecodeFrame(processedProps, processed, processedPicture, reason);
    try {
        const cv::Mat both = SideBySide(rawPicture, processedPicture);
        return !both.empty() && cv::imencode(".png", both, png);
    } catch (const cv::Exception&) {
        return false;
    }
}

bool EncodeJpeg(const cv::Mat& bgr, int quality, std::vector<std::uint8_t>& out) {
    try {
        // Encoding goes to a local buffer and is swapped in only on success, which keeps out
        // intact on failure.
        std::vector<std::uint8_t> encoded;
        if (!cv::imencode(".jpg", bgr, encoded, {cv::IMWRITE_JPEG_QUALITY, quality})) return false;
        out.swap(encoded);
        return true;
    } catch (const cv::Exception&) {
        return false;
    }
}

}  // namespace driverd
