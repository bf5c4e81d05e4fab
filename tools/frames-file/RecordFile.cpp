#include "RecordFile.h"

#include <algorithm>
#include <cstring>

#include "FramesFile.h"

namespace framesfile {

bool ReadRecordFile(const std::string& path, std::vector<ReturnedFrame>& frames, std::string& reason) {
    std::vector<std::uint8_t> bytes;
    constexpr std::uint64_t kMaxBytes =
        static_cast<std::uint64_t>(CAMERA_FILTER_RECORD_MAX_FRAMES) * CAMERA_FILTER_RECORD_SLOT;
    if (!ReadRegularFile(path, kMaxBytes, bytes, reason)) return false;
    frames.clear();
    for (std::size_t at = 0; bytes.size() - at >= sizeof(CameraFilterRecord); at += CAMERA_FILTER_RECORD_SLOT) {
        ReturnedFrame frame;
        std::memcpy(&frame.header, bytes.data() + at, sizeof frame.header);
        const std::size_t start = at + sizeof frame.header;
        const bool whole = frame.header.magic == CAMERA_FILTER_RECORD_MAGIC && frame.header.sequence != 0 &&
                           frame.header.length >= FRAME_PROPS_SIZE && frame.header.length <= FRAME_BUFFER_SIZE &&
                           frame.header.length <= bytes.size() - start;
        if (whole) {
            frame.input.assign(bytes.begin() + static_cast<std::ptrdiff_t>(start),
                               bytes.begin() + static_cast<std::ptrdiff_t>(start + frame.header.length));
            frames.push_back(std::move(frame));
        }
        if (bytes.size() - at <= CAMERA_FILTER_RECORD_SLOT) break;
    }
    std::sort(frames.begin(), frames.end(), [](const ReturnedFrame& a, const ReturnedFrame& b) {
        return a.header.sequence < b.header.sequence;
    });
    return true;
}

RunFigures Figures(const std::vector<ReturnedFrame>& frames) {
    RunFigures figures;
    figures.frames = frames.size();
    if (frames.empty()) return figures;
    figures.sent = frames.back().header.sent;
    std::vector<double> gapsMs;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const CameraFilterRecord& a = frames[i - 1].header;
        const CameraFilterRecord& b = frames[i].header;
        if (b.sequence == a.sequence + 1 && b.time100ns >= a.time100ns) gapsMs.push_back((b.time100ns - a.time100ns) / 1e4);
    }
    const CameraFilterRecord& first = frames.front().header;
    const CameraFilterRecord& last = frames.back().header;
    if (frames.size() > 1 && last.time100ns > first.time100ns)
        figures.fps = static_cast<double>(last.sequence - first.sequence) / ((last.time100ns - first.time100ns) / 1e7);
    if (!gapsMs.empty()) {
        std::nth_element(gapsMs.begin(), gapsMs.begin() + static_cast<std::ptrdiff_t>(gapsMs.size() / 2), gapsMs.end());
        figures.rttMs = gapsMs[gapsMs.size() / 2];
    }
    return figures;
}

}  // namespace framesfile
