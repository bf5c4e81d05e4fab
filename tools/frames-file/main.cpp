// smartcam-frames: frames files for the Windows driver stand-in, and what
// its record of returned frames shows.
//   write    the driver stand-in's scene, a picture or a video as a frames file
//   render   the record as a video, the last raw and processed frames side by
//            side, and the run's figures
//   compare  whether a side-by-side snapshot's processed half differs from
//            the raw half where the scene has only background
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "FramePicture.h"
#include "FrameSource.h"
#include "FramesFile.h"
#include "Options.h"
#include "RecordFile.h"

namespace {

using framesfile::Frame;

// compare returns EXIT_FAILED both when the snapshot cannot be read and when the difference is too
// small, so a script tells the two apart by the printed background_difference line, which appears
// in the second case.
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
// A video source is read at about a camera's pace: its frames come from a
// capture thread at the file's own rate.
constexpr auto kVideoFramePause = std::chrono::milliseconds(34);

void Error(const std::string& message) { std::cerr << "smartcam-frames: " << message << '\n'; }

// Collects up to count frames in memory and writes them in one go at the end, so a source that
// fails midway leaves out untouched. Reaching the size limit is treated differently: the frames
// gathered so far are still written and the run can succeed.
int RunWrite(const std::string& source, const std::string& format, const std::string& size, unsigned count,
             const std::string& out) {
    driverd::Options options;
    options.source = source;
    options.sourceKind = source == "pattern" ? driverd::SourceKind::Pattern : driverd::SourceKind::File;
    options.frameType = format == "yuy2" ? FRAME_TYPE_YUY2 : FRAME_TYPE_MJPG;
    // Without an 'x', find gives npos and x + 1 wraps to 0, so "640" would parse as 640 by 640.
    // The npos test after the try block is what refuses it.
    const auto x = size.find('x');
    try {
        options.width = std::stoi(size.substr(0, x));
        options.height = std::stoi(size.substr(x + 1));
    } catch (const std::exception&) {
        Error("--size needs WxH");
        return EXIT_USAGE;
    }
    if (x == std::string::npos || options.width <= 0 || options.height <= 0 || options.width > 8192 ||
        options.height > 8192) {
        Error("--size needs WxH");
        return EXIT_USAGE;
    }
    std::string reason;
    int code = 0;
    auto frames = driverd::MakeFrameSource(options, reason, code);
    if (!frames) {
        Error(reason);
        // A source that sets no code of its own leaves 0 here, which must not reach the shell as
        // success.
        return code == 0 ? EXIT_FAILED : code;
    }
    // A picture is one frame the driver serves again and again.
    const bool picture = options.sourceKind == driverd::SourceKind::File && cv::haveImageReader(source);
    if (picture) count = 1;
    std::vector<std::uint8_t> scratch(FRAME_DATA_CAPACITY);
    std::vector<Frame> written;
    std::uint64_t total = 0;
    for (unsigned n = 0; n < count; ++n) {
        // The pause comes between frames, so the first one is not delayed: 178 frames of a video
        // take at least 177 * 34 ms, about 6 seconds.
        if (options.sourceKind == driverd::SourceKind::File && !picture && n > 0)
            std::this_thread::sleep_for(kVideoFramePause);
        driverd::FrameView view;
        if (!frames->Fetch(scratch.data(), driverd::Clock::now() + std::chrono::seconds(5), view)) {
            Error("the source gave no frame");
            frames->Stop();
            return EXIT_FAILED;
        }
        // Tested before the frame is kept, so total never passes the limit. Each earlier round
        // ended in a push_back, which makes n the number of frames kept so far.
        if (total + FRAME_PROPS_SIZE + view.size > framesfile::kMaxFramesFileBytes) {
            Error("the driver takes at most " + std::to_string(framesfile::kMaxFramesFileBytes) + " bytes: " +
                  std::to_string(n) + " frames written");
            break;
        }
        Frame frame;
        frame.props = {options.frameType, view.size, options.width, options.height};
        // Copied, because scratch is handed to Fetch again on the next round.
        frame.data.assign(view.data, view.data + view.size);
        total += FRAME_PROPS_SIZE + view.size;
        written.push_back(std::move(frame));
    }
    frames->Stop();
    if (!framesfile::WriteFramesFile(out, written, reason)) {
        Error(reason);
        return EXIT_FAILED;
    }
    std::cout << "frames=" << written.size() << " bytes=" << total << '\n';
    return EXIT_OK;
}

// A returned frame keeps the header it was served with; its own length is
// what the request carried after the header.
bool Decode(const std::vector<std::uint8_t>& input, cv::Mat& bgr) {
    FrameProps props{};
    std::memcpy(&props, input.data(), sizeof props);
    // The subtraction is unsigned, so input must hold at least FRAME_PROPS_SIZE bytes. With 5000
    // bytes after the header dataUsed becomes 5000, whatever length the header was served with.
    props.dataUsed = static_cast<std::uint32_t>(input.size() - FRAME_PROPS_SIZE);
    std::string reason;
    return driverd::DecodeFrame(props, std::span<const std::uint8_t>(input).subspan(FRAME_PROPS_SIZE), bgr, reason);
}

// Makes one pass over the record, writing each frame that decodes to the video and remembering the
// last one for the snapshot. framesPath may be empty; the raw side then gets an empty picture.
int RunRender(const std::string& framesPath, const std::string& recordPath, const std::string& videoPath,
              const std::string& snapshotPath) {
    std::string reason;
    std::vector<Frame> raw;
    std::vector<framesfile::ReturnedFrame> returned;
    if (!framesPath.empty() && !framesfile::ReadFramesFile(framesPath, raw, reason)) {
        Error(reason);
        return EXIT_FAILED;
    }
    if (!framesfile::ReadRecordFile(recordPath, returned, reason)) {
        Error(reason);
        return EXIT_FAILED;
    }
    const framesfile::RunFigures figures = framesfile::Figures(returned);
    char line[160];
    std::snprintf(line, sizeof line, "returned=%llu sent=%llu fps=%.1f rtt_ms=%.1f",
                  static_cast<unsigned long long>(figures.frames), static_cast<unsigned long long>(figures.sent),
                  figures.fps, figures.rttMs);
    std::cout << line << '\n';
    if (returned.empty()) {
        Error("the record holds no returned frame");
        return EXIT_FAILED;
    }

    cv::VideoWriter writer;
    cv::Size size;
    cv::Mat picture, lastProcessed;
    const framesfile::ReturnedFrame* last = nullptr;
    // Rates outside 1 to 120, and a NaN, which fails both comparisons, fall back to 30: 25.0 is
    // kept, 0.2 is not.
    const double fps = figures.fps >= 1 && figures.fps <= 120 ? figures.fps : 30.0;
    for (const framesfile::ReturnedFrame& frame : returned) {
        // A frame that does not decode is skipped, so the video can be shorter than the returned
        // figure.
        if (!Decode(frame.input, picture)) continue;
        // The video opens at the first decoded frame, since its size is not known earlier; that
        // size then holds for the whole video.
        if (!writer.isOpened()) {
            size = picture.size();
            if (!writer.open(videoPath, cv::VideoWriter::fourcc('m', 'p', '4', 'v'), fps, size)) {
                Error("cannot write " + videoPath);
                return EXIT_FAILED;
            }
        }
        // The writer takes one frame size. After a first frame of 1280x720, one of 640x480 is
        // stretched to fit, without keeping its proportions.
        if (picture.size() != size) cv::resize(picture, picture, size);
        writer.write(picture);
        // A deep copy: picture is decoded into again on the next round, and a plain assignment
        // would share its pixels.
        picture.copyTo(lastProcessed);
        last = &frame;
    }
    writer.release();
    if (last == nullptr) {
        Error("no returned frame could be decoded");
        return EXIT_FAILED;
    }
    // The raw frame this one came back for, when the frames file has it.
    cv::Mat rawPicture;
    if (!raw.empty()) {
        // sourceIndex can run past the end of the file's frames, and the remainder brings it back:
        // index 200 with 178 frames gives frame 22.
        const Frame& source = raw[last->header.sourceIndex % raw.size()];
        std::string ignored;
        // A raw frame that fails to decode does not fail the run: the result is not looked at and
        // the snapshot is made anyway.
        driverd::DecodeFrame(source.props, source.data, rawPicture, ignored);
    }
    if (!cv::imwrite(snapshotPath, driverd::SideBySide(rawPicture, lastProcessed))) {
        Error("cannot write " + snapshotPath);
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

// Relies on the layout render asks of SideBySide, raw first and processed second, and measures how
// far the same patch of room differs between the halves.
int RunCompare(const std::string& snapshotPath, double minDifference) {
    std::vector<std::uint8_t> bytes;
    std::string reason;
    if (!framesfile::ReadRegularFile(snapshotPath, 256ull * 1024 * 1024, bytes, reason)) {
        Error(reason);
        return EXIT_FAILED;
    }
    const cv::Mat both = cv::imdecode(bytes, cv::IMREAD_COLOR);
    if (both.empty() || both.cols < 4 || both.cols % 2 != 0) {
        Error(snapshotPath + " is not a side-by-side picture");
        return EXIT_FAILED;
    }
    const int half = both.cols / 2;
    // The scene's person stands in the middle: its left fifth and upper
    // half are room only.
    const cv::Rect background(0, 0, half / 5, both.rows / 2);
    const cv::Mat raw = both(background);
    // For a 2560x720 snapshot half is 1280: the patch is 256x360 at (0, 0), and its counterpart
    // starts at (1280, 0). Both are views into the decoded picture, not copies.
    const cv::Mat processed = both(background + cv::Point(half, 0));
    cv::Mat difference;
    // Absolute differences, so a patch that is partly brighter and partly darker does not average
    // out to zero.
    cv::absdiff(raw, processed, difference);
    const cv::Scalar mean = cv::mean(difference);
    const double value = (mean[0] + mean[1] + mean[2]) / 3.0;
    char line[96];
    std::snprintf(line, sizeof line, "background_difference=%.1f", value);
    std::cout << line << '\n';
    // The test uses the unrounded value: 19.96 prints as 20.0 and still fails against 20.
    if (value < minDifference) {
        Error("the processed background differs from the raw one by less than " + std::to_string(minDifference));
        return EXIT_FAILED;
    }
    return EXIT_OK;
}

int Run(int argc, char** argv) {
    CLI::App app{"Frames files of the Windows driver stand-in, and its record of returned frames."};
    app.require_subcommand(1);

    // add_option binds these variables by reference; what they hold here stays the value of an
    // option that is not given.
    std::string source = "pattern", format = "mjpeg", size = "1280x720", out;
    unsigned count = 178;
    CLI::App* write = app.add_subcommand("write", "write frames of a source as a frames file");
    write->add_option("--source", source, "pattern (the driver stand-in's scene), a picture or a video file");
    write->add_option("--format", format, "mjpeg or yuy2")->check(CLI::IsMember({"mjpeg", "yuy2"}));
    write->add_option("--size", size, "WxH");
    write->add_option("--frames", count, "how many (the scene goes there and back in 178)")
        ->check(CLI::Range(1u, 10000u));
    write->add_option("--out", out, "the frames file")->required();

    std::string framesPath, recordPath, videoPath, snapshotPath;
    CLI::App* render = app.add_subcommand("render", "the record as a video and a side-by-side snapshot");
    render->add_option("--frames", framesPath, "the frames file the driver served (for the raw side)");
    render->add_option("--record", recordPath, "the driver's record of returned frames")->required();
    render->add_option("--video", videoPath, "the processed video (.mp4)")->required();
    render->add_option("--snapshot", snapshotPath, "last raw and processed frames side by side (.png)")->required();

    std::string comparePath;
    double minDifference = 20;
    CLI::App* compare = app.add_subcommand("compare", "check that a snapshot's background was replaced");
    compare->add_option("--snapshot", comparePath, "a side-by-side snapshot")->required();
    compare->add_option("--min-difference", minDifference, "least mean difference (0-255)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // exit prints the help or the error text and returns 0 for --help, which is then a
        // success; a real parse error becomes a usage error.
        return app.exit(e) == 0 ? EXIT_OK : EXIT_USAGE;
    }
    try {
        if (write->parsed()) return RunWrite(source, format, size, count, out);
        if (render->parsed()) return RunRender(framesPath, recordPath, videoPath, snapshotPath);
        if (compare->parsed()) return RunCompare(comparePath, minDifference);
    } catch (const cv::Exception& e) {
        Error(std::string("OpenCV: ") + e.what());
        return EXIT_FAILED;
    }
    return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
