#include "FileInfo_system.h"
#include "linux_paths.h"
#include "linux_text.h"

namespace fileinfo {

const NativeChar kSeparator = '/';

bool HomeFolder(Native& home) {
    home = compat::HomeDir();
    return !home.empty();
}

bool EndsHome(NativeChar c) { return c == '/'; }

bool ToNative(const std::string& in, Native& out) {
    out = in;
    return true;
}

// A name with no UTF-8 form, or a home folder whose bytes are not UTF-8, has
// no wide form to hand back.
bool ToNative(const std::wstring& in, Native& out) { return compat::WideToUtf8(in, out); }

bool FromNative(const Native& in, std::string& out) {
    out = in;
    return true;
}

bool FromNative(const Native& in, std::wstring& out) { return compat::Utf8ToWide(in, out); }

}  // namespace fileinfo
