// Writes the Wine tests' fixtures that need the build machine's libraries:
//   <out>/videos/ten.mp4, ten.mov, nine.mp4   H.264 background videos of flat
//                                             colours, one per frame
//   <out>/inference/<model>.<picture>.bin     a model's input on a people picture
//                                             (height, width: uint32; the blob:
//                                             count, floats) and the Linux build's
//                                             outputs (uint32 count, each as the blob)
//   <out>/inference/manifest.txt              one line per file: model, picture,
//                                             file, the runtime that made it
// Usage: smartcam_wine_references SOURCE_DIR OUT_DIR (the models are the
// checkout's, effects-libs/models/)
#include "Inference.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

struct ModelCase {
    const char* file;
    int height, width;
    float scale, offset;  // as the effect libraries feed the model
};

const ModelCase MODELS[] = {
    {"selfie_segmentation.onnx", 256, 256, 1.f / 255.f, 0.f},
    {"selfie_segmentation_landscape.onnx", 144, 256, 1.f / 255.f, 0.f},
    {"face_detection.onnx", 256, 256, 2.f / 255.f, -1.f},
    {"face_mesh.onnx", 192, 192, 1.f / 255.f, 0.f},
    {"iris.onnx", 64, 64, 1.f / 255.f, 0.f},
};

const char* const PICTURES[] = {"astronaut.png", "grace_hopper.jpg"};

void PutFloats(std::ofstream& out, const cv::Mat& m) {
    const std::uint32_t n = static_cast<std::uint32_t>(m.total());
    out.write(reinterpret_cast<const char*>(&n), sizeof n);
    const cv::Mat whole = m.isContinuous() ? m : m.clone();
    out.write(reinterpret_cast<const char*>(whole.ptr<float>()), static_cast<std::streamsize>(n * sizeof(float)));
}

bool WriteInference(const fs::path& source, const fs::path& dir) {
    const std::string pluginsDir = (source / "effects-libs").string() + "/";
    std::ofstream manifest(dir / "manifest.txt");
    for (const ModelCase& m : MODELS) {
        effectlib::Model model;
        if (!model.Load(effectlib::ModelPath(pluginsDir, m.file))) {
            std::fprintf(stderr, "%s does not load\n", m.file);
            return false;
        }
        for (const char* picture : PICTURES) {
            const cv::Mat bgr = cv::imread((source / "assets" / "people" / picture).string(), cv::IMREAD_COLOR);
            if (bgr.empty()) return false;
            cv::Mat sized, blob;
            cv::resize(bgr, sized, cv::Size(m.width, m.height), 0, 0, cv::INTER_AREA);
            effectlib::FillBlob(sized, m.scale, m.offset, blob);
            std::vector<cv::Mat> outputs;
            if (!model.Run(blob, outputs)) return false;
            const std::string name = std::string(m.file) + "." + picture + ".bin";
            std::ofstream out(dir / name, std::ios::binary);
            const std::uint32_t size[] = {static_cast<std::uint32_t>(m.height), static_cast<std::uint32_t>(m.width)};
            out.write(reinterpret_cast<const char*>(size), sizeof size);
            PutFloats(out, blob);
            const std::uint32_t count = static_cast<std::uint32_t>(outputs.size());
            out.write(reinterpret_cast<const char*>(&count), sizeof count);
            for (const cv::Mat& output : outputs) PutFloats(out, output);
            if (!out) return false;
            manifest << m.file << ' ' << picture << ' ' << name << ' ' << model.Backend() << '\n';
        }
    }
    return static_cast<bool>(manifest);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOURCE_DIR OUT_DIR\n", argv[0]);
        return 2;
    }
    const fs::path out = argv[2];
    fs::create_directories(out / "videos");
    fs::create_directories(out / "inference");
    for (const auto& [name, frames] : {std::pair{"ten.mp4", 10}, std::pair{"ten.mov", 10}, std::pair{"nine.mp4", 9}}) {
        if (!WriteVideo(out / "videos" / name, frames)) {
            std::fprintf(stderr, "cannot write the H.264 video %s\n", name);
            return 1;
        }
    }
    if (!WriteInference(argv[1], out / "inference")) {
        std::fprintf(stderr, "cannot write the model outputs\n");
        return 1;
    }
    return 0;
}
