// What installation-relative paths take from the system (FileInfo_posix.cpp,
// FileInfo_win.cpp): the native path text, its separator, <home>, and the
// conversions of the two interfaces' strings to and from it.
#pragma once

#include <string>

namespace fileinfo {

#ifdef _WIN32
using Native = std::wstring;  // UTF-16
#else
using Native = std::string;  // file names are UTF-8 bytes
#endif
using NativeChar = Native::value_type;

extern const NativeChar kSeparator;

// <home>, false when there is none.
bool HomeFolder(Native& home);
// Whether a <home> ending in c needs no separator after it.
bool EndsHome(NativeChar c);
// False for text with no form in the other encoding.
bool ToNative(const std::string& in, Native& out);
bool ToNative(const std::wstring& in, Native& out);
bool FromNative(const Native& in, std::string& out);
bool FromNative(const Native& in, std::wstring& out);

}  // namespace fileinfo
