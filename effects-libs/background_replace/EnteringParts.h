// An arm, a hand or a held object entering the frame: the model is unsure of
// it (it sees only part of a person there), so its probability stays below
// one half and the cut would drop it, though it hangs together with a person
// the model is sure of. This step finds such parts and makes them person:
// the unsure pixels (from LOW up to one half) reached from a sure person
// (HIGH and up) through pixels of at least LOW, less thin bands (the soft
// rim along every outline, which an opening removes), and of those only the
// pieces that touch the frame's edge.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace backreplace {

class EnteringParts {
public:
    // Buffers for probability maps of this size.
    void Prepare(cv::Size size);

    // Raises the parts found in prob (CV_32F, 0..1, the prepared size) to
    // PART_PROBABILITY, in place.
    void Apply(cv::Mat& prob);

private:
    // Marks in `out` every pixel of `allowed` reached from the seeds
    // already marked in `out` (4-connected), breadth first.
    void Grow(const cv::Mat& allowed, cv::Mat& out);

    cv::Size size_;
    cv::Mat reached_, unsure_, opened_, scratch_, entering_;
    std::vector<std::int32_t> queue_;
};

}  // namespace backreplace
