/*
 * Turns received bytes into records and records into lines, for the client and the router alike.
 * LineBuffer::Next cuts one line off the buffer, and ParseLine checks its nesting, parses it and
 * sorts it by the keys it holds. IPCMessageToJson goes the other way and leaves the '\n' to its
 * caller, while HelloLine and RegisteredLine include it. Bad input does not throw: it ends as
 * Malformed, TooLong or an empty string.
 */
#include "ipc_wire.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace ipc {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Our objects are flat; refusing deep nesting up front keeps a hostile line
// from costing a deep recursion when the parsed value is torn down.
constexpr int kMaxNesting = 16;

// Counts open brackets without parsing. Brackets inside strings are skipped, so {"a":"[["} only
// reaches depth 1, and an escaped quote does not end a string. Whether the brackets match is left
// to the parser.
bool NestingWithinLimit(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            if (++depth > kMaxNesting) return false;
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return true;
}

bool GetInt32(const Json& v, std::int32_t& out) {
    // Must come before the signed test, which also accepts unsigned values: 18446744073709551615
    // read as int64 would turn into -1 and pass. Fractions such as 1.0 match neither test and
    // fail.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
        out = static_cast<std::int32_t>(u);
        return true;
    }
    if (v.is_number_integer()) {
        const auto s = v.get<std::int64_t>();
        if (s < std::numeric_limits<std::int32_t>::min() || s > std::numeric_limits<std::int32_t>::max())
            return false;
        out = static_cast<std::int32_t>(s);
        return true;
    }
    return false;
}

// Missing fields keep the record's defaults; a present field of the wrong
// type fails the whole message.
bool ReadMessage(const Json& obj, ParsedMessage& msg) {
    TagIPCMessageItem& item = msg.item;
    struct IntField {
        const char* name;
        std::int32_t* target;
    };
    const IntField ints[] = {
        {"targetModule", &item.targetModule}, {"sourceModule", &item.sourceModule},
        {"msgId", &item.msgId},               {"msgParam", &item.msgParam},
        {"auxA", &item.auxA},                 {"auxB", &item.auxB},
        {"auxC", &item.auxC},                 {"auxD", &item.auxD},
    };
    for (const IntField& f : ints) {
        const auto it = obj.find(f.name);
        // On failure the fields read so far stay filled in, but ParseLine then leaves the kind
        // Malformed.
        if (it != obj.end() && !GetInt32(*it, *f.target)) return false;
    }
    if (const auto it = obj.find("text"); it != obj.end()) {
        if (!it->is_string()) return false;
        item.text = it->get<std::string>();
    }
    if (const auto it = obj.find("auxFlag"); it != obj.end()) {
        if (!it->is_boolean()) return false;
        item.auxFlag = it->get<bool>();
    }
    if (const auto it = obj.find("data"); it != obj.end()) {
        if (it->is_string()) {
            msg.dataText = it->get<std::string>();
            // Tells an empty text, which Item() hands out as a pointer to "", from a null or
            // absent field, which becomes nullptr.
            msg.hasData = true;
        } else if (!it->is_null()) {
            return false;
        }
    }
    item.data = nullptr;  // bound again by Item()
    return true;
}

std::string ControlLine(const char* key, std::int32_t moduleCode) {
    return std::string("{\"") + key + "\":" + std::to_string(moduleCode) + "}\n";
}

}  // namespace

ParsedLine ParseLine(std::string_view line) {
    ParsedLine out;
    try {
        if (!NestingWithinLimit(line)) return out;
        const Json obj = Json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
        // Also catches bad JSON, which the parser returns as a discarded value because exceptions
        // are off.
        if (!obj.is_object()) return out;
        if (obj.contains("msgId")) {
            if (ReadMessage(obj, out.message)) out.kind = ParsedLine::Kind::Message;
            return out;
        }
        for (const auto& [key, kind] : {std::pair{"hello", ParsedLine::Kind::Hello},
                                        std::pair{"registered", ParsedLine::Kind::Registered}}) {
            if (const auto it = obj.find(key); it != obj.end()) {
                // The first key found decides: a "hello" with an unusable value stays Malformed
                // even if "registered" follows.
                if (GetInt32(*it, out.moduleCode)) out.kind = kind;
                return out;
            }
        }
        out.kind = ParsedLine::Kind::Other;
    } catch (...) {
        out = ParsedLine{};
    }
    return out;
}

std::string HelloLine(std::int32_t moduleCode) { return ControlLine("hello", moduleCode); }
std::string RegisteredLine(std::int32_t moduleCode) { return ControlLine("registered", moduleCode); }

LineBuffer::Status LineBuffer::Next(std::string& line) {
    const std::size_t nl = buf_.find('\n', pos_);
    const std::size_t avail = (nl == std::string::npos ? buf_.size() : nl + 1) - pos_;
    // The '\n' counts, so 65535 bytes plus '\n' still pass. TooLong leaves the buffer as it is,
    // and another call would report it again; both sides drop the connection.
    if (avail > kMaxLineBytes) return Status::TooLong;
    if (nl == std::string::npos) {
        // Keep only the partial line so the buffer stays bounded.
        buf_.erase(0, pos_);
        pos_ = 0;
        return Status::NeedMore;
    }
    line.assign(buf_, pos_, nl - pos_);
    // Only the position moves, so the rest is not shifted for each line: with "ab\ncd" the first
    // call returns "ab" and sets it to 3, and the next one keeps just "cd".
    pos_ = nl + 1;
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    }
    return Status::Line;
}

}  // namespace ipc

// The ordered object writes fields in the order they are assigned here. The compact dump escapes
// line breaks inside strings, so the result is one line. Empty means failure, since even a default
// record yields an object.
std::string IPCMessageToJson(const TagIPCMessageItem& item) {
    try {
        nlohmann::ordered_json j;
        j["text"] = item.text;
        j["targetModule"] = item.targetModule;
        j["sourceModule"] = item.sourceModule;
        j["msgId"] = item.msgId;
        j["msgParam"] = item.msgParam;
        j["auxA"] = item.auxA;
        j["auxB"] = item.auxB;
        j["auxC"] = item.auxC;
        j["data"] = item.data != nullptr ? nlohmann::ordered_json(item.data) : nlohmann::ordered_json(nullptr);
        j["auxFlag"] = item.auxFlag;
        j["auxD"] = item.auxD;
        // Text that is not UTF-8 must not make the call fail: it is sent
        // with replacement characters.
        return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } catch (...) {
        return std::string();
    }
}
