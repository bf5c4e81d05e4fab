#include "FileInfo_system.h"
#include "HostFiles.h"

namespace fileinfo {

const NativeChar kSeparator = L'\\';

bool HomeFolder(Native& home) {
    home = winhost::HomeFolder();
    return !home.empty();
}

bool EndsHome(NativeChar c) { return c == L'/' || c == L'\\'; }

// Narrow paths are in the ANSI code page, the one the C run-time's file
// functions take; a home folder with characters outside it has no narrow
// form to hand back.
bool ToNative(const std::string& in, Native& out) { return winhost::AnsiToWide(in, out); }

bool ToNative(const std::wstring& in, Native& out) {
    out = in;
    return true;
}

bool FromNative(const Native& in, std::string& out) { return winhost::WideToAnsi(in, out); }

bool FromNative(const Native& in, std::wstring& out) {
    out = in;
    return true;
}

}  // namespace fileinfo
