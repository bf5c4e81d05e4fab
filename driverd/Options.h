// Command line of smartcam-driverd.
#pragma once

#include <cstdint>
#include <string>

namespace driverd {

enum class SourceKind { Pattern, File, Camera };

struct Options {
    SourceKind sourceKind = SourceKind::Pattern;
    std::string source = "pattern";  // file path or /dev/videoN for the other kinds
    std::int32_t frameType = 3;      // FRAME_TYPE_MJPG or FRAME_TYPE_YUY2
    int width = 0;
    int height = 0;
    unsigned fps = 30;          // 0: no pacing
    unsigned waitMs = 1000;     // how long a frame request may wait before it completes with 121
    unsigned timeoutEvery = 0;  // faults: 0 = off
    unsigned timeoutRun = 1;    // each --timeout-every fault lasts this many requests in a row
    unsigned noFrameEvery = 0;
    unsigned corruptEvery = 0;
    unsigned removeAfter = 0;
    unsigned removedForMs = 3000;
    unsigned failForMs = 0;      // frame requests fail with failWith for this long; 0 = off
    unsigned failWith = 31;      // ERROR_GEN_FAILURE: a code the plug-in has no answer for
    unsigned failAfter = 0;      // frame requests answered before the failures start
    unsigned openWaitMs = 0;  // 0: open answers "go on at once"
    bool openWait = false;
    std::uint64_t frames = 0;  // end after this many frames sent; 0 = never
    unsigned seconds = 0;      // end after this long; 0 = never
    std::string tracePath;     // --trace: one JSON line per request; empty = off
    unsigned tracePictures = 0;  // --trace-pictures: returned frames kept as files beside the trace
    bool preview = false;        // --preview HOST:PORT: the preview page
    std::string previewHost;
    int previewPort = 0;         // 0: any free port, printed at start
    std::string previewTokenPath;  // --preview-token: the page's token is written there too
    std::string recordPath;      // --record: the processed stream as a video; empty = off
    std::string snapshotPath;    // --snapshot: raw and processed side by side, written at the end
};

// Parses argv. Returns -1 when the driver should run, otherwise the exit code
// (0 after --help). Errors are printed as one line on standard error.
int ParseOptions(int argc, char** argv, Options& options);

// "HOST:PORT" with a port of 0..65535 (0: any free port). False with a
// one-line reason otherwise.
bool ParseHostPort(const std::string& text, std::string& host, int& port, std::string& reason);

}  // namespace driverd
