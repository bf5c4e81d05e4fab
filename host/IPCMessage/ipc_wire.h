// Line format shared by the client and the router: one JSON object per line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "IPCMessage.h"

namespace ipc {

// Longest line either side accepts, its '\n' included.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// A message as read from the wire. The record's `data` points into
// `dataText`, so hand out `Item()` only while this object is alive and
// unmoved.
struct ParsedMessage {
    TagIPCMessageItem item;
    std::string dataText;
    bool hasData = false;

    TagIPCMessageItem& Item() {
        item.data = hasData ? dataText.c_str() : nullptr;
        return item;
    }
};

// What one line turned out to be.
struct ParsedLine {
    enum class Kind { Malformed, Hello, Registered, Message, Other };
    Kind kind = Kind::Malformed;
    std::int32_t moduleCode = 0;  // Hello, Registered
    ParsedMessage message;        // Message
};

// Never throws; anything that is not a well-formed object is Malformed.
// A line with "msgId" is a Message (or Malformed when a field has the wrong
// type); otherwise "hello"/"registered" with an int32 value, else Other.
ParsedLine ParseLine(std::string_view line);

std::string HelloLine(std::int32_t moduleCode);       // with '\n'
std::string RegisteredLine(std::int32_t moduleCode);  // with '\n'

// Splits complete lines off the front of a receive buffer.
class LineBuffer {
public:
    enum class Status { Line, NeedMore, TooLong };
    void Append(const char* bytes, std::size_t n) { buf_.append(bytes, n); }
    // Line: `line` holds the next line without its '\n'. TooLong: the next
    // line (complete or not) exceeds kMaxLineBytes; the peer is at fault.
    Status Next(std::string& line);
    void Clear() {
        buf_.clear();
        pos_ = 0;
    }

private:
    std::string buf_;
    std::size_t pos_ = 0;  // start of the first unconsumed byte
};

}  // namespace ipc
