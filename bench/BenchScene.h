// Test pictures for the frame benchmarks: a photo-like scene rendered in
// code, so the benchmark needs no picture file and runs the same everywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <opencv2/core.hpp>
#include <vector>

namespace bench {

// A landscape with sky, clouds, hills, a building, foliage and sensor noise;
// detail scales the fine texture (1.0 is a sharp, well-lit outdoor shot).
cv::Mat RenderScene(int width, int height, double detail);

// The scene as a baseline JPEG (libjpeg defaults, 2x2 chroma, no restart
// markers) at the given quality, its fine texture tuned so the stream comes
// out close to targetBytes, as a camera picture of that size would.
std::vector<std::uint8_t> NaturalJpeg(int width, int height, int quality, std::size_t targetBytes, cv::Mat* bgrOut);

// Packed YUY2 (Y0 U Y1 V, BT.601 limited range) of a BGR picture, the way a
// camera delivers it.
std::vector<std::uint8_t> Yuy2Of(const cv::Mat& bgr);

}  // namespace bench
