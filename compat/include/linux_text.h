// Text conversion between the layer's wide strings and the UTF-8 of Linux
// files, paths and sockets. Linux-side helpers of the layer for the host
// stand-ins, the driver stand-in, the tools and the tests; plug-in code
// converts through MultiByteToWideChar / WideCharToMultiByte instead.
#pragma once

#include <string>

namespace compat {

// UTF-32 (wchar_t) <-> UTF-8. Return false for text that cannot be converted
// (a surrogate or a value above U+10FFFF; invalid UTF-8).
bool WideToUtf8(const std::wstring& in, std::string& out);
bool Utf8ToWide(const std::string& in, std::wstring& out);
std::string ToUtf8(const std::wstring& in);  // lossy: unconvertible text gives ""
std::wstring ToWide(const std::string& in);  // lossy: unconvertible text gives L""

}  // namespace compat
