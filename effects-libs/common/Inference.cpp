#include "Inference.h"

#include "ModelFile.h"
#include "XnnGraph.h"

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

namespace effectlib {

namespace {

constexpr std::uint64_t MAX_MODEL_BYTES = 64 * 1024 * 1024;

// SMARTCAM_INFERENCE=opencv: every model on OpenCV's DNN module.
bool XnnAllowed() {
#if defined(SMARTCAM_HAVE_XNNPACK)
    const char* value = std::getenv("SMARTCAM_INFERENCE");
    return value == nullptr || std::strcmp(value, "opencv") != 0;
#else
    return false;
#endif
}

void ApplyThreadsOnce() {
    static std::once_flag once;
    // Where XNNPACK runs the models, each library's pool does the parallel
    // work, models and loops alike; OpenCV's pool beside it, waiting by
    // spinning, took the cores from it at every hand-over, so OpenCV's own
    // functions then run on the calling thread.
    std::call_once(once, [] { cv::setNumThreads(XnnAllowed() ? 1 : InferenceThreads()); });
}

bool ReadFile(const std::string& path, std::vector<char>& bytes) {
    return ReadModelFile(path, MAX_MODEL_BYTES, bytes);
}

}  // namespace

// Out of line: XnnGraph is complete only here.
Model::Model() = default;
Model::~Model() = default;

const char* Model::Backend() const noexcept { return xnn_ ? "xnnpack" : "opencv"; }

int InferenceThreads() noexcept {
    const char* value = std::getenv("SMARTCAM_EFFECT_THREADS");
    if (value == nullptr) return 1;
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || n < 1 || n > 16) return 1;
    return static_cast<int>(n);
}

void ParallelFor(int count, const std::function<void(int begin, int end)>& body) {
    ApplyThreadsOnce();
    // On the pool the models use where XNNPACK runs them: OpenCV's pool
    // beside it, both waiting by spinning, would take the cores from each
    // other at every hand-over.
    if (XnnAllowed() && PoolParallelFor(count, InferenceThreads(), body)) return;
    cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& r) { body(r.start, r.end); });
}

FrameWork::~FrameWork() { RestPool(); }

std::string ModelPath(const std::string& pluginsDir, const std::string& fileName) {
    return pluginsDir + "models/" + fileName;
}

bool Model::Load(const std::string& path) noexcept { return Load(path, {}); }

bool Model::LoadOpenCv(const std::vector<char>& bytes) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
    if (net.empty()) return false;
    net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    net_ = std::move(net);
    outputNames_ = net_.getUnconnectedOutLayersNames();
    return !outputNames_.empty();
}

bool Model::Load(const std::string& path, const std::vector<std::string>& outputNames) noexcept {
    loaded_ = false;
    xnn_.reset();
    outputNames_.clear();
    try {
        ApplyThreadsOnce();
        std::vector<char> bytes;
        if (!ReadFile(path, bytes)) return false;
        if (XnnAllowed() && LoadXnn(bytes, outputNames, 0, 0)) return true;
        // OpenCV's DNN module: every model it reads, whatever XNNPACK took.
        if (!LoadOpenCv(bytes)) return false;
        for (const auto& name : outputNames) {
            bool found = false;
            for (const auto& known : outputNames_) found = found || known == name;
            if (!found) return false;
        }
        if (!outputNames.empty()) outputNames_ = outputNames;
        loaded_ = true;
        return true;
    } catch (...) {
        xnn_.reset();
        return false;
    }
}

bool Model::LoadResized(const std::string& path, const std::vector<std::string>& outputNames, int inputHeight,
                        int inputWidth) noexcept {
    loaded_ = false;
    xnn_.reset();
    outputNames_.clear();
    try {
        ApplyThreadsOnce();
        std::vector<char> bytes;
        return inputHeight > 0 && inputWidth > 0 && XnnAllowed() && ReadFile(path, bytes) &&
               LoadXnn(bytes, outputNames, inputHeight, inputWidth);
    } catch (...) {
        xnn_.reset();
        return false;
    }
}

// With more than one effect thread the models run on the library's pool, the
// same one its own loops use (ParallelFor).
bool Model::LoadXnn(const std::vector<char>& bytes, const std::vector<std::string>& outputNames, int inputHeight,
                    int inputWidth) {
    auto graph = std::make_unique<XnnGraph>();
    if (!graph->Build(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), outputNames,
                      InferenceThreads(), inputHeight, inputWidth))
        return false;
    xnn_ = std::move(graph);
    loaded_ = true;
    return true;
}

bool Model::Run(const cv::Mat& blob, std::vector<cv::Mat>& outputs) noexcept {
    if (!loaded_ || blob.empty()) return false;
    try {
#if defined(SMARTCAM_HAVE_XNNPACK)
        if (xnn_) {
            if (blob.type() != CV_32F || !blob.isContinuous()) return false;
            const std::vector<XnnTensor>* results = nullptr;
            if (!xnn_->Run(blob.ptr<float>(), blob.total(), results)) return false;
            outputs.resize(results->size());
            for (std::size_t i = 0; i < results->size(); ++i) {
                const XnnTensor& t = (*results)[i];
                dims_.assign(t.dims.begin(), t.dims.end());
                if (dims_.empty()) dims_.push_back(1);
                if (dims_.size() == 1) dims_.push_back(1);
                // A header over the graph's own output, as OpenCV's DNN
                // module hands out its own.
                outputs[i] = cv::Mat(static_cast<int>(dims_.size()), dims_.data(), CV_32F,
                                     const_cast<float*>(t.data.data()));
            }
            return true;
        }
#endif
        net_.setInput(blob);
        net_.forward(outputs, outputNames_);
        return outputs.size() == outputNames_.size();
    } catch (...) {
        return false;
    }
}

void FillBlob(const cv::Mat& bgr, float scale, float offset, cv::Mat& blob) {
    CV_Assert(bgr.type() == CV_8UC3);
    const int sizes[] = {1, 3, bgr.rows, bgr.cols};
    if (blob.dims != 4 || blob.size[1] != 3 || blob.size[2] != bgr.rows || blob.size[3] != bgr.cols ||
        blob.type() != CV_32F) {
        blob.create(4, sizes, CV_32F);
    }
    const auto plane = static_cast<std::size_t>(bgr.rows) * static_cast<std::size_t>(bgr.cols);
    float* r = blob.ptr<float>();
    float* g = r + plane;
    float* b = g + plane;
    const auto cols = static_cast<std::size_t>(bgr.cols);
    for (int y = 0; y < bgr.rows; ++y) {
        const std::uint8_t* px = bgr.ptr<std::uint8_t>(y);
        const std::size_t row = static_cast<std::size_t>(y) * cols;
        for (std::size_t x = 0; x < cols; ++x) {
            b[row + x] = static_cast<float>(px[3 * x]) * scale + offset;
            g[row + x] = static_cast<float>(px[3 * x + 1]) * scale + offset;
            r[row + x] = static_cast<float>(px[3 * x + 2]) * scale + offset;
        }
    }
}

}  // namespace effectlib
