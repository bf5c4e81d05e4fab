// Internal: ordinary files behind CreateFileW, for paths outside the device
// namespace. Only what reading a file the user named needs: an existing file
// opened for reading, its type, its size, its bytes.
#pragma once

#include <cstddef>
#include <string>

#include "win32compat.h"

namespace compat {

// True for a name of the "\\.\" namespace (either separator): a device or a
// pipe, never a file on disk.
bool IsDeviceNamespaceName(const wchar_t* name, std::size_t length);

// CreateFileW for a file path; sets the last error on every outcome.
HANDLE OpenFileForReading(const std::wstring& path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE templateFile);

}  // namespace compat
