// Edits of the header part of a JPEG stream, for tests and fuzz seeds: bytes
// a decoder skips between two segments (with a warning), a frame header that
// declares another size than the picture's, segments repeated. Only the part
// before the first scan is touched; the entropy-coded data stays as written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace jpegedit {

using Bytes = std::vector<std::uint8_t>;

// The kinds of junk a decoder gets past between two segments: a stray byte,
// a stuffed-zero pair as entropy data has it, and a run of both.
inline const std::vector<std::pair<const char*, Bytes>>& JunkKinds() {
    static const std::vector<std::pair<const char*, Bytes>> kinds = {
        {"stray byte", {0x5A}},
        {"zero byte", {0x00}},
        {"FF 00 pair", {0xFF, 0x00}},
        {"run of junk", {0x12, 0xFF, 0x00, 0x34, 0x00, 0xFF, 0x00, 0x99}},
    };
    return kinds;
}

// One marker segment before the first scan: its marker, the offset of its
// 0xFF and its length with the marker.
struct Segment {
    std::uint8_t marker = 0;
    std::size_t at = 0;
    std::size_t length = 0;
};

inline bool IsFrameHeader(std::uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// The segments from the one after SOI up to and including the first SOS, as
// the library's writer lays them out (no junk, no fill bytes); empty when the
// stream is not laid out that way.
inline std::vector<Segment> HeaderSegments(const Bytes& jpeg) {
    if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return {};
    std::vector<Segment> segments;
    std::size_t pos = 2;
    while (pos + 4 <= jpeg.size()) {
        if (jpeg[pos] != 0xFF) return {};
        const std::uint8_t marker = jpeg[pos + 1];
        const std::size_t length = 2 + ((std::size_t{jpeg[pos + 2]} << 8) | jpeg[pos + 3]);
        if (pos + length > jpeg.size()) return {};
        segments.push_back({marker, pos, length});
        if (marker == 0xDA) return segments;
        pos += length;
    }
    return {};
}

// The first segment of the header with this marker (any frame header when
// frameHeader is set); nullopt when there is none.
inline std::optional<Segment> FindSegment(const Bytes& jpeg, std::uint8_t marker, bool frameHeader = false) {
    for (const Segment& s : HeaderSegments(jpeg))
        if (frameHeader ? IsFrameHeader(s.marker) : s.marker == marker) return s;
    return std::nullopt;
}

// The stream with junk put straight in front of the frame header: a reader
// that stops at the first byte it cannot take as a marker never reaches the
// declared size, while the library skips the junk and reads on.
inline Bytes WithJunkBeforeFrameHeader(const Bytes& jpeg, const Bytes& junk) {
    const std::optional<Segment> sof = FindSegment(jpeg, 0, true);
    if (!sof) return {};
    Bytes out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(sof->at));
    out.insert(out.end(), junk.begin(), junk.end());
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(sof->at), jpeg.end());
    return out;
}

// The stream with junk in front of every segment after SOI, the first scan's
// included.
inline Bytes WithJunkBeforeEverySegment(const Bytes& jpeg, const Bytes& junk) {
    const std::vector<Segment> segments = HeaderSegments(jpeg);
    if (segments.empty()) return {};
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (const Segment& s : segments) {
        out.insert(out.end(), junk.begin(), junk.end());
        const std::size_t end = s.marker == 0xDA ? jpeg.size() : s.at + s.length;
        out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(s.at),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

// The stream with its frame header declaring width x height; the data
// stays that of the picture as written.
inline Bytes WithDeclaredSize(Bytes jpeg, int width, int height) {
    const std::optional<Segment> sof = FindSegment(jpeg, 0, true);
    if (!sof || sof->length < 9) return {};
    jpeg[sof->at + 5] = static_cast<std::uint8_t>(height >> 8);
    jpeg[sof->at + 6] = static_cast<std::uint8_t>(height);
    jpeg[sof->at + 7] = static_cast<std::uint8_t>(width >> 8);
    jpeg[sof->at + 8] = static_cast<std::uint8_t>(width);
    return jpeg;
}

// The stream with every header segment of this marker (any frame header
// when frameHeader is set) repeated `copies` more times where it stands.
inline Bytes WithSegmentsRepeated(const Bytes& jpeg, std::uint8_t marker, int copies, bool frameHeader = false) {
    const std::vector<Segment> segments = HeaderSegments(jpeg);
    if (segments.empty()) return {};
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    for (const Segment& s : segments) {
        const std::size_t end = s.marker == 0xDA ? jpeg.size() : s.at + s.length;
        const bool repeat = s.marker != 0xDA && (frameHeader ? IsFrameHeader(s.marker) : s.marker == marker);
        for (int n = 0; repeat && n < copies; ++n)
            out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(s.at),
                       jpeg.begin() + static_cast<std::ptrdiff_t>(s.at + s.length));
        out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(s.at),
                   jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
}

}  // namespace jpegedit
