// Text conversions: wchar_t is UTF-32 on Linux; the ANSI code page is UTF-8.
#include <cstring>

#include "errors.h"
#include "win32compat.h"

namespace compat {

namespace {

bool EncodeUtf8(char32_t cp, std::string& out) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return true;
}

// Decodes one UTF-8 sequence at in[i]; rejects overlong forms and surrogates.
bool DecodeUtf8(const char* in, std::size_t n, std::size_t& i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(in[i]);
    std::size_t len;
    char32_t min;
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return false;
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(in[i + k]);
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
    return true;
}

}  // namespace

bool WideToUtf8(const std::wstring& in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    for (wchar_t wc : in) {
        if (!EncodeUtf8(static_cast<char32_t>(wc), out)) {
            out.clear();
            return false;
        }
    }
    return true;
}

bool Utf8ToWide(const std::string& in, std::wstring& out) {
    out.clear();
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        char32_t cp;
        if (!DecodeUtf8(in.data(), in.size(), i, cp)) {
            out.clear();
            return false;
        }
        out.push_back(static_cast<wchar_t>(cp));
    }
    return true;
}

std::string ToUtf8(const std::wstring& in) {
    std::string out;
    WideToUtf8(in, out);
    return out;
}

std::wstring ToWide(const std::string& in) {
    std::wstring out;
    Utf8ToWide(in, out);
    return out;
}

}  // namespace compat

extern "C" int WINAPI WideCharToMultiByte(UINT codePage, DWORD flags, LPCWCH wide, int cchWide, LPSTR out,
                                          int cbOut, LPCCH defaultChar, LPBOOL usedDefaultChar) {
    (void)flags;
    if (wide == nullptr || cchWide == 0 || cbOut < 0 || (cbOut > 0 && out == nullptr) ||
        (codePage != CP_ACP && codePage != CP_UTF8) || (codePage == CP_UTF8 && (defaultChar || usedDefaultChar))) {
        compat::SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // -1: the text is NUL-terminated and the terminator is converted too.
    const std::size_t count = cchWide < 0 ? std::wcslen(wide) + 1 : static_cast<std::size_t>(cchWide);
    std::string narrow;
    if (!compat::WideToUtf8(std::wstring(wide, count), narrow)) {
        compat::SetError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (usedDefaultChar) *usedDefaultChar = FALSE;
    if (narrow.size() > static_cast<std::size_t>(INT32_MAX)) {
        compat::SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cbOut == 0) return static_cast<int>(narrow.size());
    if (narrow.size() > static_cast<std::size_t>(cbOut)) {
        compat::SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(out, narrow.data(), narrow.size());
    return static_cast<int>(narrow.size());
}

extern "C" int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH narrow, int cbNarrow, LPWSTR out,
                                          int cchOut) {
    (void)flags;
    if (narrow == nullptr || cbNarrow == 0 || cchOut < 0 || (cchOut > 0 && out == nullptr) ||
        (codePage != CP_ACP && codePage != CP_UTF8)) {
        compat::SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::size_t count = cbNarrow < 0 ? std::strlen(narrow) + 1 : static_cast<std::size_t>(cbNarrow);
    std::wstring wide;
    if (!compat::Utf8ToWide(std::string(narrow, count), wide)) {
        compat::SetError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
    }
    if (wide.size() > static_cast<std::size_t>(INT32_MAX)) {
        compat::SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (cchOut == 0) return static_cast<int>(wide.size());
    if (wide.size() > static_cast<std::size_t>(cchOut)) {
        compat::SetError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wmemcpy(out, wide.data(), wide.size());
    return static_cast<int>(wide.size());
}
