// The rules of product_features.ini, the same on Linux and Windows; each
// system reads the file its own way and hands the outcome here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ProductAdapt::rules {

inline constexpr std::int32_t kAnswerKnown = 0;
inline constexpr std::int32_t kNoValidValue = 1;
// A features file is a handful of lines; anything past this is not read.
inline constexpr std::size_t kMaxFileBytes = 1 << 20;

enum class ReadResult { kRead, kMissing, kUnreadable };

// Reads <home>'s product_features.ini, at most kMaxFileBytes of it; the
// system's part (ProductAdaptMgr_posix.cpp, ProductAdaptMgr_win.cpp).
ReadResult ReadFeaturesFile(std::string& content);

inline std::string_view Trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

inline bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The value of the first "name = value" line for that name; false when absent.
inline bool FindValue(std::string_view content, std::string_view name, std::string_view& value) {
    if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);  // editors' UTF-8 mark
    while (!content.empty()) {
        const auto eol = content.find('\n');
        std::string_view line = content.substr(0, eol);
        content.remove_prefix(eol == std::string_view::npos ? content.size() : eol + 1);
        line = Trim(line);
        if (line.empty() || line.front() == '#' || line.front() == ';') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        if (!EqualsNoCase(Trim(line.substr(0, eq)), name)) continue;
        value = Trim(line.substr(eq + 1));
        return true;
    }
    return false;
}

// The answer of GetSupportFeature for what reading the file gave.
inline std::int32_t Answer(ReadResult read, const std::string& content, const std::string& name, bool& supported) {
    switch (read) {
        case ReadResult::kMissing:
            // Products without a features file support everything.
            supported = true;
            return kAnswerKnown;
        case ReadResult::kUnreadable:
            supported = false;
            return kNoValidValue;
        case ReadResult::kRead:
            break;
    }
    std::string_view value;
    if (!name.empty() && FindValue(content, name, value)) {
        if (value == "1") {
            supported = true;
            return kAnswerKnown;
        }
        if (value == "0") {
            supported = false;
            return kAnswerKnown;
        }
    }
    supported = false;
    return kNoValidValue;
}

}  // namespace ProductAdapt::rules
