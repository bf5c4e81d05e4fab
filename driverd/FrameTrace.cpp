/*
 * Turns requests and events on the driver's connections into numbered JSON lines. Frame builds its
 * line on the calling thread without holding the lock, checking and optionally saving the returned
 * picture on the way; Event formats the shorter entries. Both pass the finished text to Write,
 * which numbers, prints and flushes it under the mutex. Open has to succeed first: while file_ is
 * null, Write drops the line.
 */
#include "FrameTrace.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <vector>

#include "Framing.h"

namespace driverd {

namespace {

// XOR before multiply is what makes this FNV-1a rather than FNV-1; the product wraps modulo 2^64,
// as the hash requires.
std::uint64_t Fnv1a64(std::span<const std::uint8_t> data) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (const std::uint8_t byte : data) {
        hash ^= byte;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

void AppendProps(std::string& out, const FrameProps& p) {
    char text[64];
    // At worst three signed values of 11 characters, one unsigned of 10, five punctuation marks
    // and the terminator take 49 bytes, so 64 never truncates.
    std::snprintf(text, sizeof text, "[%d,%u,%d,%d]", p.type, p.dataUsed, p.width, p.height);
    out += text;
}

// What the returned data decodes to under its header; 0x0 when it does not.
void CheckPicture(const FrameProps& header, std::span<const std::uint8_t> data, PictureMemo& memo) {
    memo.type = header.type;
    // Set first so that an unknown type, a wrong length or a decoder exception all leave 0x0 in
    // the memo.
    memo.width = 0;
    memo.height = 0;
    if (header.type == FRAME_TYPE_YUY2) {
        std::uint64_t bytes = 0;
        if (FixedFrameBytes(*FindFrameFormat(FRAME_TYPE_YUY2), header.width, header.height, bytes) &&
            bytes == data.size()) {
            memo.width = header.width;
            memo.height = header.height;
        }
        return;
    }
    if (header.type != FRAME_TYPE_MJPG) return;
    try {
        // cv::imdecode takes a Mat header; it only reads through it.
        const cv::Mat encoded(1, static_cast<int>(data.size()), CV_8UC1, const_cast<std::uint8_t*>(data.data()));
        const cv::Mat picture = cv::imdecode(encoded, cv::IMREAD_GRAYSCALE);
        if (!picture.empty()) {
            memo.width = picture.cols;
            memo.height = picture.rows;
        }
    } catch (const std::exception&) {
        // Not a picture: reported as 0x0.
    }
}

// A kept picture that cannot be written is left out of the line.
bool SavePicture(const std::string& path, std::span<const std::uint8_t> data) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(data.data(), 1, data.size(), file) == data.size();
    // fclose comes first so the file is closed even after a short write; it also flushes, so its
    // failure means the picture is incomplete.
    return std::fclose(file) == 0 && written;
}

}  // namespace

FrameTrace::~FrameTrace() {
    if (file_ != nullptr) std::fclose(file_);
}

bool FrameTrace::Open(const std::string& path, unsigned pictures, std::string& reason) {
    path_ = path;
    pictures_ = pictures;
    file_ = std::fopen(path.c_str(), "w");
    if (file_ == nullptr) {
        reason = "--trace: cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void FrameTrace::Frame(const FrameRequestRecord& record, PictureMemo& memo) {
    std::string body;
    body.reserve(256);
    char text[160];
    std::snprintf(text, sizeof text, "\"op\":\"frame\",\"conn\":%llu,\"inputLength\":%u",
                  static_cast<unsigned long long>(record.connection), record.inputLength);
    body += text;

    const auto input = record.input;
    if (input.size() >= FRAME_PROPS_SIZE) {
        const FrameProps header = GetProps(input.data());
        const bool allZero = std::all_of(input.begin(), input.end(), [](std::uint8_t b) { return b == 0; });
        body += ",\"header\":";
        AppendProps(body, header);
        body += record.headerMatchesSent ? ",\"headerMatchesSent\":true" : ",\"headerMatchesSent\":false";
        body += allZero ? ",\"allZero\":true" : ",\"allZero\":false";
        if (input.size() > FRAME_PROPS_SIZE) {
            const auto data = input.subspan(FRAME_PROPS_SIZE);
            const std::uint64_t hash = Fnv1a64(data);
            std::snprintf(text, sizeof text, ",\"dataHash\":\"%016llx\"", static_cast<unsigned long long>(hash));
            body += text;
            if (!allZero) {
                // Skips the decode when this connection's last check had the same hash and type.
                // On a miss CheckPicture fills in type and size, while hash and valid are set
                // here.
                if (!memo.valid || memo.hash != hash || memo.type != header.type) {
                    CheckPicture(header, data, memo);
                    memo.hash = hash;
                    memo.valid = true;
                }
                std::snprintf(text, sizeof text, ",\"picture\":[%d,%d]", memo.width, memo.height);
                body += text;
                // A number is claimed before the save, so a failed save uses it up and leaves a
                // gap. SavePicture closes the file before Write prints the line that names it.
                if (const long long k = ClaimPicture(); k >= 0 && SavePicture(path_ + ".frame" + std::to_string(k), data)) {
                    std::snprintf(text, sizeof text, ",\"pictureFile\":%lld", k);
                    body += text;
                }
            }
        }
    } else {
        body += ",\"header\":null,\"headerMatchesSent\":false,\"allZero\":false";
    }
    body += ",\"result\":\"";
    body += record.result;
    body += "\",\"reply\":";
    if (record.reply)
        AppendProps(body, *record.reply);
    else
        body += "null";
    Write(body);
}

// With pictures_ at 2, callers get 0, 1 and then -1. The lock ends with the return, so threads get
// distinct numbers yet write their picture files without blocking each other.
long long FrameTrace::ClaimPicture() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (picturesTaken_ >= pictures_) return -1;
    return picturesTaken_++;
}

void FrameTrace::Event(std::uint64_t connection, const char* op, const char* result) {
    char text[128];
    std::snprintf(text, sizeof text, "\"op\":\"%s\",\"conn\":%llu,\"result\":\"%s\"", op,
                  static_cast<unsigned long long>(connection), result);
    Write(text);
}

void FrameTrace::Write(const std::string& body) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_ == nullptr) return;
    // Numbering under the same lock as the print keeps n rising in file order.
    std::fprintf(file_, "{\"n\":%llu,%s}\n", static_cast<unsigned long long>(next_++), body.c_str());
    std::fflush(file_);
}

}  // namespace driverd
