// Shared pieces of the fuzz targets: a private installation folder, one
// plug-in object for the whole run, and the size limit inside which the
// pictures are fuzzed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

class SmartCameraPlugin;

namespace fuzz {

// Frames and JPEG pictures of up to this many pixels are fuzzed: the largest
// frame a camera delivers (1280 x 720), in any shape. The run's allocation
// limits (scripts/fuzz.sh) are a few times what such a frame needs, so that
// anything far above it is a finding; a larger header would only be one.
inline constexpr std::uint64_t MAX_PICTURE_PIXELS = 1280 * 720;

// Creates the folders once and points SMARTCAM_HOME, SMARTCAM_RUN_DIR and
// SMARTCAM_STATE_DIR at them (log lines go nowhere); removed at exit.
// Returns <home>.
const std::string& PrivateHome();

// The plug-in object every input runs on, made after PrivateHome(). Never
// destroyed before exit: libFuzzer may end the process from any point.
SmartCameraPlugin& Plugin();

// Within MAX_PICTURE_PIXELS.
inline bool FitsLimit(std::uint64_t width, std::uint64_t height) {
    return width <= MAX_PICTURE_PIXELS && height <= MAX_PICTURE_PIXELS && width * height <= MAX_PICTURE_PIXELS;
}

// A broken invariant: print why and end the run the way libFuzzer records
// as a crash, with the input saved.
[[noreturn]] void Fail(const char* what);

}  // namespace fuzz
