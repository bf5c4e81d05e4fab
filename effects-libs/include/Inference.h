// The inference layer the effect libraries share: one model file run through
// OpenCV's DNN module on the CPU. Every call is noexcept; a model that is
// missing, unreadable or rejected by the runtime leaves the Model unloaded.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <string>
#include <vector>

namespace effectlib {

// Threads inference may use, for all three libraries at once: the
// SMARTCAM_EFFECT_THREADS environment variable (1 to 16), else 1. Applied to
// the runtime when the first model loads.
int InferenceThreads() noexcept;

// "<pluginsDir>models/<fileName>": where the installation keeps model files.
std::string ModelPath(const std::string& pluginsDir, const std::string& fileName);

class Model {
public:
    // Loads and prepares the model; false when the file is missing, larger
    // than 64 MiB, unreadable or not accepted by the runtime.
    bool Load(const std::string& path) noexcept;
    // The same, with the outputs Run returns named, in that order: the
    // runtime's own list of unconnected outputs is not in the graph's order,
    // so a model with several outputs names them. false when one is missing.
    bool Load(const std::string& path, const std::vector<std::string>& outputNames) noexcept;
    bool Loaded() const noexcept { return loaded_; }

    // Runs one input blob (N x C x H x W float) and returns the outputs (in
    // the order Load was given, else the runtime's); false on any failure. The output matrices
    // may share memory with the runtime: read them before the next Run.
    bool Run(const cv::Mat& blob, std::vector<cv::Mat>& outputs) noexcept;

private:
    cv::dnn::Net net_;
    std::vector<std::string> outputNames_;
    bool loaded_ = false;
};

// A 1 x 3 x size.height x size.width RGB float blob from a BGR picture:
// resized (bilinear) to size, each value v becomes v * scale + offset.
cv::Mat MakeBlob(const cv::Mat& bgr, cv::Size size, double scale, double offset);

}  // namespace effectlib
