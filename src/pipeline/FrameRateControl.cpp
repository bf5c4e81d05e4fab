// The drop rate: "plugins\FPSControl.xml" names how often a camera frame is
// left unprocessed. Read once per start of the process thread.
#include "pipeline/FrameRateControl.h"

#include <cstdint>
#include <string>
#include <vector>

#include <tinyxml2.h>

#include "KxFileUtil.h"
#include "base/NoThrow.h"
#include "base/OperationLog.h"
#include "base/RegularFile.h"

namespace {

constexpr const wchar_t* FPS_CONTROL_FILE = L"plugins\\FPSControl.xml";
// A few lines are expected; anything near this size is not the rate file.
constexpr std::uint64_t MAX_FPS_CONTROL_BYTES = 1024 * 1024;
constexpr const char* FPS_CONTROL_ATTRIBUTE = "fpsControl";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Decimal text read as strtol reads it: leading white space, one optional
// sign, at least one digit, up to the first non-digit. No digit, or a value
// outside the 32-bit range, gives 0.
std::int32_t ParseDropRate(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && IsSpace(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // One past the largest magnitude that fits (INT32_MIN's), so the
    // accumulator never overflows.
    constexpr std::int64_t LIMIT = static_cast<std::int64_t>(INT32_MAX) + 1;
    std::int64_t magnitude = 0;
    bool anyDigit = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        anyDigit = true;
        if (magnitude <= LIMIT) magnitude = magnitude * 10 + (text[i] - '0');
    }
    if (!anyDigit) return 0;
    if (negative) return magnitude <= LIMIT ? static_cast<std::int32_t>(-magnitude) : 0;
    return magnitude <= INT32_MAX ? static_cast<std::int32_t>(magnitude) : 0;
}

// The rate as the file gives it; a want of memory passes through.
std::int32_t ReadRate(const OperationLog& log) {
    // Opened by its wide path and parsed from memory: the file-utility
    // document loads by a narrow name, which on Windows is in the ANSI
    // code page and cannot name every installation folder. A regular
    // file only, bounded, so nothing waits on a FIFO of that name.
    std::wstring path;
    FileInfo::GetSelfFullFilePath(path, FPS_CONTROL_FILE);
    std::vector<std::uint8_t> bytes;
    tinyxml2::XMLDocument document;
    if (!ReadRegularFile(path, MAX_FPS_CONTROL_BYTES, bytes) ||
        document.Parse(reinterpret_cast<const char*>(bytes.data()), bytes.size()) != tinyxml2::XML_SUCCESS) {
        log.Error("GetDropFrameRate Xml fail");
        return 0;
    }
    const KxXmlElement root(document.RootElement());
    if (root.IsElementNull()) {
        log.Error("GetDopFrameRate xml root node is null");
        return 0;
    }
    // Whatever its name: only the first child element counts.
    const KxXmlElement control = root.FirstNode(std::string());
    if (control.IsElementNull()) return 0;
    return ParseDropRate(control.FirstAttribute(FPS_CONTROL_ATTRIBUTE).Value());
}

}  // namespace

std::int32_t ReadDropFrameRate(const OperationLog& log) noexcept {
    // No memory for the path or the text: run without dropping.
    std::int32_t rate = 0;
    NoThrow([&] { rate = ReadRate(log); });
    return rate;
}
