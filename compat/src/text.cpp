// Text conversions: wchar_t is UTF-32 on Linux; the ANSI code page is UTF-8.
#include <cstring>
#include <cwchar>

#include "errors.h"
#include "guard.h"
#include "linux_text.h"
#include "win32compat.h"

namespace compat {

namespace {

bool Encodable(char32_t cp) { return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

std::size_t Utf8Length(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes the UTF-8 form of an encodable code point; returns the byte after it.
char* PutUtf8(char32_t cp, char* out) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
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
    if (cp < min || !Encodable(cp)) return false;
    i += len;
    return true;
}

// The conversions measure first and then write straight into the result:
// no temporary copy of the text, so the exported calls never allocate and
// cannot fail for want of memory, however long the text.

// UTF-8 bytes for in[0..n); false at a code point that has no UTF-8 form.
bool MeasureWide(const wchar_t* in, std::size_t n, std::size_t& bytes) {
    bytes = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const auto cp = static_cast<char32_t>(in[i]);
        if (!Encodable(cp)) return false;
        bytes += Utf8Length(cp);
    }
    return true;
}

// in[0..n) must have been measured.
void WriteWide(const wchar_t* in, std::size_t n, char* out) {
    for (std::size_t i = 0; i < n; ++i) out = PutUtf8(static_cast<char32_t>(in[i]), out);
}

// Code points in in[0..n); false for invalid UTF-8.
bool MeasureUtf8(const char* in, std::size_t n, std::size_t& chars) {
    chars = 0;
    for (std::size_t i = 0; i < n; ++chars) {
        char32_t cp;
        if (!DecodeUtf8(in, n, i, cp)) return false;
    }
    return true;
}

// in[0..n) must have been measured.
void WriteUtf8(const char* in, std::size_t n, wchar_t* out) {
    for (std::size_t i = 0; i < n;) {
        char32_t cp = 0;
        DecodeUtf8(in, n, i, cp);
        *out++ = static_cast<wchar_t>(cp);
    }
}

}  // namespace

bool WideToUtf8(const std::wstring& in, std::string& out) {
    out.clear();
    std::size_t bytes = 0;
    if (!MeasureWide(in.data(), in.size(), bytes)) return false;
    out.resize(bytes);
    WriteWide(in.data(), in.size(), out.data());
    return true;
}

bool Utf8ToWide(const std::string& in, std::wstring& out) {
    out.clear();
    std::size_t chars = 0;
    if (!MeasureUtf8(in.data(), in.size(), chars)) return false;
    out.resize(chars);
    WriteUtf8(in.data(), in.size(), out.data());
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
    return compat::Guarded<int>(0, [&]() -> int {
        if (wide == nullptr || cchWide == 0 || cbOut < 0 || (cbOut > 0 && out == nullptr) ||
            (codePage != CP_ACP && codePage != CP_UTF8) ||
            (codePage == CP_UTF8 && (defaultChar || usedDefaultChar)))
            return compat::SetError(ERROR_INVALID_PARAMETER), 0;
        // -1: the text is NUL-terminated and the terminator is converted too.
        const std::size_t count = cchWide < 0 ? std::wcslen(wide) + 1 : static_cast<std::size_t>(cchWide);
        std::size_t bytes = 0;
        if (!compat::MeasureWide(wide, count, bytes)) return compat::SetError(ERROR_NO_UNICODE_TRANSLATION), 0;
        if (usedDefaultChar) *usedDefaultChar = FALSE;
        if (bytes > static_cast<std::size_t>(INT32_MAX)) return compat::SetError(ERROR_INVALID_PARAMETER), 0;
        if (cbOut == 0) return static_cast<int>(bytes);
        if (bytes > static_cast<std::size_t>(cbOut)) return compat::SetError(ERROR_INSUFFICIENT_BUFFER), 0;
        compat::WriteWide(wide, count, out);
        return static_cast<int>(bytes);
    });
}

extern "C" int WINAPI MultiByteToWideChar(UINT codePage, DWORD flags, LPCCH narrow, int cbNarrow, LPWSTR out,
                                          int cchOut) {
    (void)flags;
    return compat::Guarded<int>(0, [&]() -> int {
        if (narrow == nullptr || cbNarrow == 0 || cchOut < 0 || (cchOut > 0 && out == nullptr) ||
            (codePage != CP_ACP && codePage != CP_UTF8))
            return compat::SetError(ERROR_INVALID_PARAMETER), 0;
        const std::size_t count = cbNarrow < 0 ? std::strlen(narrow) + 1 : static_cast<std::size_t>(cbNarrow);
        std::size_t chars = 0;
        if (!compat::MeasureUtf8(narrow, count, chars)) return compat::SetError(ERROR_NO_UNICODE_TRANSLATION), 0;
        if (chars > static_cast<std::size_t>(INT32_MAX)) return compat::SetError(ERROR_INVALID_PARAMETER), 0;
        if (cchOut == 0) return static_cast<int>(chars);
        if (chars > static_cast<std::size_t>(cchOut)) return compat::SetError(ERROR_INSUFFICIENT_BUFFER), 0;
        compat::WriteUtf8(narrow, count, out);
        return static_cast<int>(chars);
    });
}
