// An ONNX graph of the effect models run by XNNPACK: the convolution part
// (convolutions, depthwise and transposed, activations, pads, pools, adds,
// products, resizes) as one XNNPACK runtime in NHWC, and the few layout
// operators at its end (transpose, reshape, concatenation) done here on the
// small tensors it hands out. Inputs and outputs are NCHW, as the ONNX
// graph has them. In a build without XNNPACK every graph is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace effectlib {

struct XnnTensor {
    std::vector<std::int64_t> dims;  // ONNX shape
    std::vector<float> data;
};

class XnnGraph {
public:
    XnnGraph();
    ~XnnGraph();
    XnnGraph(const XnnGraph&) = delete;
    XnnGraph& operator=(const XnnGraph&) = delete;

    // False when the model has an operator or a form this graph does not
    // run; nothing is kept then. outputNames empty: the graph's outputs.
    // threads above 1 runs the models of this library on one shared pool of
    // that many threads (the first Build sets its size). inputHeight and
    // inputWidth above 0 run a fully convolutional graph at that input size
    // instead of its own (0, 0: its own).
    bool Build(const std::uint8_t* model, std::size_t size, const std::vector<std::string>& outputNames,
               int threads, int inputHeight = 0, int inputWidth = 0) noexcept;
    bool Built() const noexcept;
    // Threads a run uses: the library's pool, or 1 (the caller's thread).
    int Threads() const noexcept;

    // The input's ONNX shape (N, C, H, W).
    const std::vector<std::int64_t>& InputDims() const noexcept;

    // One run on an NCHW input of InputDims(); the outputs in Build's order.
    // They stay valid until the next Run.
    bool Run(const float* input, std::size_t count, const std::vector<XnnTensor>*& outputs) noexcept;

    struct Impl;  // the runtime and its buffers

private:
    std::unique_ptr<Impl> impl_;
};

// Runs body over bands of [0, count) on the pool the models use; false, with
// nothing run, when there is none (one thread, or no XNNPACK). It and Run
// leave the pool's workers spinning for the next step; RestPool sends them
// to sleep (a no-op without a pool).
bool PoolParallelFor(int count, int threads, const std::function<void(int begin, int end)>& body) noexcept;
void RestPool() noexcept;

}  // namespace effectlib
