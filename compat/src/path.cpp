// Path helpers with the Windows results, over Linux paths: either separator
// is accepted, and a path that is changed comes out with '/'.
#include <sys/stat.h>

#include <cerrno>
#include <cwchar>

#include "errors.h"
#include "guard.h"
#include "linux_paths.h"
#include "linux_text.h"
#include "win32compat.h"

namespace {

// The longest path the Windows call accepts, in characters with the NUL.
constexpr std::size_t kMaxPathCch = 32768;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

// Removes the last element and the separator before it; never removes a
// leading root separator. "a\\b" -> "a", "a\\" -> "a", "/a" -> "/", "a" -> "",
// "/" and "" stay (S_FALSE). Not guarded: it works in the caller's buffer
// only and allocates nothing.
extern "C" HRESULT WINAPI PathCchRemoveFileSpec(PWSTR pszPath, std::size_t cchPath) {
    if (pszPath == nullptr || cchPath == 0 || cchPath > kMaxPathCch) return E_INVALIDARG;
    const std::size_t length = wcsnlen(pszPath, cchPath);
    if (length == cchPath) return E_INVALIDARG;  // not terminated inside the buffer
    const std::size_t rootEnd = (length > 0 && IsSeparator(pszPath[0])) ? 1 : 0;
    if (length == rootEnd) return S_FALSE;

    std::size_t cut = length;
    while (cut > rootEnd) {
        --cut;
        if (IsSeparator(pszPath[cut])) break;
    }
    // cut is now the last separator past the root, or the root's end.
    for (std::size_t i = cut; i < length; ++i) pszPath[i] = L'\0';
    for (std::size_t i = 0; i < cut; ++i)
        if (pszPath[i] == L'\\') pszPath[i] = L'/';
    if (rootEnd == 1) pszPath[0] = L'/';
    return S_OK;
}

extern "C" BOOL WINAPI PathFileExistsW(LPCWSTR pszPath) {
    return compat::Guarded<BOOL>(FALSE, [&]() -> BOOL {
        if (pszPath == nullptr || pszPath[0] == L'\0') return compat::SetError(ERROR_INVALID_PARAMETER), FALSE;
        std::string narrow;
        if (!compat::WideToUtf8(pszPath, narrow)) return compat::SetError(ERROR_NO_UNICODE_TRANSLATION), FALSE;
        struct stat st {};
        if (::stat(compat::NativePath(narrow).c_str(), &st) == 0) return TRUE;
        switch (errno) {
            case ENOTDIR: compat::SetError(ERROR_PATH_NOT_FOUND); break;
            case EACCES: compat::SetError(ERROR_ACCESS_DENIED); break;
            default: compat::SetError(ERROR_FILE_NOT_FOUND); break;
        }
        return FALSE;
    });
}
