// The frames file the Windows driver stand-in serves: records of a
// FrameProps header followed by its dataUsed bytes, back to back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DriverProtocol.h"

namespace framesfile {

// The driver refuses a larger file rather than hold it in memory.
inline constexpr std::uint64_t kMaxFramesFileBytes = 64ull * 1024 * 1024;

struct Frame {
    FrameProps props{};
    std::vector<std::uint8_t> data;  // props.dataUsed bytes
};

// Reads a regular file of at most kMaxFramesFileBytes whose every record is
// whole and fits the frame buffer. False with a one-line reason otherwise.
bool ReadFramesFile(const std::string& path, std::vector<Frame>& frames, std::string& reason);

// Writes the frames as one file (replacing it). False with a reason.
bool WriteFramesFile(const std::string& path, const std::vector<Frame>& frames, std::string& reason);

// Reads a whole regular file of at most maxBytes, never following a
// symbolic link. False with a reason for anything else.
bool ReadRegularFile(const std::string& path, std::uint64_t maxBytes, std::vector<std::uint8_t>& bytes,
                     std::string& reason);

}  // namespace framesfile
