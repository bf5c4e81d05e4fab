// Wide to narrow text through the system's converter: one call for the byte
// count, one for the bytes. The input's exact length is passed, so no
// terminator is converted and embedded NULs survive.
#include "base/TextConvert.h"

#include <climits>

#include "Win32.h"
#include "base/NoThrow.h"

namespace {

// exact: the ANSI form only where every character has one of its own (no
// best fit, no default character); otherwise nothing.
std::string WideToCodePage(UINT codePage, const std::wstring& text, bool exact = false) {
    // The converter takes an int length; longer text cannot be passed whole.
    if (text.empty() || text.size() > static_cast<std::size_t>(INT_MAX)) return std::string();
    const int length = static_cast<int>(text.size());
    std::string narrow;
    // No memory for the result: same outcome as a failed conversion.
    const bool converted = NoThrow([&] {
        const DWORD flags = exact ? WC_NO_BEST_FIT_CHARS : 0;
        BOOL usedDefault = FALSE;
        const int bytes = WideCharToMultiByte(codePage, flags, text.data(), length, nullptr, 0, nullptr,
                                              exact ? &usedDefault : nullptr);
        if (bytes <= 0 || usedDefault) return false;
        narrow.assign(static_cast<std::size_t>(bytes), '\0');
        const int written =
            WideCharToMultiByte(codePage, flags, text.data(), length, narrow.data(), bytes, nullptr, nullptr);
        if (written <= 0) return false;
        narrow.resize(static_cast<std::size_t>(written));
        return true;
    });
    if (!converted) narrow.clear();
    return narrow;
}

}  // namespace

std::string WideToAnsi(const std::wstring& text) { return WideToCodePage(CP_ACP, text); }

std::string WideToUtf8(const std::wstring& text) { return WideToCodePage(CP_UTF8, text); }

std::string WideToAnsiExact(const std::wstring& text) { return WideToCodePage(CP_ACP, text, true); }
