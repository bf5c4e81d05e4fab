// An observation point for tests and for anyone debugging a client: one JSON
// line per request the driver receives, flushed as it goes, so a reader sees
// each line as soon as the request is answered.
//
// Frame request lines:
//   {"n":12,"op":"frame","conn":1,"inputLength":16,"header":[3,123456,1280,720],
//    "headerMatchesSent":true,"allZero":false,"dataHash":"cbf29ce484222325",
//    "picture":[1280,720],"result":"frame","reply":[3,120000,1280,720]}
// - n: line number in the file, from 1; conn: connection number, from 1.
// - header: the request's first 16 bytes as type, dataUsed, width, height;
//   headerMatchesSent: they equal, byte for byte, the header this driver sent
//   with its last reply that carried one on the same connection (false when
//   none was sent yet); allZero: the whole input is zero.
// - dataHash (only when the input is longer than a header): 64-bit FNV-1a of
//   the bytes after the header, in hex.
// - picture (only when that data is not all zero): the size the data decodes
//   to under the header's type, [0,0] when it does not decode (JPEG: a full
//   decode; YUY2: exactly width x height x 2 bytes).
// - result: "frame", "noframe" (dataUsed 0), "timeout" (121), "notready" (no
//   stream open), "invalid" (lengths refused), "removed" (answered, then the
//   device went away), "dropped" (the answer could not be delivered).
// - reply: the header sent back, or null when the reply carried none.
// - pictureFile (only with --trace-pictures N, for the first N requests whose
//   data is not all zero): k of the file <trace>.frame<k>, from 0, that holds
//   that data as received; written in full before the line.
// Open, close and signal lines: {"n":3,"op":"open","conn":1,"result":"go"|"wait"|"invalid"},
//   {"op":"close",...,"result":"closed"|"invalid"}, {"op":"signal",...,"result":"sent"}.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "pipeline/FrameFormats.h"

namespace driverd {

// The last picture check of one connection: a client that returns the same
// data again (a switch-off picture) is not decoded again.
struct PictureMemo {
    bool valid = false;
    std::uint64_t hash = 0;
    std::int32_t type = 0;
    int width = 0;
    int height = 0;
};

struct FrameRequestRecord {
    std::uint64_t connection = 0;
    std::uint32_t inputLength = 0;
    std::span<const std::uint8_t> input;  // empty when the input was refused unread
    bool headerMatchesSent = false;
    const char* result = "";
    std::optional<FrameProps> reply;
};

class FrameTrace {
public:
    FrameTrace() = default;
    ~FrameTrace();
    FrameTrace(const FrameTrace&) = delete;
    FrameTrace& operator=(const FrameTrace&) = delete;

    // Creates or truncates the file; pictures: how many returned frames to
    // keep beside it. False with a one-line reason.
    bool Open(const std::string& path, unsigned pictures, std::string& reason);
    bool Enabled() const { return file_ != nullptr; }

    // Called from connection threads; lines never interleave.
    void Frame(const FrameRequestRecord& record, PictureMemo& memo);
    void Event(std::uint64_t connection, const char* op, const char* result);

private:
    void Write(const std::string& body);
    // The next picture number, or -1 when all that were asked for are taken.
    long long ClaimPicture();

    std::string path_;
    unsigned pictures_ = 0;
    unsigned picturesTaken_ = 0;  // guarded by mutex_

    std::FILE* file_ = nullptr;  // set before serving starts, closed after it ends
    std::mutex mutex_;           // guards the file, next_ and picturesTaken_
    std::uint64_t next_ = 1;
};

}  // namespace driverd
