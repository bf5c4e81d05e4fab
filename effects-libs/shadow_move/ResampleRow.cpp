#include "ResampleRow.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if (defined(__x86_64__) || defined(_M_X64)) && defined(__GNUC__)
#define SHADOW_X86_LANES 1
#include <immintrin.h>
#endif

namespace shadow {

void Taps(double origin, double step, int count, int sourceCount, std::vector<int>& lo,
          std::vector<std::uint16_t>& w) {
    lo.resize(static_cast<std::size_t>(std::max(count, 0)));
    w.resize(lo.size());
    const double last = sourceCount - 1;
    for (int i = 0; i < count; ++i) {
        const double pos = std::clamp(origin + (i + 0.5) * step - 0.5, 0.0, last);
        int base = std::min(static_cast<int>(pos), std::max(0, sourceCount - 2));
        const auto k = static_cast<std::size_t>(i);
        lo[k] = base;
        w[k] = sourceCount < 2 ? 0 : static_cast<std::uint16_t>(std::lround((pos - base) * 256.0));
    }
}

void ResampleRow(const std::uint8_t* __restrict src, const int* __restrict lo, const std::uint16_t* __restrict w,
                 std::size_t columns, std::size_t next, std::uint16_t* __restrict out) {
    for (std::size_t u = 0; u < columns; ++u) {
        const std::size_t p = static_cast<std::size_t>(lo[u]) * 3;
        const std::uint32_t w1 = w[u], w0 = 256 - w1;
        for (std::size_t c = 0; c < 3; ++c)
            out[3 * u + c] = static_cast<std::uint16_t>(src[p + c] * w0 + src[p + next + c] * w1);
    }
}

namespace {

constexpr std::size_t LOAD_BYTES = 16;
constexpr std::uint8_t ZERO_BYTE = 0x80;  // a shuffle index that yields 0
constexpr std::size_t PIXEL_BYTES = 3;    // wherever groups are made, next is one pixel

#ifdef SHADOW_X86_LANES
constexpr short RIGHT_STEP = PIXEL_BYTES;  // added to the low byte of each 16-bit shuffle index

// a * (256 - w) + b * w as (a << 8) + (b - a) * w: the value is at most
// 255 * 256, so the 16-bit lanes' wrapping arithmetic gives it exactly, with
// one product instead of two and one weight table. The right byte of each
// value is its left one a pixel on: the left shuffle plus 3 in its low bytes
// (the high ones stay 0x80, which reads as 0).
__attribute__((target("ssse3"))) inline void Group8(const std::uint8_t* src, std::uint32_t offset,
                                                   const RowResampler::Pair& pair, std::size_t half,
                                                   std::uint16_t* out) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + offset));
    const __m128i lm = _mm_load_si128(reinterpret_cast<const __m128i*>(pair.left + 16 * half));
    const __m128i left = _mm_shuffle_epi8(s, lm);
    const __m128i right = _mm_shuffle_epi8(s, _mm_add_epi8(lm, _mm_set1_epi16(RIGHT_STEP)));
    const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(pair.w + RowResampler::GROUP * half));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_add_epi16(_mm_slli_epi16(left, 8), _mm_mullo_epi16(_mm_sub_epi16(right, left), w)));
}

__attribute__((target("ssse3"))) void GroupsSsse3(const std::uint8_t* src, const std::uint32_t* offset,
                                                 const RowResampler::Pair* pairs, std::size_t groups,
                                                 std::uint16_t* out) {
    for (std::size_t g = 0; g < groups; ++g)
        Group8(src, offset[g], pairs[g / 2], g % 2, out + RowResampler::GROUP * g);
}

// Two groups a step, one in each 128-bit lane (the shuffle stays inside its
// lane, so each lane gets its own 16 source bytes).
__attribute__((target("avx2"))) void GroupsAvx2(const std::uint8_t* src, const std::uint32_t* offset,
                                               const RowResampler::Pair* pairs, std::size_t groups,
                                               std::uint16_t* out) {
    std::size_t g = 0;
    for (; g + 2 <= groups; g += 2) {
        const RowResampler::Pair& p = pairs[g / 2];
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + offset[g]));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + offset[g + 1]));
        const __m256i s = _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
        const __m256i lm = _mm256_load_si256(reinterpret_cast<const __m256i*>(p.left));
        const __m256i left = _mm256_shuffle_epi8(s, lm);
        const __m256i right = _mm256_shuffle_epi8(s, _mm256_add_epi8(lm, _mm256_set1_epi16(RIGHT_STEP)));
        const __m256i w = _mm256_load_si256(reinterpret_cast<const __m256i*>(p.w));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + RowResampler::GROUP * g),
                            _mm256_add_epi16(_mm256_slli_epi16(left, 8),
                                             _mm256_mullo_epi16(_mm256_sub_epi16(right, left), w)));
    }
    if (g < groups) Group8(src, offset[g], pairs[g / 2], 0, out + RowResampler::GROUP * g);
}

RowPath DetectPath() {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) return RowPath::Avx2;
    if (__builtin_cpu_supports("ssse3")) return RowPath::Ssse3;
    return RowPath::Scalar;
}
#else
RowPath DetectPath() { return RowPath::Scalar; }
#endif

}  // namespace

RowPath BestRowPath() {
    static const RowPath best = DetectPath();
    return best;
}

bool RowPathSupported(RowPath path) {
    switch (path) {
    case RowPath::Scalar: return true;
    case RowPath::Ssse3: return BestRowPath() != RowPath::Scalar;
    case RowPath::Avx2: return BestRowPath() == RowPath::Avx2;
    }
    return false;
}

// Why a group of 8 values fits one 16-byte read when the zoom is at least 1:
// the taps' step is then at most 1 source pixel, and the clamps keep it so,
// so lo[u + 1] - lo[u] is 0 or 1. Value i's left byte is
// 3 lo[i / 3] + i % 3 = i + 3 d(i / 3) with d(u) = lo[u] - u, and d falls by 0
// or 1 from one pixel to the next. Between two values j < i of a group the
// left byte therefore rises by at most i - j <= 7 and falls by at most
// 3 (i / 3 - j / 3) - (i - j) <= 2: the left bytes lie within 8 bytes, the
// right ones 3 further, 11 bytes from the lowest in all. Rounding in the taps
// or a smaller zoom could break the step bound, so each group is still
// checked, and the row goes the plain way from the first one that does not
// fit.
void RowResampler::Make(const int* lo, const std::uint16_t* w, std::size_t columns, std::size_t sourceColumns) {
    lo_.assign(lo, lo + columns);
    w_.assign(w, w + columns);
    columns_ = columns;
    next_ = sourceColumns > 1 ? 3 : 0;
    path_ = BestRowPath();
    const std::size_t most = 3 * columns / GROUP;
    offset_.resize(most);
    pairs_.resize((most + 1) / 2);
    groups_ = 0;
    const std::size_t rowBytes = 3 * sourceColumns;
    if (next_ != PIXEL_BYTES || rowBytes > std::numeric_limits<std::uint32_t>::max()) return;

    for (std::size_t g = 0; g < most; ++g) {
        std::size_t left[GROUP];
        std::size_t first = std::numeric_limits<std::size_t>::max();
        for (std::size_t k = 0; k < GROUP; ++k) {
            const std::size_t i = GROUP * g + k;
            const int l = lo_[i / 3];
            if (l < 0) return;
            left[k] = 3 * static_cast<std::size_t>(l) + i % 3;
            first = std::min(first, left[k]);
        }
        // The read must end inside the row: past the last row's end the frame
        // buffer ends.
        if (first > rowBytes || rowBytes - first < LOAD_BYTES) return;
        for (std::size_t k = 0; k < GROUP; ++k)
            if (left[k] - first + next_ >= LOAD_BYTES) return;

        Pair& pair = pairs_[g / 2];
        const std::size_t half = g % 2;
        offset_[g] = static_cast<std::uint32_t>(first);
        for (std::size_t k = 0; k < GROUP; ++k) {
            const std::size_t b = 16 * half + 2 * k;
            pair.left[b] = static_cast<std::uint8_t>(left[k] - first);
            pair.left[b + 1] = ZERO_BYTE;
            const std::uint16_t w1 = w_[(GROUP * g + k) / 3];
            pair.w[GROUP * half + k] = w1;
        }
        groups_ = g + 1;
    }
}

void RowResampler::RunOn(RowPath path, const std::uint8_t* src, std::uint16_t* out) const {
    std::size_t done = 0;
#ifdef SHADOW_X86_LANES
    if (path == RowPath::Avx2 && RowPathSupported(RowPath::Avx2)) {
        GroupsAvx2(src, offset_.data(), pairs_.data(), groups_, out);
        done = GroupedValues();
    } else if (path != RowPath::Scalar && RowPathSupported(RowPath::Ssse3)) {
        GroupsSsse3(src, offset_.data(), pairs_.data(), groups_, out);
        done = GroupedValues();
    }
#else
    (void)path;
#endif
    // The rest from the pixel the groups stopped in (its first values again,
    // the same as written).
    const std::size_t u = done / 3;
    if (u < columns_) ResampleRow(src, lo_.data() + u, w_.data() + u, columns_ - u, next_, out + 3 * u);
}

}  // namespace shadow
