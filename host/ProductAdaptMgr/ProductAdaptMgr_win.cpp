#include <windows.h>

#include <cstddef>
#include <string>

#include "FeatureRules.h"
#include "HostFiles.h"

namespace ProductAdapt::rules {

ReadResult ReadFeaturesFile(std::string& content) {
    const std::wstring home = winhost::HomeFolder();
    if (home.empty()) return ReadResult::kMissing;
    const std::wstring path = home + L"\\product_features.ini";
    // Others may keep editing the file meanwhile.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // A folder of that name fails with access denied: unreadable, as on Linux.
        return (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) ? ReadResult::kMissing
                                                                               : ReadResult::kUnreadable;
    }
    char buf[4096];
    ReadResult result = ReadResult::kRead;
    while (content.size() < kMaxFileBytes) {
        DWORD n = 0;
        if (!ReadFile(file, buf, sizeof buf, &n, nullptr)) {
            result = ReadResult::kUnreadable;
            break;
        }
        if (n == 0) break;
        content.append(buf, n);
    }
    CloseHandle(file);
    return result;
}

}  // namespace ProductAdapt::rules
