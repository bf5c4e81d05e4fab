// Product features from <home>\product_features.ini, read at every query so
// that an edited file takes effect without restarting the host. The file's
// rules are the Linux stand-in's; only the reading is Windows'.
#include "ProductAdaptMgr.h"

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "HostFiles.h"

namespace ProductAdapt {

namespace {

constexpr std::int32_t kAnswerKnown = 0;
constexpr std::int32_t kNoValidValue = 1;
// A features file is a handful of lines; anything past this is not read.
constexpr std::size_t kMaxFileBytes = 1 << 20;

enum class ReadResult { kRead, kMissing, kUnreadable };

ReadResult ReadFeaturesFile(std::string& content) {
    const std::wstring home = winhost::HomeFolder();
    if (home.empty()) return ReadResult::kMissing;
    const std::wstring path = home + L"\\product_features.ini";
    // Others may keep editing the file meanwhile.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A folder of that name fails with access denied: unreadable, as on Linux.
        return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? ReadResult::kMissing
                                                                               : ReadResult::kUnreadable;
    }
    char buf[4096];
    ReadResult result = ReadResult::kRead;
    while (content.size() < kMaxFileBytes) {
        DWORD n = 0;
        if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) {
            result = ReadResult::kUnreadable;
            break;
        }
        if (n == 0) break;
        content.append(buf, n);
    }
    CloseHandle(file);
    return result;
}

std::string_view Trim(std::string_view s) {
    constexpr std::string_view kSpace = " \t\r\v\f";
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(kSpace);
    return s.substr(first, last - first + 1);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The value of the first "name = value" line for that name; false when absent.
bool FindValue(std::string_view content, std::string_view name, std::string_view& value) {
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

}  // namespace

const ProductFeature& ProductFeature::GetInstance() {
    static const ProductFeature instance;
    return instance;
}

std::int32_t ProductFeature::GetSupportFeature(const std::string& name, bool& supported) const {
    try {
        std::string content;
        switch (ReadFeaturesFile(content)) {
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
    } catch (...) {
        supported = false;
        return kNoValidValue;
    }
}

}  // namespace ProductAdapt
