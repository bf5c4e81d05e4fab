// The row resample's table-driven SIMD paths against the plain loop: the
// same 16-bit values bit for bit over zooms, crop places and row widths, on
// source rows that end right before an unreadable page, as the last row of
// a frame ends where its buffer does.
#include "ResampleRow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

using shadow::RowPath;
using shadow::RowResampler;

// A byte buffer whose last byte is followed by a page that faults when
// read, so a read past the row's end crashes instead of going unseen.
class RowAtPageEnd {
public:
    explicit RowAtPageEnd(std::size_t bytes) : bytes_(bytes) {
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        readable_ = (bytes + page - 1) / page * page;
        mapped_ = readable_ + page;
        void* base = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base == MAP_FAILED) return;
        base_ = static_cast<std::uint8_t*>(base);
        if (mprotect(base_ + readable_, page, PROT_NONE) != 0) {
            munmap(base_, mapped_);
            base_ = nullptr;
        }
    }
    ~RowAtPageEnd() {
        if (base_ != nullptr) munmap(base_, mapped_);
    }
    RowAtPageEnd(const RowAtPageEnd&) = delete;
    RowAtPageEnd& operator=(const RowAtPageEnd&) = delete;

    bool Valid() const { return base_ != nullptr; }
    std::uint8_t* Data() const { return base_ + readable_ - bytes_; }

private:
    std::size_t bytes_ = 0;
    std::size_t readable_ = 0;
    std::size_t mapped_ = 0;
    std::uint8_t* base_ = nullptr;
};

struct Case {
    const char* name;
    int columns;
    double zoom;
    double place;  // the crop's left edge as a share of its room: 0 left edge, 1 right edge
};

// Widths around and below the group sizes, 1280 and a few off it; zooms from
// just above 1 to the largest; crops at both edges and between.
const Case CASES[] = {
    {"barely zoomed, right edge", 1280, 1.0001, 1.0},
    {"barely zoomed, left edge", 1280, 1.0001, 0.0},
    {"largest zoom, inside", 1280, 2.5, 0.37},
    {"largest zoom, right edge", 1280, 2.5, 1.0},
    {"odd width, right edge", 1283, 1.7, 1.0},
    {"odd width, inside", 1283, 1.23, 0.61},
    {"half width, middle", 641, 1.25, 0.5},
    {"full HD, right edge", 1920, 2.3, 1.0},
    {"two pixels", 2, 1.5, 0.3},
    {"seventeen pixels, right edge", 17, 2.5, 1.0},
    {"seventeen pixels, barely zoomed", 17, 1.0001, 0.0},
    {"six pixels, right edge", 6, 1.9, 1.0},
    {"one pixel", 1, 2.0, 0.0},
    // A crop wider than the frame: groups the bound does not cover must fall
    // back, not read the wrong bytes.
    {"wider than the frame", 640, 0.6, 0.5},
};

// Source rows: random, all white (the largest sums, which signed or
// saturating lanes would get wrong) and alternating black and white.
std::vector<std::vector<std::uint8_t>> SourceRows(std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::vector<std::uint8_t>> rows(4, std::vector<std::uint8_t>(bytes));
    for (std::uint8_t& b : rows[0]) b = static_cast<std::uint8_t>(byte(random));
    for (std::uint8_t& b : rows[1]) b = static_cast<std::uint8_t>(byte(random));
    std::fill(rows[2].begin(), rows[2].end(), 255);
    for (std::size_t i = 0; i < bytes; ++i) rows[3][i] = i % 2 == 0 ? 0 : 255;
    return rows;
}

const char* PathName(RowPath path) {
    switch (path) {
    case RowPath::Scalar: return "scalar";
    case RowPath::Ssse3: return "ssse3";
    case RowPath::Avx2: return "avx2";
    }
    return "?";
}

TEST(ResampleRow, EveryPathGivesThePlainLoopsValues) {
    const RowPath paths[] = {RowPath::Scalar, RowPath::Ssse3, RowPath::Avx2};
    for (const RowPath path : paths)
        if (!RowPathSupported(path)) std::printf("resample: %s not on this processor\n", PathName(path));

    // One resampler for every case, as one instance's tables are made again
    // at each frame and on a size change.
    RowResampler resampler;
    constexpr std::uint16_t SENTINEL = 0xA5A5;
    constexpr std::size_t SPARE = 32;
    unsigned seed = 1;
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const auto columns = static_cast<std::size_t>(c.columns);
        const std::size_t values = 3 * columns;
        const double step = 1.0 / c.zoom;
        const double origin = c.place * (c.columns - c.columns * step);
        std::vector<int> lo;
        std::vector<std::uint16_t> w;
        shadow::Taps(origin, step, c.columns, c.columns, lo, w);
        resampler.Make(lo.data(), w.data(), columns, columns);
        std::printf("resample %s: %zu of %zu values in groups\n", c.name, resampler.GroupedValues(), values);

        if (c.zoom >= 1 && values >= 2 * RowResampler::GROUP) {
            // Only the row's end, where a 16-byte read would pass it, runs
            // the plain way: about 6 source pixels, each output 1 / zoom.
            const std::size_t plain = values - resampler.GroupedValues();
            const auto bound = static_cast<std::size_t>(3 * (6 * c.zoom + 2)) + RowResampler::GROUP;
            EXPECT_LE(plain, bound) << "only " << resampler.GroupedValues() << " of " << values << " grouped";
        }

        RowAtPageEnd src(values);
        ASSERT_TRUE(src.Valid());
        for (const std::vector<std::uint8_t>& row : SourceRows(values, seed++)) {
            std::memcpy(src.Data(), row.data(), values);
            std::vector<std::uint16_t> expected(values);
            shadow::ResampleRow(src.Data(), lo.data(), w.data(), columns, columns > 1 ? 3 : 0, expected.data());
            for (const RowPath path : paths) {
                SCOPED_TRACE(PathName(path));
                std::vector<std::uint16_t> out(values + SPARE, SENTINEL);
                resampler.RunOn(path, src.Data(), out.data());
                std::size_t wrong = 0, firstWrong = values;
                for (std::size_t i = 0; i < values; ++i) {
                    if (out[i] == expected[i]) continue;
                    if (wrong++ == 0) firstWrong = i;
                }
                EXPECT_EQ(wrong, 0u) << "first at value " << firstWrong << " of " << values << ": "
                                     << (firstWrong < values ? out[firstWrong] : 0) << " for "
                                     << (firstWrong < values ? expected[firstWrong] : 0);
                EXPECT_TRUE(std::all_of(out.begin() + static_cast<std::ptrdiff_t>(values), out.end(),
                                        [](std::uint16_t v) { return v == SENTINEL; }))
                    << "written past the row's end";
            }
            // The dispatched path too.
            std::vector<std::uint16_t> out(values);
            resampler.Run(src.Data(), out.data());
            EXPECT_EQ(out, expected);
        }
    }
}

}  // namespace
