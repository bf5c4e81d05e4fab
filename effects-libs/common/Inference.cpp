#include "Inference.h"

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

namespace effectlib {

namespace {

constexpr std::streamoff MAX_MODEL_BYTES = 64 * 1024 * 1024;

void ApplyThreadsOnce() {
    static std::once_flag once;
    std::call_once(once, [] { cv::setNumThreads(InferenceThreads()); });
}

bool ReadFile(const std::string& path, std::vector<char>& bytes) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return false;
    const std::streamoff size = in.tellg();
    if (size <= 0 || size > MAX_MODEL_BYTES) return false;
    bytes.resize(static_cast<std::size_t>(size));
    in.seekg(0);
    return static_cast<bool>(in.read(bytes.data(), size));
}

}  // namespace

int InferenceThreads() noexcept {
    const char* value = std::getenv("SMARTCAM_EFFECT_THREADS");
    if (value == nullptr) return 1;
    char* end = nullptr;
    const long n = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || n < 1 || n > 16) return 1;
    return static_cast<int>(n);
}

std::string ModelPath(const std::string& pluginsDir, const std::string& fileName) {
    return pluginsDir + "models/" + fileName;
}

bool Model::Load(const std::string& path) noexcept {
    loaded_ = false;
    try {
        ApplyThreadsOnce();
        std::vector<char> bytes;
        if (!ReadFile(path, bytes)) return false;
        cv::dnn::Net net = cv::dnn::readNetFromONNX(bytes.data(), bytes.size());
        if (net.empty()) return false;
        net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
        net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
        net_ = std::move(net);
        outputNames_ = net_.getUnconnectedOutLayersNames();
        loaded_ = !outputNames_.empty();
        return loaded_;
    } catch (...) {
        return false;
    }
}

bool Model::Load(const std::string& path, const std::vector<std::string>& outputNames) noexcept {
    if (!Load(path)) return false;
    try {
        for (const auto& name : outputNames) {
            bool found = false;
            for (const auto& known : outputNames_) found = found || known == name;
            if (!found) {
                loaded_ = false;
                return false;
            }
        }
        if (!outputNames.empty()) outputNames_ = outputNames;
        return true;
    } catch (...) {
        loaded_ = false;
        return false;
    }
}

bool Model::Run(const cv::Mat& blob, std::vector<cv::Mat>& outputs) noexcept {
    if (!loaded_ || blob.empty()) return false;
    try {
        net_.setInput(blob);
        net_.forward(outputs, outputNames_);
        return outputs.size() == outputNames_.size();
    } catch (...) {
        return false;
    }
}

cv::Mat MakeBlob(const cv::Mat& bgr, cv::Size size, double scale, double offset) {
    cv::Mat resized;
    if (bgr.size() == size) {
        resized = bgr;
    } else {
        cv::resize(bgr, resized, size, 0, 0, cv::INTER_LINEAR);
    }
    // swapRB: the models were trained on RGB.
    return cv::dnn::blobFromImage(resized, scale, size, cv::Scalar(-offset / scale, -offset / scale, -offset / scale),
                                  true, false, CV_32F);
}

}  // namespace effectlib
