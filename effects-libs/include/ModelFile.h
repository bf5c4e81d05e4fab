// Reading a model file whole, by the path built from the folder the plug-in
// hands to Init. That folder comes in UTF-8: on Windows the file is opened
// by its wide name (a narrow name would go through the ANSI code page, which
// cannot name every installation folder), on Linux UTF-8 is the file-system
// encoding. The bytes go to the runtimes from memory, never by file name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace effectlib {

// The whole file when path names a regular file of 1 to maxBytes bytes and
// all of it could be read; false otherwise, with bytes empty. The size is
// checked before anything is allocated.
bool ReadModelFile(const std::string& path, std::uint64_t maxBytes, std::vector<char>& bytes) noexcept;

}  // namespace effectlib
