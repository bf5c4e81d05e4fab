// Installation-relative paths on Windows: <home> joined with the product's
// relative path, '\' as the separator, either separator accepted.
#include <string>
#include <utility>

#include "HostFiles.h"
#include "KxFileUtil.h"

namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// <home> + "\" + relative path with '\' separators. A leading separator of
// the relative part is dropped so that "\plugins" does not become
// "<home>\\plugins"; a trailing one stays because callers hand folders on as
// "<folder>\".
bool JoinWithHome(const std::wstring& relativePath, std::wstring& out) {
    const std::wstring home = winhost::HomeFolder();
    if (home.empty()) return false;
    std::size_t start = 0;
    while (start < relativePath.size() && IsSeparator(relativePath[start])) ++start;
    std::wstring joined = home;
    if (!IsSeparator(joined.back())) joined.push_back(L'\\');
    for (std::size_t i = start; i < relativePath.size(); ++i)
        joined.push_back(IsSeparator(relativePath[i]) ? L'\\' : relativePath[i]);
    out = std::move(joined);
    return true;
}

}  // namespace

bool FileInfo::GetSelfFullFilePath(std::wstring& fullPath, const std::wstring& relativePath) {
    try {
        std::wstring joined;
        if (JoinWithHome(relativePath, joined)) {
            fullPath = std::move(joined);
            return true;
        }
    } catch (...) {
    }
    fullPath.clear();
    return false;
}

bool FileInfo::GetSelfFullFilePath(std::string& fullPath, const std::string& relativePath) {
    try {
        // Narrow paths are in the ANSI code page, the one the C run-time's
        // file functions take; a home folder with characters outside it has
        // no narrow form to hand back.
        std::wstring relative;
        std::wstring joined;
        std::string narrow;
        if (winhost::AnsiToWide(relativePath, relative) && JoinWithHome(relative, joined) &&
            winhost::WideToAnsi(joined, narrow)) {
            fullPath = std::move(narrow);
            return true;
        }
    } catch (...) {
    }
    fullPath.clear();
    return false;
}
