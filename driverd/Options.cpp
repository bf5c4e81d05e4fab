/*
 * Turns the command line into a filled Options, or into an exit code. ParseOptions registers the
 * flags with CLI11, parses, then checks the rules that span several flags and derives frame type,
 * size and source kind from the text given. It returns -1 when the program should go on, 0 after
 * printing help and 2 after a usage error, which UsageError has by then written to stderr. Options
 * may be partly filled when the result is not -1, so callers must look at the result first.
 */
#include "Options.h"

#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <utility>

#include "pipeline/FrameFormats.h"

namespace driverd {

namespace {

constexpr int kExitUsage = 2;
// Far above anything a camera delivers; keeps the size arithmetic small.
constexpr int kMaxDimension = 8192;

// Returns the exit code so that a check can report and leave ParseOptions in a single return
// statement.
int UsageError(const std::string& message) {
    std::fprintf(stderr, "smartcam-driverd: %s\n", message.c_str());
    return kExitUsage;
}

// "WxH": one to five digits each side of an 'x'.
bool ParseDimension(const std::string& text, int& value) {
    // Five digits cap the sum at 99999, so the int cannot overflow before the range check. Leading
    // zeros pass: "00640" is 640, while "0" and "8193" are refused.
    if (text.empty() || text.size() > 5) return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return value > 0 && value <= kMaxDimension;
}

bool ParseSize(const std::string& text, int& width, int& height) {
    const auto x = text.find_first_of("xX");
    if (x == std::string::npos) return false;
    // Splits at the first x, so "640x480x2" fails because "480x2" is not all digits, and "x480"
    // fails on its empty width. width may already be set when height is refused.
    return ParseDimension(text.substr(0, x), width) && ParseDimension(text.substr(x + 1), height);
}

}  // namespace

// Splits at the last colon, so a host may contain colons itself: "[::1]:8080" gives host "[::1]",
// brackets kept, and port 8080. Port 0 is accepted. host and port are written only on success,
// reason only on failure.
bool ParseHostPort(const std::string& text, std::string& host, int& port, std::string& reason) {
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || text.size() - colon - 1 > 5) {
        reason = "expected HOST:PORT, got '" + text + "'";
        return false;
    }
    int value = 0;
    for (std::size_t i = colon + 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            reason = "expected HOST:PORT, got '" + text + "'";
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    if (value > 65535) {
        reason = "port " + std::to_string(value) + " is above 65535";
        return false;
    }
    host = text.substr(0, colon);
    port = value;
    return true;
}

int ParseOptions(int argc, char** argv, Options& options) {
    CLI::App app{"Camera filter driver stand-in: serves the smart-camera control device."};
    try {
        // format and size stay local because they are translated into frameType, width and height
        // after parsing. capture_default_str copies the value a variable holds at that moment into
        // the help text, so defaults must be in place before registration.
        std::string format = "mjpeg";
        std::string size;
        app.add_option("--source", options.source, "pattern, a picture or video file, or /dev/videoN")
            ->capture_default_str();
        app.add_option("--format", format, "mjpeg or yuy2")
            ->check(CLI::IsMember({"mjpeg", "yuy2"}))
            ->capture_default_str();
        app.add_option("--size", size, "WxH (default 1280x720 for mjpeg, 640x480 for yuy2)");
        app.add_option("--fps", options.fps, "frames a second; 0 answers every frame request at once")
            ->capture_default_str();
        app.add_option("--wait-ms", options.waitMs, "longest a frame request waits before it fails with 121")
            ->capture_default_str();
        app.add_option("--timeout-every", options.timeoutEvery,
                       "every N-th frame request fails with 121 after the waiting time");
        app.add_option("--timeout-run", options.timeoutRun,
                       "with --timeout-every N: the last R of every N frame requests fail with 121, in a row")
            ->check(CLI::PositiveNumber)
            ->capture_default_str();
        app.add_option("--no-frame-every", options.noFrameEvery, "every N-th reply carries no frame (dataUsed 0)");
        app.add_option("--corrupt-every", options.corruptEvery, "every N-th frame sent is damaged");
        app.add_option("--remove-after", options.removeAfter,
                       "after N frame requests the device goes away for --removed-for");
        app.add_option("--removed-for", options.removedForMs, "how long a removed device stays away, ms")
            ->capture_default_str();
        // The returned option pointers are kept for count(), which tells a flag that was given
        // from one left at its default; the value alone cannot show that.
        auto* failFor = app.add_option("--fail-for", options.failForMs,
                                       "after --fail-after frame requests, every frame request fails at once with "
                                       "--fail-with for MS, once");
        auto* failWith = app.add_option("--fail-with", options.failWith, "the Win32 code of --fail-for")
                             ->check(CLI::PositiveNumber)
                             ->capture_default_str();
        auto* failAfter = app.add_option("--fail-after", options.failAfter,
                                         "with --fail-for: frame requests answered before the failures start")
                              ->capture_default_str();
        auto* openWait =
            app.add_option("--open-wait", options.openWaitMs, "open answers 0 and signals the event MS later");
        app.add_option("--frames", options.frames, "end after N frames sent");
        app.add_option("--seconds", options.seconds, "end after N seconds");
        app.add_option("--trace", options.tracePath,
                       "write one JSON line per request received to FILE, flushed as it goes");
        auto* tracePictures = app.add_option(
            "--trace-pictures", options.tracePictures,
            "with --trace FILE: keep the data of the first N returned frames as FILE.frame0, FILE.frame1, ...");
        std::string preview;
        app.add_option("--preview", preview,
                       "serve the preview page on HOST:PORT (port 0: any free one; its address, with the "
                       "run's token, is printed at start)");
        auto* previewToken =
            app.add_option("--preview-token", options.previewTokenPath,
                           "with --preview: also write the page's token to FILE (a new file only this user reads)");
        app.add_option("--record", options.recordPath, "write the processed stream to FILE (.mp4 or .avi)");
        app.add_option("--snapshot", options.snapshotPath,
                       "at the end, write the last raw and processed frames side by side to FILE (.png)");
        app.parse(argc, argv);
        if (!preview.empty()) {
            std::string reason;
            if (!ParseHostPort(preview, options.previewHost, options.previewPort, reason))
                return UsageError("--preview: " + reason);
            options.preview = true;
        }
        // Has to follow the --preview block above, which is what sets options.preview.
        if (previewToken->count() > 0 && !options.preview) return UsageError("--preview-token needs --preview");
        if (previewToken->count() > 0 && options.previewTokenPath.empty())
            return UsageError("--preview-token needs a file name");
        // Checks the output folders now, so that a mistyped path fails at start and not when the
        // file is due; the snapshot, for one, is written only at the end. A bare name such as
        // "out.mp4" has no parent folder and skips the check.
        for (const auto& [name, path] : {std::pair<const char*, const std::string&>{"--record", options.recordPath},
                                         {"--snapshot", options.snapshotPath},
                                         {"--preview-token", options.previewTokenPath}}) {
            if (path.empty()) continue;
            const std::string folder = std::filesystem::path(path).parent_path().string();
            struct stat st {};
            if (!folder.empty() && (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)))
                return UsageError(std::string(name) + ": no such folder: " + folder);
        }
        if (tracePictures->count() > 0 && options.tracePath.empty())
            return UsageError("--trace-pictures needs --trace");
        // --fail-for 0 counts as not given: there would be no failing period for the other two
        // flags to shape.
        if ((failWith->count() > 0 || failAfter->count() > 0) && (failFor->count() == 0 || options.failForMs == 0))
            return UsageError("--fail-with and --fail-after need --fail-for");
        // A run as long as the period is allowed: with 10 and 10 every request times out, while 11
        // of 10 is refused.
        if (options.timeoutEvery > 0 && options.timeoutRun > options.timeoutEvery)
            return UsageError("--timeout-run must not exceed --timeout-every");

        // Taken from count() so that --open-wait 0 still selects the wait path, with no delay
        // before the signal.
        options.openWait = openWait->count() > 0;
        options.frameType = format == "yuy2" ? FRAME_TYPE_YUY2 : FRAME_TYPE_MJPG;
        if (size.empty()) {
            options.width = options.frameType == FRAME_TYPE_YUY2 ? 640 : 1280;
            options.height = options.frameType == FRAME_TYPE_YUY2 ? 480 : 720;
        } else if (!ParseSize(size, options.width, options.height)) {
            return UsageError("--size: expected WxH with 1.." + std::to_string(kMaxDimension) + " pixels each way, got '" +
                              size + "'");
        }
        if (options.frameType == FRAME_TYPE_YUY2) {
            const FrameFormat& yuy2 = *FindFrameFormat(FRAME_TYPE_YUY2);
            if (options.width % yuy2.widthMultiple != 0) return UsageError("--size: YUY2 needs an even width");
            std::uint64_t bytes = 0;
            // Called only for the byte count in the message; IsServableFrameSize makes the
            // decision. 1280x720 needs 1280 x 720 x 2 = 1843200 bytes and is refused.
            FixedFrameBytes(yuy2, options.width, options.height, bytes);
            if (!IsServableFrameSize(yuy2, options.width, options.height))
                return UsageError("--size " + size + ": a YUY2 frame of " + std::to_string(bytes) +
                                  " bytes does not fit the " + std::to_string(FRAME_DATA_CAPACITY) +
                                  "-byte frame buffer (640x480 at most)");
        }

        // The word "pattern" wins over a file of that name, which can still be given as
        // "./pattern". Camera paths are matched by prefix alone and not looked up here; anything
        // else must be an existing regular file.
        if (options.source == "pattern") {
            options.sourceKind = SourceKind::Pattern;
        } else if (options.source.rfind("/dev/video", 0) == 0) {
            options.sourceKind = SourceKind::Camera;
        } else {
            struct stat st {};
            if (::stat(options.source.c_str(), &st) != 0) return UsageError("--source: no such file: " + options.source);
            if (!S_ISREG(st.st_mode)) return UsageError("--source: not a regular file: " + options.source);
            options.sourceKind = SourceKind::File;
        }
        return -1;
    } catch (const CLI::CallForHelp&) {
        // CallForHelp derives from ParseError, so its handler must stay ahead of that one, or
        // --help would end as a usage error.
        std::fputs(app.help().c_str(), stdout);
        return 0;
    } catch (const CLI::ParseError& e) {
        return UsageError(e.what());
    } catch (const std::exception& e) {
        return UsageError(e.what());
    }
}

}  // namespace driverd
