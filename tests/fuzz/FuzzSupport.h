// Shared pieces of the fuzz targets: a private installation folder, one
// plug-in object for the whole run, and the size limit inside which the
// pictures are fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class SmartCameraPlugin;

namespace fuzz {

// Pictures up to this many pixels (2560 x 1638 and the like) are fuzzed;
// larger ones only cost allocation and conversion time, and would make every
// run hit the memory and time limits instead of looking for faults.
inline constexpr std::uint64_t MAX_PICTURE_PIXELS = std::uint64_t{1} << 22;

// Creates the folders once and points SMARTCAM_HOME, SMARTCAM_RUN_DIR and
// SMARTCAM_STATE_DIR at them (log lines go nowhere); removed at exit.
// Returns <home>.
const std::string& PrivateHome();

// The plug-in object every input runs on, made after PrivateHome(). Never
// destroyed before exit: libFuzzer may end the process from any point.
SmartCameraPlugin& Plugin();

// The picture size a JPEG stream declares, read with the same library the
// codec uses, so the two always agree. False when the header cannot be read
// (the codec then refuses the stream too).
bool JpegDeclaredSize(const std::uint8_t* data, std::size_t size, std::uint32_t& width, std::uint32_t& height);

// Within MAX_PICTURE_PIXELS.
inline bool FitsLimit(std::uint64_t width, std::uint64_t height) {
    return width <= MAX_PICTURE_PIXELS && height <= MAX_PICTURE_PIXELS && width * height <= MAX_PICTURE_PIXELS;
}

// A broken invariant: print why and end the run the way libFuzzer records
// as a crash, with the input saved.
[[noreturn]] void Fail(const char* what);

}  // namespace fuzz
