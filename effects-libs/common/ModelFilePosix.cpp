// Model files on Linux: the UTF-8 path is the file's name as it is.
#include "ModelFile.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace effectlib {

bool ReadModelFile(const std::string& path, std::uint64_t maxBytes, std::vector<char>& bytes) noexcept {
    bytes.clear();
    try {
        // A FIFO under a model's name would hold Init for ever.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(path, ec)) return false;
        std::ifstream in(path, std::ios::binary | std::ios::ate);
        if (!in) return false;
        const std::streamoff size = in.tellg();
        if (size <= 0 || static_cast<std::uint64_t>(size) > maxBytes) return false;
        bytes.resize(static_cast<std::size_t>(size));
        in.seekg(0);
        if (in.read(bytes.data(), size)) return true;
    } catch (...) {
        // No memory for the bytes: the model cannot be read.
    }
    bytes.clear();
    return false;
}

}  // namespace effectlib
