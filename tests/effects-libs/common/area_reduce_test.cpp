// The frame's reduction by a whole number: every output value the exact
// block mean rounded half up, in any split into bands, into a region of a
// larger picture, for every block sum 8-bit values can make; within one level
// of OpenCV's area interpolation; bad arguments refused with nothing written.
#include "AreaReduce.h"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// The mean of each block, rounded half up, the slow and obvious way.
cv::Mat Reference(const cv::Mat& src, int factor) {
    // Division truncates, so source rows or columns beyond the last whole block would be ignored.
    cv::Mat out(src.rows / factor, src.cols / factor, CV_8UC3);
    const int area = factor * factor;
    for (int y = 0; y < out.rows; ++y)
        for (int x = 0; x < out.cols; ++x)
            for (int c = 0; c < 3; ++c) {
                int sum = 0;
                for (int dy = 0; dy < factor; ++dy)
                    for (int dx = 0; dx < factor; ++dx) sum += src.at<cv::Vec3b>(y * factor + dy, x * factor + dx)[c];
                // Adding half the area before the truncating division rounds halves up: with
                // factor 2, a sum of 2 gives (2 + 2) / 4 = 1 and a sum of 1 gives 3 / 4 = 0. An
                // all-255 block still gives 255, so the cast loses nothing.
                out.at<cv::Vec3b>(y, x)[c] = static_cast<std::uint8_t>((sum + area / 2) / area);
            }
    return out;
}

int LargestDifference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    double largest = 0;
    // minMaxLoc wants a single channel when it searches a whole picture, so reshape lays the three
    // channels side by side as columns. A result of 0 means the pictures are identical in every
    // channel.
    cv::minMaxLoc(diff.reshape(1), nullptr, &largest);
    return static_cast<int>(largest);
}

TEST(AreaReduceTest, GivesTheRoundedBlockMeansInAnyBandsAndRegions) {
    struct Case {
        cv::Size size;
        int factor;
        int bands;
    };
    const Case cases[] = {
        {{1280, 720}, 4, 1}, {{1280, 720}, 5, 7},  {{1920, 1080}, 6, 4}, {{640, 480}, 2, 3}, {{96, 64}, 16, 2},
        {{21, 14}, 7, 2},    {{33, 9}, 3, 3},      {{5, 5}, 1, 5},       {{1278, 718}, 2, 1}, {{40, 30}, 10, 3},
    };
    cv::RNG rng(3);
    for (const Case& c : cases) {
        const std::string name =
            std::to_string(c.size.width) + "x" + std::to_string(c.size.height) + " / " + std::to_string(c.factor);
        cv::Mat src(c.size, CV_8UC3);
        // The upper bound is exclusive, so 256 lets 255 occur. The fixed seed repeats the same
        // pictures on each run.
        rng.fill(src, cv::RNG::UNIFORM, 0, 256);
        // A quarter of the rows saturated, where a carry would show.
        src.rowRange(0, std::max(1, src.rows / 4)).setTo(cv::Scalar::all(255));
        const cv::Size small(c.size.width / c.factor, c.size.height / c.factor);
        ASSERT_EQ(effectlib::AreaFactor(c.size, small), c.factor) << name;

        // Into the middle of a larger picture whose border must stay.
        cv::Mat canvas(small.height + 4, small.width + 6, CV_8UC3, cv::Scalar(7, 8, 9));
        const cv::Mat before = canvas.clone();
        // A view sharing the canvas's pixels, with 3 columns free on either side and 2 rows above
        // and below. Its rows are not contiguous in memory, so stepping by width instead of by
        // stride would hit the border.
        cv::Mat inside = canvas(cv::Rect(3, 2, small.width, small.height));
        // Each band begins where the one before ended and the last ends at the full height, so
        // every row is written once even when the split is uneven: 144 rows in 7 bands end at 20,
        // 41, 61, 82, 102, 123 and 144.
        for (int b = 0; b < c.bands; ++b)
            ASSERT_TRUE(effectlib::AreaReduce(src, inside, c.factor, small.height * b / c.bands,
                                              small.height * (b + 1) / c.bands))
                << name;
        EXPECT_EQ(LargestDifference(inside, Reference(src, c.factor)), 0) << name;
        // Putting the original pixels back over the region leaves only writes to the border as
        // possible differences.
        cv::Mat border = canvas.clone();
        before(cv::Rect(3, 2, small.width, small.height)).copyTo(border(cv::Rect(3, 2, small.width, small.height)));
        EXPECT_EQ(LargestDifference(border, before), 0) << name << ": written outside its region";

        cv::Mat opencv;
        cv::resize(src, opencv, small, 0, 0, cv::INTER_AREA);
        // Exactness is already checked against Reference; one level here leaves room for a
        // different rounding of halves.
        EXPECT_LE(LargestDifference(inside, opencv), 1) << name;
    }
}

// Blocks whose sums run through every value a block of 8-bit values can
// have, for every factor: the division must be exact for each.
TEST(AreaReduceTest, DividesEveryPossibleBlockSumExactly) {
    for (int factor = 1; factor <= effectlib::MAX_AREA_FACTOR; ++factor) {
        const int area = factor * factor;
        // Sums run from 0 to area * 255 inclusive, hence the extra one. Factor 2 has 1021 sums,
        // which need 341 blocks, laid out in a square 19 blocks wide; the blocks left over stay
        // zero and are not checked.
        const int sums = area * 255 + 1;
        const int blocks = (sums + 2) / 3;  // three channels, a sum each
        const int across = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(blocks))));
        cv::Mat src(across * factor, across * factor, CV_8UC3, cv::Scalar::all(0));
        std::vector<int> expected(static_cast<std::size_t>(across) * across * 3, 0);
        for (int s = 0; s < sums; ++s) {
            const int block = s / 3, channel = s % 3;
            const int by = block / across, bx = block % across;
            // s spread over the block: the first s % area pixels one higher.
            for (int i = 0; i < area; ++i) {
                // With area 4, s = 7 becomes 2, 2, 2, 1. The largest s has no remainder, so no
                // value exceeds 255.
                const int value = s / area + (i < s % area ? 1 : 0);
                src.at<cv::Vec3b>(by * factor + i / factor, bx * factor + i % factor)[channel] =
                    static_cast<std::uint8_t>(value);
            }
            // Worked out from s itself, not from the pixels: for s = 7 and area 4, (7 + 2) / 4 =
            // 2.
            expected[static_cast<std::size_t>(block) * 3 + static_cast<std::size_t>(channel)] =
                (s + area / 2) / area;
        }
        cv::Mat out(across, across, CV_8UC3);
        ASSERT_TRUE(effectlib::AreaReduce(src, out, factor, 0, across));
        // Mismatches are counted so that a failing factor reports once, not once per sum.
        int wrong = 0;
        for (int s = 0; s < sums; ++s) {
            const int block = s / 3, channel = s % 3;
            const int got = out.at<cv::Vec3b>(block / across, block % across)[channel];
            if (got != expected[static_cast<std::size_t>(block) * 3 + static_cast<std::size_t>(channel)]) ++wrong;
        }
        EXPECT_EQ(wrong, 0) << "factor " << factor;
    }
}

TEST(AreaReduceTest, RefusesWhatDoesNotFitAndWritesNothing) {
    const cv::Mat src(40, 60, CV_8UC3, cv::Scalar::all(200));
    struct Case {
        const char* what;
        cv::Mat src;
        cv::Mat dst;
        int factor, rowBegin, rowEnd;
    };
    // The 17 case has sizes that divide exactly, so only the limit on the factor can refuse it.
    // The short destination asks for just its own 9 rows, so the row range is not what is wrong
    // there.
    const Case cases[] = {
        {"grey source", cv::Mat(40, 60, CV_8UC1, cv::Scalar(1)), cv::Mat(10, 15, CV_8UC3), 4, 0, 10},
        {"float destination", src, cv::Mat(10, 15, CV_32FC3), 4, 0, 10},
        {"destination too wide", src, cv::Mat(10, 16, CV_8UC3), 4, 0, 10},
        {"destination too short", src, cv::Mat(9, 15, CV_8UC3), 4, 0, 9},
        {"factor 0", src, cv::Mat(10, 15, CV_8UC3), 0, 0, 10},
        {"factor above the largest", cv::Mat(17 * 2, 17 * 3, CV_8UC3), cv::Mat(2, 3, CV_8UC3), 17, 0, 2},
        {"rows past the end", src, cv::Mat(10, 15, CV_8UC3), 4, 5, 11},
        {"negative first row", src, cv::Mat(10, 15, CV_8UC3), 4, -1, 10},
        {"rows reversed", src, cv::Mat(10, 15, CV_8UC3), 4, 6, 5},
        {"empty source", cv::Mat(), cv::Mat(10, 15, CV_8UC3), 4, 0, 10},
    };
    for (const Case& c : cases) {
        // Copying a Mat copies only its header, so this fills the case's own pixels; the clone
        // below is a separate copy. A mean of the shared source would show as 200 against the 3.
        cv::Mat dst = c.dst;
        dst.setTo(cv::Scalar::all(3));
        const cv::Mat before = dst.clone();
        EXPECT_FALSE(effectlib::AreaReduce(c.src, dst, c.factor, c.rowBegin, c.rowEnd)) << c.what;
        // The norm also works on the float destination, where LargestDifference would cut a change
        // below 1 down to 0.
        EXPECT_EQ(cv::norm(dst, before, cv::NORM_INF), 0) << c.what;
    }
    // An empty range succeeds, unlike a reversed one. Splitting 2 rows into 3 bands as above
    // yields one, since 2 * 1 / 3 is 0.
    cv::Mat dst(10, 15, CV_8UC3);
    EXPECT_TRUE(effectlib::AreaReduce(src, dst, 4, 3, 3)) << "no rows is nothing to do";
}

TEST(AreaReduceTest, FindsTheWholeNumberFactor) {
    struct Case {
        cv::Size from, to;
        int factor;
    };
    // 0 stands for no usable factor: a ratio that is not whole (640 / 256 = 2.5), differs between
    // the axes (2 and 4), or passes the limit (17, while 16 is accepted). The negative sizes
    // divide evenly to 4, so a remainder check alone would let them through.
    const Case cases[] = {
        {{1280, 720}, {320, 180}, 4}, {{1280, 720}, {256, 144}, 5}, {{1920, 1080}, {320, 180}, 6},
        {{640, 480}, {320, 240}, 2},  {{320, 240}, {320, 240}, 1},  {{640, 480}, {256, 192}, 0},
        {{1280, 720}, {320, 181}, 0}, {{1280, 720}, {640, 180}, 0}, {{170, 170}, {10, 10}, 0},
        {{160, 160}, {10, 10}, 16},   {{0, 720}, {0, 180}, 0},      {{1280, 720}, {0, 0}, 0},
        {{-1280, 720}, {-320, 180}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(effectlib::AreaFactor(c.from, c.to), c.factor)
            << c.from.width << "x" << c.from.height << " to " << c.to.width << "x" << c.to.height;
}

}  // namespace
