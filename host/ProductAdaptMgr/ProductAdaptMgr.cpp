// Product features from <home>/product_features.ini, read at every query so
// that an edited file takes effect without restarting the host.
#include "ProductAdaptMgr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "FeatureRules.h"
#include "linux_paths.h"
#include "win32compat.h"

namespace ProductAdapt {

using namespace rules;

namespace {

// Appends to content, which the caller passes in empty. After a failed read it may hold part of
// the file, but Answer goes by the result alone then.
ReadResult ReadFeaturesFile(std::string& content) {
    const std::string home = compat::HomeDir();
    if (home.empty()) return ReadResult::kMissing;
    const std::string path = home + "/product_features.ini";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An absent path makes Answer report support; other failures, such as EACCES, give unsupported
    // with kNoValidValue.
    if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? ReadResult::kMissing : ReadResult::kUnreadable;
    char buf[4096];
    ReadResult result = ReadResult::kRead;
    // The limit is tested before each read, so at 1048575 bytes one more full buffer can still
    // come in, 1052671 at most; the rest of a longer file is ignored.
    while (content.size() < kMaxFileBytes) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = ReadResult::kUnreadable;  // e.g. a folder of that name
            break;
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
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
        // A failed allocation, for one, ends here, with the out-parameter still set.
        supported = false;
        return kNoValidValue;
    }
}

}  // namespace ProductAdapt
