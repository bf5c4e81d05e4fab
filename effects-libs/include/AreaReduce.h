// A BGR frame made smaller by a whole number on both axes, each output pixel
// the mean of its block: what cv::resize's area interpolation does at such a
// factor, at a fraction of its cost (it is the largest single step around
// the models at 720p: the background's guide and the face detector's input).
#pragma once

#include <opencv2/core.hpp>

namespace effectlib {

// The largest factor this reduces by.
constexpr int MAX_AREA_FACTOR = 16;

// The whole number that takes `from` to `to` on both axes (1 to
// MAX_AREA_FACTOR), 0 when there is none.
int AreaFactor(cv::Size from, cv::Size to) noexcept;

// Rows [rowBegin, rowEnd) of dst, 8-bit BGR of src's size divided by factor,
// from src (8-bit BGR): the block means rounded half up. Bands of rows may
// run on several threads at once. False, with nothing written, when the
// types, sizes, factor or rows do not fit.
bool AreaReduce(const cv::Mat& src, cv::Mat& dst, int factor, int rowBegin, int rowEnd) noexcept;

}  // namespace effectlib
