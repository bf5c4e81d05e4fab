// The drop rate: "plugins\FPSControl.xml" names how often a camera frame is
// left unprocessed. Read once per start of the process thread.
#include "pipeline/FrameRateControl.h"

#include <cstdint>
#include <string>

#include "KxFileUtil.h"
#include "base/PluginLog.h"

namespace {

constexpr const char* DROP_RATE_CONTEXT = "SmartCameraPlugin::getDropFrameRate";
constexpr const char* FPS_CONTROL_FILE = "plugins\\FPSControl.xml";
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

}  // namespace

std::int32_t ReadDropFrameRate() noexcept {
    try {
        std::string path;
        FileInfo::GetSelfFullFilePath(path, std::string(FPS_CONTROL_FILE));
        KxXMLDocument document;
        if (document.LoadFile(path) != KX_XML_SUCCESS) {
            PluginLog(LOG_ERROR, DROP_RATE_CONTEXT, "GetDropFrameRate Xml fail");
            return 0;
        }
        const KxXmlElement root = document.RootElement();
        if (root.IsElementNull()) {
            PluginLog(LOG_ERROR, DROP_RATE_CONTEXT, "GetDopFrameRate xml root node is null");
            return 0;
        }
        // Whatever its name: only the first child element counts.
        const KxXmlElement control = root.FirstNode(std::string());
        if (control.IsElementNull()) return 0;
        return ParseDropRate(control.FirstAttribute(FPS_CONTROL_ATTRIBUTE).Value());
    } catch (...) {
        // No memory for the path or the text: run without dropping.
        return 0;
    }
}
