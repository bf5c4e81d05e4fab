// The inference layer the effect libraries share: one model file run on the
// CPU by XNNPACK where the build has it and the graph is one it takes, else
// by OpenCV's DNN module (SMARTCAM_INFERENCE=opencv picks the latter for
// every model). Both give the same outputs to within float rounding. Every
// call is noexcept; a model that is missing, unreadable or rejected by the
// runtime leaves the Model unloaded.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace effectlib {

class XnnGraph;

// Threads the effects may use, for all three libraries at once: the
// SMARTCAM_EFFECT_THREADS environment variable (1 to 16), else 1. Where
// XNNPACK runs the models, the size of each library's one pool for its
// models and its own loops (ParallelFor), OpenCV's functions then on the
// calling thread; otherwise applied to OpenCV when the first model loads
// (its DNN module, its functions and the loops use them).
int InferenceThreads() noexcept;

// Runs body(begin, end) over bands of [0, count) on the effect threads (the
// library's XNNPACK pool, else OpenCV's), on the calling thread alone with
// one thread. body must not throw.
void ParallelFor(int count, const std::function<void(int begin, int end)>& body);

// One frame's work in a library, held by its frame entry point: between the
// frame's parallel steps (models, loops) the pool's workers wait by spinning,
// so each step starts at once; when the frame is done they are sent to
// sleep, so they leave the cores to whatever runs next (the other libraries,
// the plug-in's encode). Steps outside one leave the workers spinning for
// tens of milliseconds before they sleep by themselves.
class FrameWork {
public:
    FrameWork() noexcept = default;
    ~FrameWork();
    FrameWork(const FrameWork&) = delete;
    FrameWork& operator=(const FrameWork&) = delete;
};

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
    // The same on XNNPACK alone, a fully convolutional model run at another
    // input size (N x C x inputHeight x inputWidth) than its own; false
    // where XNNPACK does not run it.
    bool LoadResized(const std::string& path, const std::vector<std::string>& outputNames, int inputHeight,
                     int inputWidth) noexcept;
    bool Loaded() const noexcept { return loaded_; }
    // "xnnpack" or "opencv": what runs the loaded model.
    const char* Backend() const noexcept;

    Model();
    ~Model();
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Runs one input blob (N x C x H x W float) and returns the outputs (in
    // the order Load was given, else the runtime's); false on any failure.
    // The output matrices share memory with the runtime: read them before
    // the next Run.
    bool Run(const cv::Mat& blob, std::vector<cv::Mat>& outputs) noexcept;

private:
    bool LoadOpenCv(const std::vector<char>& bytes);
    // XNNPACK alone, at the graph's own input size for 0, 0; false where it
    // does not run the graph (always, in a build without it).
    bool LoadXnn(const std::vector<char>& bytes, const std::vector<std::string>& outputNames, int inputHeight,
                 int inputWidth);

    std::unique_ptr<XnnGraph> xnn_;  // set when XNNPACK runs the model
    cv::dnn::Net net_;
    std::vector<std::string> outputNames_;
    std::vector<int> dims_;  // an XNNPACK output's shape, for its header
    bool loaded_ = false;
};

// The model input blob (1 x 3 x H x W, RGB planes) of an 8-bit BGR picture
// in a kept buffer, made again only when its size changes; each value v
// becomes v * scale + offset.
void FillBlob(const cv::Mat& bgr, float scale, float offset, cv::Mat& blob);

}  // namespace effectlib
