// Model files on Windows: the UTF-8 path is widened and the file opened by
// its wide name, so an installation folder outside the ANSI code page works.
#include "ModelFile.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <climits>

namespace effectlib {

namespace {

bool Widen(UINT codePage, const std::string& text, std::wstring& wide) {
    const int length = static_cast<int>(text.size());
    const int chars = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
    if (chars <= 0) return false;
    wide.assign(static_cast<std::size_t>(chars), L'\0');
    return MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(), chars) == chars;
}

class File {
public:
    explicit File(HANDLE handle) : handle_(handle) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() {
        if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    }
    HANDLE Get() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace

bool ReadModelFile(const std::string& path, std::uint64_t maxBytes, std::vector<char>& bytes) noexcept {
    bytes.clear();
    if (path.empty() || path.size() > static_cast<std::size_t>(INT_MAX)) return false;
    try {
        // The plug-in hands the folder over in the ANSI form where that names
        // it exactly and in UTF-8 otherwise; a name that is no UTF-8 is the
        // ANSI form (ASCII reads the same either way).
        std::wstring wide;
        if (!Widen(CP_UTF8, path, wide) && !Widen(CP_ACP, path, wide)) return false;
        const File file(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.Get() == INVALID_HANDLE_VALUE || GetFileType(file.Get()) != FILE_TYPE_DISK) return false;
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(file.Get(), &size) || size.QuadPart <= 0 ||
            static_cast<std::uint64_t>(size.QuadPart) > maxBytes)
            return false;
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        std::size_t got = 0;
        while (got < bytes.size()) {
            const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - got, 16u * 1024 * 1024));
            DWORD read = 0;
            // Shorter than its size said: the file changed while it was read.
            if (!ReadFile(file.Get(), bytes.data() + got, want, &read, nullptr) || read == 0) break;
            got += read;
        }
        if (got == bytes.size()) return true;
    } catch (...) {
        // No memory for the path or the bytes: the model cannot be read.
    }
    bytes.clear();
    return false;
}

}  // namespace effectlib
