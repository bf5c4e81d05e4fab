// Product features from <home>\product_features.ini, read at every query so
// that an edited file takes effect without restarting the host. The file's
// rules are the Linux stand-in's; only the reading is Windows'.
#include "ProductAdaptMgr.h"

#include <windows.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "../../ProductAdaptMgr/FeatureRules.h"
#include "HostFiles.h"

namespace ProductAdapt {

using namespace rules;

namespace {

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

}  // namespace

const ProductFeature& ProductFeature::GetInstance() {
    static const ProductFeature instance;
    return instance;
}

std::int32_t ProductFeature::GetSupportFeature(const std::string& name, bool& supported) const {
    try {
        std::string content;
        const ReadResult read = ReadFeaturesFile(content);
        return Answer(read, content, name, supported);
    } catch (...) {
        supported = false;
        return kNoValidValue;
    }
}

}  // namespace ProductAdapt
