// The connected parts of a person mask (8-connected pixels at or above a
// level in a probability map), each with its box and size, into buffers
// made once: OpenCV's labelling allocates its tables on every call.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace backreplace {

struct MaskPart {
    cv::Rect box;
    int area = 0;
    std::int32_t label = 0;  // 1-based, as MaskParts::Label gives it
    float peak = 0;          // its highest probability
};

class MaskParts {
public:
    void Prepare(cv::Size size);

    // The parts of prob (CV_32F, the prepared size) at or above level, in
    // the order found; the reference stays valid until the next call.
    const std::vector<MaskPart>& Find(const cv::Mat& prob, float level);
    // The part (1-based index into the last Find) a pixel belongs to, 0 for none.
    std::int32_t Label(int x, int y) const { return label_[static_cast<std::size_t>(y * size_.width + x)]; }

private:
    cv::Size size_;
    std::vector<std::int32_t> label_, queue_;
    std::vector<MaskPart> parts_;
};

}  // namespace backreplace
