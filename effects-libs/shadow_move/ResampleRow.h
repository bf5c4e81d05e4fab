// The horizontal half of the crop's bilinear render: the taps of one axis,
// the plain per-pixel loop, and a table-driven form of the same loop that
// runs on SIMD shuffles where the processor has them. Both give the same
// 16-bit values bit for bit; the plain loop stays for what the tables do not
// cover (a row's last bytes, one-pixel-wide frames, other processors).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace shadow {

// Bilinear taps of one output axis: out[i] reads source samples lo[i] and
// lo[i] + 1 with weight w[i] (0..256) on the second; a sample beyond the
// outermost pixel centres repeats the edge. Output sample centre i + 0.5
// sits at source position origin + (i + 0.5) * step.
void Taps(double origin, double step, int count, int sourceCount, std::vector<int>& lo,
          std::vector<std::uint16_t>& w);

// One BGR source row resampled along the row: output column u from source
// columns lo[u] and lo[u] + 1, weight w[u] (0..256) on the second, as 8.8
// fixed point. next is 3, or 0 for a one-pixel-wide frame (weight 0).
void ResampleRow(const std::uint8_t* src, const int* lo, const std::uint16_t* w, std::size_t columns,
                 std::size_t next, std::uint16_t* out);

// How RowResampler::Run computes its groups.
enum class RowPath { Scalar, Ssse3, Avx2 };

// The fastest path this processor runs, found once.
RowPath BestRowPath();
bool RowPathSupported(RowPath path);

// ResampleRow with the column taps turned, once per frame, into per-group
// tables: for every 8 consecutive output values a source byte offset, the
// shuffle that picks their left source bytes out of 16 bytes read there (the
// right ones are a pixel on), and their weights.
class RowResampler {
public:
    // Takes a copy of the taps. sourceColumns: pixels in a source row, which
    // is where reading must stop. Allocates only when the sizes grow.
    void Make(const int* lo, const std::uint16_t* w, std::size_t columns, std::size_t sourceColumns);

    // out: 3 * columns values, the same as ResampleRow's.
    void Run(const std::uint8_t* src, std::uint16_t* out) const { RunOn(path_, src, out); }
    // Run on a given path; one the processor lacks runs the plain loop.
    void RunOn(RowPath path, const std::uint8_t* src, std::uint16_t* out) const;

    // Output values the groups cover (from the row's start); the rest run the
    // plain loop.
    std::size_t GroupedValues() const { return groups_ * GROUP; }

    static constexpr std::size_t GROUP = 8;

    // Two groups side by side, so a 256-bit lane pair loads both at once:
    // the shuffles that give their left source bytes as 16-bit values, and
    // their weights.
    struct alignas(32) Pair {
        std::uint8_t left[2 * 16];
        std::uint16_t w[2 * GROUP];
    };

private:
    std::vector<int> lo_;
    std::vector<std::uint16_t> w_;
    std::vector<std::uint32_t> offset_;  // per group
    std::vector<Pair> pairs_;            // group g in pairs_[g / 2], half g % 2
    std::size_t columns_ = 0;
    std::size_t next_ = 0;
    std::size_t groups_ = 0;
    RowPath path_ = RowPath::Scalar;
};

}  // namespace shadow
