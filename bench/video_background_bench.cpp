// Time per frame the background stage spends on a looping background video:
// the next frame read, decoded and scaled to the stream's size, as the frame
// loop asks for it once per camera frame, paced at 30 frames/s. Writes its
// own clip (H.264 where the reader's back end has an encoder, else motion
// JPEG) and reports the mean, 99th percentile and worst pass in ms, and the
// passes that went without a new background frame.
//   video_background_bench [width height frames [stream-width stream-height [mjpeg]]]
// With VIDEO_BACKGROUND_BENCH_KEEP=FILE the clip is copied there (for
// frame_bench --e2e-background=FILE).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include "background/BackgroundSource.h"
#include "base/ByteBuffer.h"
#include "base/SharedString.h"

namespace {

// A gradient that moves each frame, so the encoder has real motion to code.
cv::Mat Scene(int width, int height, int i) {
    cv::Mat frame(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y) {
        auto* row = frame.ptr<cv::Vec3b>(y);
        for (int x = 0; x < width; ++x)
            row[x] = cv::Vec3b(static_cast<std::uint8_t>(x + 8 * i), static_cast<std::uint8_t>(y + 4 * i),
                               static_cast<std::uint8_t>((x ^ y) + i));
    }
    return frame;
}

std::string WriteClip(const std::filesystem::path& dir, int width, int height, int frames, bool mjpegOnly) {
    const struct {
        int fourcc;
        const char* name;
    } codecs[] = {{cv::VideoWriter::fourcc('a', 'v', 'c', '1'), "clip-h264.mp4"},
                  {cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), "clip-mjpeg.mov"}};
    for (const auto& c : codecs) {
        if (mjpegOnly && c.fourcc != cv::VideoWriter::fourcc('M', 'J', 'P', 'G')) continue;
        const std::string path = (dir / c.name).string();
        cv::VideoWriter writer(path, cv::CAP_FFMPEG, c.fourcc, 30, cv::Size(width, height));
        if (!writer.isOpened()) continue;
        for (int i = 0; i < frames; ++i) writer.write(Scene(width, height, i));
        return path;
    }
    return std::string();
}

}  // namespace

int main(int argc, char** argv) {
    const int width = argc > 3 ? std::atoi(argv[1]) : 3840;
    const int height = argc > 3 ? std::atoi(argv[2]) : 2160;
    const int clipFrames = argc > 3 ? std::atoi(argv[3]) : 30;
    const int streamWidth = argc > 5 ? std::atoi(argv[4]) : 1280;
    const int streamHeight = argc > 5 ? std::atoi(argv[5]) : 720;
    const bool mjpegOnly = argc > 6 && std::string(argv[6]) == "mjpeg";

    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("video_background_bench." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string clip = WriteClip(dir, width, height, clipFrames, mjpegOnly);
    if (clip.empty()) {
        std::fprintf(stderr, "no encoder for the clip\n");
        return 1;
    }
    std::printf("clip %s: %dx%d, %d frames, %ju bytes; stream %dx%d\n", clip.c_str(), width, height, clipFrames,
                static_cast<std::uintmax_t>(std::filesystem::file_size(clip)), streamWidth, streamHeight);

    std::uint8_t* picture = nullptr;
    std::int32_t pictureWidth = 0, pictureHeight = 0, frameIndex = 0;
    cv::VideoCapture video;
    std::uint32_t frameCount = 0, type = 0;
    cv::Mat videoFrame, videoScaled;
    VideoReadAhead ahead;
    BackgroundSource source{picture,     pictureWidth, pictureHeight,         video,
                            frameCount,  frameIndex,   type,                  videoFrame,
                            videoScaled, ahead,        OperationLog("bench"), OperationLog("bench")};
    const std::wstring path(clip.begin(), clip.end());
    SharedWString sharedPath;
    sharedPath.Set(path);
    type = static_cast<std::uint32_t>(source.LoadAtSize(path, streamWidth, streamHeight));
    if (type != BACK_IMG_VIDEO) {
        std::fprintf(stderr, "the clip did not open as a background video\n");
        return 1;
    }

    // Paced as a 30 frames/s camera asks: a video read ahead has time to
    // decode between passes, as it has in the frame loop.
    const int passes = 300;
    const auto period = std::chrono::microseconds(33333);
    std::vector<double> ms;
    int without = 0, repeated = 0;
    std::int32_t lastIndex = -1;
    auto tick = std::chrono::steady_clock::now();
    for (int i = 0; i < passes; ++i) {
        std::this_thread::sleep_until(tick);
        tick += period;
        const auto start = std::chrono::steady_clock::now();
        if (!source.PictureForFrame(sharedPath, streamWidth, streamHeight, NoticeSink{})) ++without;
        else if (frameIndex == lastIndex) ++repeated;
        lastIndex = frameIndex;
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    source.Release();
    if (const char* keep = std::getenv("VIDEO_BACKGROUND_BENCH_KEEP"))
        std::filesystem::copy_file(clip, keep, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove_all(dir);

    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double v : ms) sum += v;
    const double mean = sum / passes;
    // Longer than one frame of a 30 frames/s camera: the stream misses a frame.
    const auto late = std::count_if(ms.begin(), ms.end(), [](double v) { return v > 1000.0 / 30; });
    std::printf("background per frame over %d passes: mean %.2f ms, median %.2f ms, p99 %.2f ms, worst %.2f ms; "
                "%td over 33.3 ms; %d without a background, %d with the last one again; first pass %.2f ms\n",
                passes, mean, sorted[passes / 2], sorted[static_cast<std::size_t>(passes * 0.99)], sorted.back(),
                late, without, repeated, ms.front());
    return 0;
}
