// Writes the Wine tests' fixtures that need the build machine's libraries:
//   <out>/videos/ten.mp4, ten.mov, nine.mp4   H.264 background videos of flat
//                                             colours, one per frame
// Usage: smartcam_wine_references SOURCE_DIR OUT_DIR
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <filesystem>

namespace {

namespace fs = std::filesystem;

// The colour of frame i of every test video; far apart in each channel step.
cv::Scalar FrameColour(int i) { return cv::Scalar(20 * i, 255 - 20 * i, (70 * i) % 256); }

bool WriteVideo(const fs::path& path, int frames) {
    {
        cv::VideoWriter writer(path.string(), cv::VideoWriter::fourcc('a', 'v', 'c', '1'), 10, cv::Size(160, 120));
        if (!writer.isOpened()) return false;
        for (int i = 0; i < frames; ++i) writer.write(cv::Mat(120, 160, CV_8UC3, FrameColour(i)));
    }
    // Read back: H.264 it must be, with every frame there.
    cv::VideoCapture reader(path.string());
    if (!reader.isOpened()) return false;
    const int fourcc = static_cast<int>(reader.get(cv::CAP_PROP_FOURCC));
    const bool h264 = fourcc == cv::VideoWriter::fourcc('a', 'v', 'c', '1') ||
                      fourcc == cv::VideoWriter::fourcc('h', '2', '6', '4') ||
                      fourcc == cv::VideoWriter::fourcc('H', '2', '6', '4');
    int read = 0;
    for (cv::Mat frame; reader.read(frame);) ++read;
    if (!h264 || read != frames) {
        std::fprintf(stderr, "%s: fourcc %08x, %d frames read\n", path.c_str(), fourcc, read);
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[2];
    fs::create_directories(out / "videos");
    for (const auto& [name, frames] : {std::pair{"ten.mp4", 10}, std::pair{"ten.mov", 10}, std::pair{"nine.mp4", 9}}) {
        if (!WriteVideo(out / "videos" / name, frames)) {
            std::fprintf(stderr, "cannot write the H.264 video %s\n", name);
            return 1;
        }
    }
    return 0;
}
