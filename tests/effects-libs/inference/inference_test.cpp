// The inference layer on the staged models: where the build has XNNPACK,
// its outputs agree with OpenCV's DNN module on the people pictures (every
// output value, to within float rounding of two different summation
// orders), the layer picks it and falls back to OpenCV for a graph it does
// not take, and a broken model file is refused without a read past it.
#include "effects-libs/EffectLib.h"
#include "Inference.h"

#if defined(SMARTCAM_HAVE_XNNPACK)
#include "XnnGraph.h"
#endif

#include "support/ProcessCpu.h"

#include <gtest/gtest.h>

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct ModelCase {
    const char* file;
    int height, width;
    float scale, offset;  // input value = pixel * scale + offset, as the libraries feed it
};

const ModelCase MODELS[] = {
    {"selfie_segmentation.onnx", 256, 256, 1.f / 255.f, 0.f},
    {"selfie_segmentation_landscape.onnx", 144, 256, 1.f / 255.f, 0.f},
    {"face_detection.onnx", 256, 256, 2.f / 255.f, -1.f},
    {"face_mesh.onnx", 192, 192, 1.f / 255.f, 0.f},
    {"iris.onnx", 64, 64, 1.f / 255.f, 0.f},
};

const char* const PICTURES[] = {"astronaut.png", "grace_hopper.jpg"};

std::vector<std::uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string ModelFile(const char* name) { return effectlib::ModelPath(effecttest::PLUGINS_DIR, name); }

cv::Mat BlobOf(const char* picture, const ModelCase& m) {
    const cv::Mat bgr = cv::imread(effecttest::PEOPLE_DIR + picture, cv::IMREAD_COLOR);
    EXPECT_FALSE(bgr.empty()) << picture;
    cv::Mat sized;
    cv::resize(bgr, sized, cv::Size(m.width, m.height), 0, 0, cv::INTER_AREA);
    cv::Mat blob;
    effectlib::FillBlob(sized, m.scale, m.offset, blob);
    return blob;
}

// A model file written to a temporary folder, removed with the fixture.
class TempModel {
public:
    explicit TempModel(const std::vector<std::uint8_t>& bytes)
        : path_(fs::temp_directory_path() / ("inference_test_" + std::to_string(::getpid()) + "_" +
                                              std::to_string(counter_++) + ".onnx")) {
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ~TempModel() {
        std::error_code ec;
        fs::remove(path_, ec);
    }
    std::string Path() const { return path_.string(); }

private:
    static inline int counter_ = 0;
    fs::path path_;
};

// The first node of one operator made another of the same name length, so
// the file stays a valid ONNX model: the search is for the node's operator
// field itself (field 4, length-delimited), not a tensor name that happens
// to contain the word.
std::vector<std::uint8_t> WithOp(std::vector<std::uint8_t> bytes, const std::string& op, const std::string& to) {
    const std::string from = std::string("\x22") + static_cast<char>(op.size()) + op;
    const std::string into = std::string("\x22") + static_cast<char>(to.size()) + to;
    const auto it = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    EXPECT_NE(it, bytes.end()) << from;
    if (it != bytes.end() && to.size() == op.size()) std::copy(into.begin(), into.end(), it);
    return bytes;
}

#if defined(SMARTCAM_HAVE_XNNPACK)

// Largest difference of any output value, relative to max(1, |reference|),
// for every model built for the given number of threads.
void ExpectEveryModelAgreesWithOpenCv(int threads) {
    for (const ModelCase& m : MODELS) {
        const std::vector<std::uint8_t> bytes = ReadBytes(ModelFile(m.file));
        ASSERT_FALSE(bytes.empty()) << m.file;
        effectlib::XnnGraph graph;
        ASSERT_TRUE(graph.Build(bytes.data(), bytes.size(), {}, threads)) << m.file;
        ASSERT_EQ(graph.InputDims(), (std::vector<std::int64_t>{1, 3, m.height, m.width})) << m.file;
        cv::dnn::Net net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        ASSERT_FALSE(net.empty());
        for (const char* picture : PICTURES) {
            const cv::Mat blob = BlobOf(picture, m);
            const std::vector<effectlib::XnnTensor>* outputs = nullptr;
            ASSERT_TRUE(graph.Run(blob.ptr<float>(), blob.total(), outputs)) << m.file;
            ASSERT_NE(outputs, nullptr);
            std::vector<cv::String> names;
            for (const auto& name : net.getUnconnectedOutLayersNames()) names.push_back(name);
            net.setInput(blob);
            std::vector<cv::Mat> reference;
            net.forward(reference, names);
            ASSERT_EQ(reference.size(), outputs->size()) << m.file;
            // Outputs matched by size: OpenCV lists them in its own order.
            for (const cv::Mat& ref : reference) {
                const effectlib::XnnTensor* same = nullptr;
                for (const auto& out : *outputs)
                    if (out.data.size() == ref.total()) same = &out;
                ASSERT_NE(same, nullptr) << m.file;
                double worst = 0;
                const float* r = ref.ptr<float>();
                for (std::size_t i = 0; i < same->data.size(); ++i) {
                    const double diff = std::fabs(static_cast<double>(same->data[i]) - r[i]);
                    worst = std::max(worst, diff / std::max(1.0, std::fabs(static_cast<double>(r[i]))));
                }
                std::printf("%s on %s, %d thread(s): %zu values, largest relative difference %.2e\n", m.file,
                            picture, graph.Threads(), same->data.size(), worst);
                EXPECT_LE(worst, 1e-4) << m.file << " on " << picture;
            }
        }
    }
}

TEST(XnnGraphTest, EveryModelAgreesWithOpenCvOnThePeoplePictures) { ExpectEveryModelAgreesWithOpenCv(1); }

// The library's pool is made by its first model (ctest runs each test in a
// process of its own). Not under ThreadSanitizer: the pool's library is not
// instrumented, so the hand-over of its results would read as a race.
#if !defined(__SANITIZE_THREAD__)
TEST(XnnGraphTest, OnFourThreadsEveryModelAgreesAndItsWorkersSleepOnceTheFrameIsDone) {
    {
        effectlib::XnnGraph first;
        const std::vector<std::uint8_t> bytes = ReadBytes(ModelFile(MODELS[0].file));
        ASSERT_TRUE(first.Build(bytes.data(), bytes.size(), {}, 4));
        if (first.Threads() != 4) GTEST_SKIP() << "the pool was made earlier in this process with one thread";
    }
    ExpectEveryModelAgreesWithOpenCv(4);

    // Workers left spinning once a frame is done take the cores from
    // whatever runs next (the other libraries); idle, the process must use
    // next to no processor time. Spinning, three workers use about 150 ms of
    // it here. A run that ends on an operator the runtime leaves out (the
    // iris model's last) once left them so.
    for (const ModelCase& m : MODELS) {
        const std::vector<std::uint8_t> bytes = ReadBytes(ModelFile(m.file));
        effectlib::XnnGraph graph;
        ASSERT_TRUE(graph.Build(bytes.data(), bytes.size(), {}, 4)) << m.file;
        const cv::Mat blob = BlobOf(PICTURES[0], m);
        {
            const effectlib::FrameWork frame;
            const std::vector<effectlib::XnnTensor>* outputs = nullptr;
            ASSERT_TRUE(graph.Run(blob.ptr<float>(), blob.total(), outputs)) << m.file;
        }
        const double before = ProcessCpuMs();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_LT(ProcessCpuMs() - before, 40.0) << m.file << ": the pool's workers kept running after the run";
    }
}

// Every index exactly once, whatever the count and the bands, on the pool.
TEST(InferenceLayerTest, ParallelForCoversEachIndexOnceOnFourThreads) {
    ASSERT_EQ(setenv("SMARTCAM_EFFECT_THREADS", "4", 1), 0);
    for (int count : {1, 2, 7, 16, 17, 720, 1001}) {
        std::vector<std::atomic<int>> seen(static_cast<std::size_t>(count));
        std::atomic<int> badBands{0};
        effectlib::ParallelFor(count, [&](int begin, int end) {
            if (begin < 0 || end > count || begin >= end) {
                ++badBands;
                return;
            }
            for (int i = begin; i < end; ++i) ++seen[static_cast<std::size_t>(i)];
        });
        EXPECT_EQ(badBands.load(), 0) << count;
        for (int i = 0; i < count; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)].load(), 1) << i << " of " << count;
    }
    unsetenv("SMARTCAM_EFFECT_THREADS");
}
#endif  // !__SANITIZE_THREAD__

TEST(XnnGraphTest, RefusesAGraphWithAnOperatorItDoesNotRun) {
    // One of the face mesh's additions made a two-input sum: a valid model
    // (OpenCV runs it), but not one this graph runs.
    const std::vector<std::uint8_t> bytes = WithOp(ReadBytes(ModelFile("face_mesh.onnx")), "Add", "Sum");
    effectlib::XnnGraph graph;
    EXPECT_FALSE(graph.Build(bytes.data(), bytes.size(), {}, 1));
    EXPECT_FALSE(graph.Built());
}

TEST(XnnGraphTest, RefusesBrokenFilesWithoutReadingPastThem) {
    const std::vector<std::uint8_t> whole = ReadBytes(ModelFile("iris.onnx"));
    ASSERT_GT(whole.size(), 1000u);
    // Cut at many places, each copy exactly as long as the cut, so a read
    // past its end is a sanitizer error.
    for (std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}, whole.size() / 3,
                            whole.size() / 2, whole.size() - 1}) {
        const std::vector<std::uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
        effectlib::XnnGraph graph;
        EXPECT_FALSE(graph.Build(part.empty() ? nullptr : part.data(), part.size(), {}, 1)) << "cut at " << cut;
    }
    // Bytes flipped all over: refused or built, never a crash.
    std::vector<std::uint8_t> noisy = whole;
    for (std::size_t i = 13; i < noisy.size(); i += 997) noisy[i] ^= 0x5a;
    effectlib::XnnGraph graph;
    (void)graph.Build(noisy.data(), noisy.size(), {}, 1);
}

TEST(InferenceLayerTest, PicksXnnpackFallsBackToOpenCvAndHonoursTheSwitch) {
    effectlib::Model model;
    ASSERT_TRUE(model.Load(ModelFile("iris.onnx")));
    EXPECT_STREQ(model.Backend(), "xnnpack");

    const TempModel sum(WithOp(ReadBytes(ModelFile("face_mesh.onnx")), "Add", "Sum"));
    effectlib::Model fallback;
    ASSERT_TRUE(fallback.Load(sum.Path()));
    EXPECT_STREQ(fallback.Backend(), "opencv");

    ASSERT_EQ(setenv("SMARTCAM_INFERENCE", "opencv", 1), 0);
    effectlib::Model forced;
    const bool loaded = forced.Load(ModelFile("iris.onnx"));
    unsetenv("SMARTCAM_INFERENCE");
    ASSERT_TRUE(loaded);
    EXPECT_STREQ(forced.Backend(), "opencv");
}

#endif  // SMARTCAM_HAVE_XNNPACK

// Whichever runs it, a named output the model does not have fails the
// load, and the outputs come back in the order they were named.
TEST(InferenceLayerTest, NamedOutputsComeInTheirOrder) {
    effectlib::Model missing;
    EXPECT_FALSE(missing.Load(ModelFile("face_detection.onnx"), {"regressors", "no_such_output"}));
    EXPECT_FALSE(missing.Loaded());

    const ModelCase& m = MODELS[2];
    effectlib::Model model;
    ASSERT_TRUE(model.Load(ModelFile(m.file), {"classificators", "regressors"}));
    const cv::Mat blob = BlobOf(PICTURES[0], m);
    std::vector<cv::Mat> outputs;
    ASSERT_TRUE(model.Run(blob, outputs));
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].total(), 896u);
    EXPECT_EQ(outputs[1].total(), 896u * 16u);
}

TEST(InferenceLayerTest, RefusesAMissingOrTruncatedFile) {
    effectlib::Model model;
    EXPECT_FALSE(model.Load(ModelFile("no_such_model.onnx")));
    const std::vector<std::uint8_t> whole = ReadBytes(ModelFile("iris.onnx"));
    const TempModel half(std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() / 2)));
    EXPECT_FALSE(model.Load(half.Path()));
    EXPECT_FALSE(model.Loaded());
    std::vector<cv::Mat> outputs;
    EXPECT_FALSE(model.Run(cv::Mat::zeros(4, 4, CV_32F), outputs));
}

}  // namespace
