#include "FramesFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace framesfile {

bool ReadRegularFile(const std::string& path, std::uint64_t maxBytes, std::vector<std::uint8_t>& bytes,
                     std::string& reason) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        reason = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok || !S_ISREG(st.st_mode)) {
        reason = path + " is not a regular file";
        ::close(fd);
        return false;
    }
    if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
        reason = path + " is larger than " + std::to_string(maxBytes) + " bytes";
        ::close(fd);
        return false;
    }
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // A file that shrank while it was read is taken as it was read.
    bytes.resize(done);
    return true;
}

bool ReadFramesFile(const std::string& path, std::vector<Frame>& frames, std::string& reason) {
    std::vector<std::uint8_t> bytes;
    if (!ReadRegularFile(path, kMaxFramesFileBytes, bytes, reason)) return false;
    frames.clear();
    std::size_t at = 0;
    while (at < bytes.size()) {
        Frame frame;
        if (bytes.size() - at < FRAME_PROPS_SIZE) {
            reason = path + ": a record is cut short at byte " + std::to_string(at);
            return false;
        }
        std::memcpy(&frame.props, bytes.data() + at, sizeof frame.props);
        at += FRAME_PROPS_SIZE;
        if (frame.props.dataUsed > FRAME_DATA_CAPACITY || frame.props.dataUsed > bytes.size() - at) {
            reason = path + ": a record's length does not fit at byte " + std::to_string(at);
            return false;
        }
        frame.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + frame.props.dataUsed));
        at += frame.props.dataUsed;
        frames.push_back(std::move(frame));
    }
    if (frames.empty()) {
        reason = path + " holds no frame";
        return false;
    }
    return true;
}

bool WriteFramesFile(const std::string& path, const std::vector<Frame>& frames, std::string& reason) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const Frame& frame : frames) {
        out.write(reinterpret_cast<const char*>(&frame.props), sizeof frame.props);
        out.write(reinterpret_cast<const char*>(frame.data.data()), static_cast<std::streamsize>(frame.data.size()));
    }
    out.close();
    if (!out) {
        reason = "cannot write " + path;
        return false;
    }
    return true;
}

}  // namespace framesfile
