// Installation-relative paths: the product's relative paths use backslashes,
// the files live under the installation folder with '/' separators.
#include <string>
#include <utility>

#include "KxFileUtil.h"
#include "linux_paths.h"
#include "linux_text.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// <home> + "/" + relative path with '/' separators. A leading separator of the
// relative part is dropped so that "\\plugins" does not become "<home>//plugins";
// a trailing one stays because callers hand folders on as "<folder>/".
bool JoinWithHome(const std::string& relativePath, std::string& out) {
    const std::string home = compat::HomeDir();
    if (home.empty()) return false;
    std::size_t start = 0;
    while (start < relativePath.size() && IsSeparator(relativePath[start])) ++start;
    std::string joined = home;
    if (joined.back() != '/') joined.push_back('/');
    joined += compat::NativePath(relativePath.substr(start));
    out = std::move(joined);
    return true;
}

}  // namespace

bool FileInfo::GetSelfFullFilePath(std::string& fullPath, const std::string& relativePath) {
    try {
        if (JoinWithHome(relativePath, fullPath)) return true;
        fullPath.clear();
        return false;
    } catch (...) {
        fullPath.clear();
        return false;
    }
}

bool FileInfo::GetSelfFullFilePath(std::wstring& fullPath, const std::wstring& relativePath) {
    try {
        std::string relative;
        std::string joined;
        std::wstring wide;
        // File names are UTF-8 on Linux; a name with no UTF-8 form, or a home
        // folder whose bytes are not UTF-8, has no wide form to hand back.
        if (compat::WideToUtf8(relativePath, relative) && JoinWithHome(relative, joined) &&
            compat::Utf8ToWide(joined, wide)) {
            fullPath = std::move(wide);
            return true;
        }
        fullPath.clear();
        return false;
    } catch (...) {
        fullPath.clear();
        return false;
    }
}
