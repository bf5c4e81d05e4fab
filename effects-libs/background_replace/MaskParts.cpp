/*
 * Splits a probability map into connected parts by flood fill. A row-by-row scan takes each
 * unlabelled pixel at or above the level as a seed, and a breadth-first walk from it gathers that
 * part's box, area and peak. Prepare comes first, since it sizes the buffers Find reuses.
 */
#include "MaskParts.h"

#include <algorithm>

namespace backreplace {

void MaskParts::Prepare(cv::Size size) {
    size_ = size;
    label_.assign(static_cast<std::size_t>(size.area()), 0);
    queue_.reserve(static_cast<std::size_t>(size.area()));
    parts_.reserve(64);
}

const std::vector<MaskPart>& MaskParts::Find(const cv::Mat& prob, float level) {
    parts_.clear();
    // A map that does not fit gives an empty list and leaves label_ as it was.
    if (prob.size() != size_ || prob.type() != CV_32F || !prob.isContinuous()) return parts_;
    const int w = size_.width, h = size_.height, n = w * h;
    const float* p = prob.ptr<float>();
    std::fill(label_.begin(), label_.end(), 0);
    for (int start = 0; start < n; ++start) {
        // The negated comparison also turns away NaN.
        if (label_[static_cast<std::size_t>(start)] != 0 || !(p[start] >= level)) continue;
        // Index plus one, so label 3 is parts_[2] and 0 stays free for background.
        const auto id = static_cast<std::int32_t>(parts_.size() + 1);
        int x0 = w, y0 = h, x1 = -1, y1 = -1, area = 0;
        float peak = 0.0f;
        queue_.clear();
        queue_.push_back(start);
        label_[static_cast<std::size_t>(start)] = id;
        for (std::size_t head = 0; head < queue_.size(); ++head) {
            const int i = queue_[head], x = i % w, y = i / w;
            x0 = std::min(x0, x);
            x1 = std::max(x1, x);
            y0 = std::min(y0, y);
            y1 = std::max(y1, y);
            ++area;
            peak = std::max(peak, p[i]);
            for (int dy = -1; dy <= 1; ++dy) {
                const int ny = y + dy;
                if (ny < 0 || ny >= h) continue;
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx;
                    if (nx < 0 || nx >= w) continue;
                    const int j = ny * w + nx;
                    if (label_[static_cast<std::size_t>(j)] != 0 || !(p[j] >= level)) continue;
                    // Marked when queued, not when visited, so no pixel is queued twice and the
                    // queue stays within its reserve.
                    label_[static_cast<std::size_t>(j)] = id;
                    queue_.push_back(j);
                }
            }
        }
        // Both ends are inclusive: columns 3 to 5 give width 3.
        parts_.push_back({cv::Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1), area, id, peak});
    }
    return parts_;
}

}  // namespace backreplace
