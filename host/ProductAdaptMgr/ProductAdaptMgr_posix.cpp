#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "FeatureRules.h"
#include "linux_paths.h"
#include "unique_fd.h"

namespace ProductAdapt::rules {

ReadResult ReadFeaturesFile(std::string& content) {
    const std::string home = compat::HomeDir();
    if (home.empty()) return ReadResult::kMissing;
    const std::string path = home + "/product_features.ini";
    const compat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsOpen()) return (errno == ENOENT || errno == ENOTDIR) ? ReadResult::kMissing : ReadResult::kUnreadable;
    char buf[4096];
    ReadResult result = ReadResult::kRead;
    while (content.size() < kMaxFileBytes) {
        const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            result = ReadResult::kUnreadable;  // e.g. a folder of that name
            break;
        }
        if (n == 0) break;
        content.append(buf, static_cast<std::size_t>(n));
    }
    return result;
}

}  // namespace ProductAdapt::rules
