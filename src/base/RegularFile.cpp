#include "base/RegularFile.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "Win32.h"
#include "base/Handles.h"
#include "base/NoThrow.h"

namespace {

// One read call's most; the total is bounded by the caller's limit.
constexpr DWORD MAX_READ_BYTES = 16u * 1024 * 1024;

// Shared with readers and writers, as an ordinary file stream opens.
HANDLE OpenForReading(const std::wstring& path) {
    if (path.empty()) return INVALID_HANDLE_VALUE;
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool ReadAll(HANDLE file, std::uint64_t maxBytes, std::vector<std::uint8_t>& bytes) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size) || size.QuadPart < 0) return false;
    const auto total = static_cast<std::uint64_t>(size.QuadPart);
    if (total > maxBytes || total > std::numeric_limits<std::size_t>::max()) return false;
    bytes.resize(static_cast<std::size_t>(total));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - got, MAX_READ_BYTES));
        DWORD read = 0;
        if (!ReadFile(file, bytes.data() + got, want, &read, nullptr)) return false;
        // Shorter than its size said: the file changed while it was read.
        if (read == 0) return false;
        got += read;
    }
    return true;
}

}  // namespace

bool ReadRegularFile(const std::wstring& path, std::uint64_t maxBytes, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    const UniqueHandle file(OpenForReading(path));
    if (!file.Valid() || GetFileType(file.Get()) != FILE_TYPE_DISK) return false;
    // No memory for the bytes: the file cannot be read.
    if (NoThrow([&] { return ReadAll(file.Get(), maxBytes, bytes); })) return true;
    bytes.clear();
    return false;
}

bool IsRegularFile(const std::wstring& path) {
    const UniqueHandle file(OpenForReading(path));
    return file.Valid() && GetFileType(file.Get()) == FILE_TYPE_DISK;
}
