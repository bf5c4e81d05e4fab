#include "AreaReduce.h"

#include "WideLanes.h"

#include <opencv2/imgproc.hpp>

#include <cstddef>
#include <cstdint>

namespace effectlib {

namespace {

constexpr int CHANNELS = 3;

// acc[i] = the sum of rows[0..count)[i]: the vertical half of a block sum,
// whole rows at a time so it runs on wide lanes.
WIDE_LANES void SumRows(const std::uint8_t* const* rows, int count, std::uint16_t* __restrict acc, std::size_t n) {
    const std::uint8_t* __restrict first = rows[0];
    for (std::size_t i = 0; i < n; ++i) acc[i] = first[i];
    for (int r = 1; r < count; ++r) {
        const std::uint8_t* __restrict row = rows[r];
        for (std::size_t i = 0; i < n; ++i) acc[i] = static_cast<std::uint16_t>(acc[i] + row[i]);
    }
}

// The horizontal half: each output value the sum of `factor` neighbouring
// column sums of its channel, divided by the block's area, rounded half up.
// The division is a multiply by the rounded-up reciprocal, exact for every
// sum a block of 8-bit values can have.
template <int FACTOR>
void ReduceRow(const std::uint16_t* __restrict acc, std::uint8_t* __restrict out, std::size_t pixels, int factor,
               std::uint64_t mul, std::uint32_t half) {
    const int k = FACTOR > 0 ? FACTOR : factor;
    for (std::size_t x = 0; x < pixels; ++x) {
        const std::uint16_t* block = acc + x * static_cast<std::size_t>(k) * CHANNELS;
        for (int c = 0; c < CHANNELS; ++c) {
            std::uint32_t sum = 0;
            for (int j = 0; j < k; ++j) sum += block[j * CHANNELS + c];
            out[x * CHANNELS + static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(((sum + half) * mul) >> 32);
        }
    }
}

}  // namespace

int AreaFactor(cv::Size from, cv::Size to) noexcept {
    if (from.width <= 0 || from.height <= 0 || to.width <= 0 || to.height <= 0) return 0;
    if (from.width % to.width != 0 || from.height % to.height != 0) return 0;
    const int factor = from.width / to.width;
    return factor <= MAX_AREA_FACTOR && from.height / to.height == factor ? factor : 0;
}

bool AreaReduce(const cv::Mat& src, cv::Mat& dst, int factor, int rowBegin, int rowEnd) noexcept {
    if (src.type() != CV_8UC3 || dst.type() != CV_8UC3 || factor < 1 || factor > MAX_AREA_FACTOR) return false;
    if (dst.cols * factor != src.cols || dst.rows * factor != src.rows) return false;
    if (rowBegin < 0 || rowEnd > dst.rows || rowBegin > rowEnd) return false;
    try {
        if (factor == 2) {
            // OpenCV has a path of its own for halving, faster than the one
            // below, with the same rounding.
            cv::Mat band = dst.rowRange(rowBegin, rowEnd);
            if (!band.empty())
                cv::resize(src.rowRange(rowBegin * 2, rowEnd * 2), band, band.size(), 0, 0, cv::INTER_AREA);
            return true;
        }
        const auto values = static_cast<std::size_t>(src.cols) * CHANNELS;
        const auto pixels = static_cast<std::size_t>(dst.cols);
        const auto area = static_cast<std::uint32_t>(factor * factor);
        const std::uint64_t mul = ((std::uint64_t{1} << 32) + area - 1) / area;
        // A row of column sums: on the stack up to full HD.
        cv::AutoBuffer<std::uint16_t, 1920 * CHANNELS> acc(values);
        const std::uint8_t* rows[MAX_AREA_FACTOR];
        for (int y = rowBegin; y < rowEnd; ++y) {
            for (int r = 0; r < factor; ++r) rows[r] = src.ptr<std::uint8_t>(y * factor + r);
            SumRows(rows, factor, acc.data(), values);
            std::uint8_t* out = dst.ptr<std::uint8_t>(y);
            switch (factor) {
                case 4: ReduceRow<4>(acc.data(), out, pixels, factor, mul, area / 2); break;
                case 5: ReduceRow<5>(acc.data(), out, pixels, factor, mul, area / 2); break;
                default: ReduceRow<0>(acc.data(), out, pixels, factor, mul, area / 2); break;
            }
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace effectlib
