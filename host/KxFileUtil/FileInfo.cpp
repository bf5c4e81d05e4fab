// Installation-relative paths: the product's relative paths use either
// separator; the files live under the installation folder with the
// system's separator.
#include <string>
#include <utility>

#include "FileInfo_system.h"
#include "KxFileUtil.h"

namespace {

using fileinfo::Native;
using fileinfo::NativeChar;

bool IsSeparator(NativeChar c) { return c == '/' || c == '\\'; }

// <home> + separator + relative path with the system's separators. A leading
// separator of the relative part is dropped so that "\plugins" does not
// become "<home>//plugins"; a trailing one stays because callers hand
// folders on as "<folder>/".
bool JoinWithHome(const Native& relativePath, Native& out) {
    Native joined;
    if (!fileinfo::HomeFolder(joined)) return false;
    std::size_t start = 0;
    while (start < relativePath.size() && IsSeparator(relativePath[start])) ++start;
    if (!fileinfo::EndsHome(joined.back())) joined.push_back(fileinfo::kSeparator);
    for (std::size_t i = start; i < relativePath.size(); ++i)
        joined.push_back(IsSeparator(relativePath[i]) ? fileinfo::kSeparator : relativePath[i]);
    out = std::move(joined);
    return true;
}

// Either interface's string through the native form; cleared on failure.
template <class Text>
bool FullPath(Text& fullPath, const Text& relativePath) {
    try {
        Native relative;
        Native joined;
        Text full;
        if (fileinfo::ToNative(relativePath, relative) && JoinWithHome(relative, joined) &&
            fileinfo::FromNative(joined, full)) {
            fullPath = std::move(full);
            return true;
        }
    } catch (...) {
    }
    fullPath.clear();
    return false;
}

}  // namespace

bool FileInfo::GetSelfFullFilePath(std::string& fullPath, const std::string& relativePath) {
    return FullPath(fullPath, relativePath);
}

bool FileInfo::GetSelfFullFilePath(std::wstring& fullPath, const std::wstring& relativePath) {
    return FullPath(fullPath, relativePath);
}
