/*
 * Turns an ONNX model into an XNNPACK runtime and runs it on NCHW floats. Build reads the model,
 * sets the layout operators aside as host steps and defines each other node in a subgraph through
 * DefineNode; one node it cannot express refuses the whole model. Run converts the input to NHWC,
 * invokes the runtime, brings the values handed out back to NCHW and replays the host steps on the
 * same table of values. Data thus goes from runtime to host and not back. Run needs a successful
 * Build, and all graphs share one thread pool. Without XNNPACK the same interface refuses
 * everything.
 */
#include "XnnGraph.h"

#if defined(SMARTCAM_HAVE_XNNPACK)

#include "OnnxReader.h"
#include "ThreadPool.h"

#include <xnnpack.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <set>

namespace effectlib {

namespace {

// Passed as the output limits of an operator, where -INF to INF means no clamping.
constexpr float INF = std::numeric_limits<float>::infinity();
// Operators done here, on the tensors the runtime hands out.
const std::set<std::string> HOST_OPS = {"Transpose", "Reshape", "Concat", "Identity", "Flatten"};

// XNNPACK may read this far past the end of a buffer it is given.
constexpr std::size_t EXTRA_FLOATS = (XNN_EXTRA_BYTES + sizeof(float) - 1) / sizeof(float);

// One pool for every model of the library, made with the first model that
// asks for more than one thread; null (the caller's thread) otherwise.
class SharedPool {
public:
    // The static is built by the first call alone, so that call's count holds for the life of the
    // library: after Get(4), a Get(2) returns the pool of four, and after Get(1) the answer stays
    // null.
    static pthreadpool_t Get(int threads) {
        static SharedPool shared(threads);
        return shared.pool_;
    }
    // The pool if one was made, without making it.
    static pthreadpool_t Made() { return made_.load(std::memory_order_acquire); }
    // Runs when the library's statics are torn down, and joins the workers.
    ~SharedPool() {
        if (pool_ != nullptr) pthreadpool_destroy(pool_);
    }
    SharedPool(const SharedPool&) = delete;
    SharedPool& operator=(const SharedPool&) = delete;

private:
    // For one thread no pool is made; null then means the calling thread to XNNPACK and to our own
    // pool functions alike.
    explicit SharedPool(int threads)
        : pool_(threads > 1 ? pthreadpool_create(static_cast<std::size_t>(threads)) : nullptr) {
        // Release here pairs with acquire in Made: a thread that sees the pointer also sees the
        // finished pool behind it.
        made_.store(pool_, std::memory_order_release);
    }
    pthreadpool_t pool_;
    // Kept apart from the static in Get, so that asking whether a pool exists does not make one.
    static inline std::atomic<pthreadpool_t> made_{nullptr};
};

// The first result is kept for good: after a failure each later call returns false without trying
// again. call_once lets several threads build graphs at the same time.
bool InitialiseOnce() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = xnn_initialize(nullptr) == xnn_status_success; });
    return ok;
}

// Number of elements of a shape; an empty shape is a scalar and gives 1. Dims must not be
// negative, since the cast would turn them into huge counts.
std::size_t Count(const std::vector<std::int64_t>& dims) {
    std::size_t n = 1;
    for (std::int64_t d : dims) n *= static_cast<std::size_t>(d);
    return n;
}

// ONNX (NCHW) dims to the runtime's (NHWC); other ranks stay.
std::vector<std::size_t> RuntimeDims(const std::vector<std::int64_t>& dims) {
    std::vector<std::size_t> out(dims.begin(), dims.end());
    // For example {1, 3, 192, 128} becomes {1, 192, 128, 3}. Only the order of the axes changes
    // here; the data is moved by NchwToNhwc.
    if (dims.size() == 4) out = {static_cast<std::size_t>(dims[0]), static_cast<std::size_t>(dims[2]),
                                 static_cast<std::size_t>(dims[3]), static_cast<std::size_t>(dims[1])};
    return out;
}

// Interleaves the channel planes. With c = 2, h = 1, w = 2 the input a0 a1 b0 b1 comes out as a0
// b0 a1 b1. The buffers must not overlap, as elements are written in another order than they are
// read.
void NchwToNhwc(const float* in, float* out, std::int64_t n, std::int64_t c, std::int64_t h, std::int64_t w) {
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t k = 0; k < c; ++k)
            for (std::int64_t y = 0; y < h; ++y)
                for (std::int64_t x = 0; x < w; ++x) out[((b * h + y) * w + x) * c + k] = in[((b * c + k) * h + y) * w + x];
}

// The exact inverse of NchwToNhwc, with the sizes still given in n, c, h, w order.
void NhwcToNchw(const float* in, float* out, std::int64_t n, std::int64_t c, std::int64_t h, std::int64_t w) {
    for (std::int64_t b = 0; b < n; ++b)
        for (std::int64_t k = 0; k < c; ++k)
            for (std::int64_t y = 0; y < h; ++y)
                for (std::int64_t x = 0; x < w; ++x) out[((b * c + k) * h + y) * w + x] = in[((b * h + y) * w + x) * c + k];
}

}  // namespace

// All that one built graph owns. XNNPACK holds raw pointers into statics, inputNhwc and the nhwc
// buffers, so none of these may be resized or freed while the runtime lives. The table of values
// is keyed by ONNX name, whichever side makes the tensor.
struct XnnGraph::Impl {
    // A tensor of the ONNX graph: in the runtime (id) or here (host).
    struct Value {
        // In ONNX order, and filled for runtime values only; the shape of a host value is in
        // tensor.dims.
        std::vector<std::int64_t> dims;
        // Stays invalid until DefineValue succeeds, which is how Runtime tells that a value is not
        // defined.
        std::uint32_t id = XNN_INVALID_VALUE_ID;
        bool host = false;
        XnnTensor tensor;  // host values, and runtime values handed out
        std::vector<float> nhwc;  // the runtime's buffer of a value handed out
    };
    // Holds a copy of the node, because the parsed graph is gone once Build returns.
    struct HostStep {
        onnx::Node node;
    };

    xnn_subgraph_t subgraph = nullptr;
    xnn_runtime_t runtime = nullptr;
    pthreadpool_t pool = nullptr;  // shared, not owned
    std::map<std::string, Value> values;
    std::vector<std::unique_ptr<std::vector<float>>> statics;  // weights, kept while the runtime lives
    std::string inputName;
    // NCHW, after any change of height and width asked of Build.
    std::vector<std::int64_t> inputDims;
    bool resized = false;  // run at another input size than the graph's own
    std::vector<float> inputNhwc;
    std::vector<std::string> handedOut;  // runtime values copied out after each run
    std::vector<HostStep> hostSteps;
    std::map<std::string, onnx::Tensor> hostConstants;  // the shapes the host operators read
    std::vector<std::string> outputNames;
    std::vector<XnnTensor> outputs;
    // Slot 0 is the input, slot i + 1 the value handedOut[i]; the ids given to XNNPACK follow the
    // same numbering.
    std::vector<xnn_external_value> externals;
    bool built = false;

    // The runtime goes first, then the subgraph. The buffers both point into are members, so they
    // are destroyed only after this body has run.
    ~Impl() {
        if (runtime != nullptr) xnn_delete_runtime(runtime);
        if (subgraph != nullptr) xnn_delete_subgraph(subgraph);
    }

    // Takes over a weight array, adds the spare floats XNNPACK may read past its end, and returns
    // an address that stays good for the life of the graph.
    const float* Keep(std::vector<float> data) {
        data.resize(data.size() + EXTRA_FLOATS, 0.f);
        statics.push_back(std::make_unique<std::vector<float>>(std::move(data)));
        return statics.back()->data();
    }

    // Defines a constant tensor inside the subgraph. The dims must already be in the runtime's
    // order; unlike DefineValue, nothing is converted here.
    bool DefineStatic(const std::vector<std::size_t>& dims, std::vector<float> data, std::uint32_t& id) {
        const float* p = Keep(std::move(data));
        return xnn_define_tensor_value(subgraph, xnn_datatype_fp32, dims.size(), dims.data(), p, XNN_INVALID_VALUE_ID,
                                       0, &id) == xnn_status_success;
    }

    // Defines a computed or external tensor from ONNX dims. Null data marks it as not constant. A
    // new entry in the std::map moves no other, so pointers callers hold to other values stay
    // good.
    bool DefineValue(const std::string& name, const std::vector<std::int64_t>& dims, std::uint32_t externalId,
                     std::uint32_t flags) {
        Value& v = values[name];
        v.dims = dims;
        const std::vector<std::size_t> rd = RuntimeDims(dims);
        return xnn_define_tensor_value(subgraph, xnn_datatype_fp32, rd.size(), rd.data(), nullptr, externalId, flags,
                                       &v.id) == xnn_status_success;
    }

    // Null for an unknown name, for a host value and for one without a valid id, so a caller that
    // gets a pointer can use its id at once.
    const Value* Runtime(const std::string& name) const {
        const auto it = values.find(name);
        if (it == values.end() || it->second.host || it->second.id == XNN_INVALID_VALUE_ID) return nullptr;
        return &it->second;
    }
};

namespace {

using Impl = XnnGraph::Impl;

// A constant operand (initializer) as a runtime tensor, laid out like a
// value of rank `like` so broadcasting works in NHWC.
bool ConstantOperand(Impl& g, const onnx::Tensor& t, std::size_t like, std::uint32_t& id) {
    // Aligns a constant for broadcasting against a value of rank 4: a scale of {32, 1, 1} becomes
    // {1, 32, 1, 1}, then {1, 1, 1, 32} in NHWC, and so still applies per channel. A tensor whose
    // float count does not match its shape is refused.
    std::vector<std::int64_t> dims = t.dims;
    if (t.f.size() != Count(dims)) return false;
    if (like == 4 && dims.size() <= 4) {
        while (dims.size() < 4) dims.insert(dims.begin(), 1);
        std::vector<float> data(t.f.size());
        NchwToNhwc(t.f.data(), data.data(), dims[0], dims[1], dims[2], dims[3]);
        return g.DefineStatic(RuntimeDims(dims), std::move(data), id);
    }
    // Other ranks have no channel axis to move, so shape and data go in as they are.
    return g.DefineStatic(std::vector<std::size_t>(dims.begin(), dims.end()), t.f, id);
}

// The joined shape by the ONNX rule: the shorter one is filled with 1 on the left, then the larger
// of each pair wins. {1, 32, 8, 8} with {32, 1, 1} gives {1, 32, 8, 8}. It expects each pair to be
// equal or to contain a 1.
std::vector<std::int64_t> Broadcast(std::vector<std::int64_t> a, std::vector<std::int64_t> b) {
    while (a.size() < b.size()) a.insert(a.begin(), 1);
    while (b.size() < a.size()) b.insert(b.begin(), 1);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = std::max(a[i], b[i]);
    return a;
}

// Output length along one axis for pooling and convolution, rounded down. For in 192, k 3, s 2, d
// 1 and pads 0 and 1: (193 - 2 - 1) / 2 + 1 = 96. The stride must not be 0.
std::int64_t PoolOut(std::int64_t in, std::int64_t k, std::int64_t s, std::int64_t d, std::int64_t pb, std::int64_t pe) {
    return (in + pb + pe - d * (k - 1) - 1) / s + 1;
}

// Four pads (top, left, bottom, right) from an ONNX "pads" attribute.
bool Pads2d(const onnx::Node& n, std::int64_t p[4]) {
    std::vector<std::int64_t> pads = n.Ints("pads");
    if (pads.empty()) pads = {0, 0, 0, 0};
    const onnx::Attribute* autoPad = n.Find("auto_pad");
    // Only explicit pads are taken. SAME_UPPER and its kin would need pads computed from the input
    // size, so such a node is refused.
    if (autoPad != nullptr && autoPad->s != "NOTSET") return false;
    if (pads.size() != 4) return false;
    for (int i = 0; i < 4; ++i) p[i] = pads[i];
    return true;
}

// Reads an attribute of two numbers, height first. Left out, both take the fallback; any other
// length, such as a 1D or 3D operator has, is refused.
bool Pair(const onnx::Node& n, const char* name, std::int64_t fallback, std::int64_t out[2]) {
    const std::vector<std::int64_t> v = n.Ints(name);
    if (v.empty()) {
        out[0] = out[1] = fallback;
        return true;
    }
    if (v.size() != 2) return false;
    out[0] = v[0];
    out[1] = v[1];
    return true;
}

// Defines one node and its output value in the subgraph. The inputs must have been defined before,
// so nodes have to come in graph order. False may leave the subgraph half extended, which does no
// harm because Build then drops all of it.
bool DefineNode(Impl& g, const onnx::Graph& graph, const onnx::Node& n, std::uint32_t outExternal,
                std::uint32_t outFlags) {
    // The constant behind input i, or null if the input is left out or is not a constant. Callers
    // decide which of these they accept.
    const auto init = [&](std::size_t i) -> const onnx::Tensor* {
        if (i >= n.inputs.size()) return nullptr;
        const auto it = graph.initializers.find(n.inputs[i]);
        return it == graph.initializers.end() ? nullptr : &it->second;
    };
    if (n.inputs.empty() || n.outputs.size() != 1) return false;
    const Impl::Value* x = g.Runtime(n.inputs[0]);
    const std::string& outName = n.outputs[0];
    // Must run before outId is used: it is what gives the output its id. The && chains below keep
    // that order.
    const auto define = [&](const std::vector<std::int64_t>& dims) {
        return g.DefineValue(outName, dims, outExternal, outFlags);
    };
    const auto outId = [&]() { return g.values[outName].id; };
    const std::string& op = n.op;

    // Either operand may be a constant but not both; the output shape is worked out on ONNX dims
    // and turned to NHWC in DefineValue.
    if (op == "Add" || op == "Mul") {
        if (n.inputs.size() != 2) return false;
        const Impl::Value* y = g.Runtime(n.inputs[1]);
        std::uint32_t a = XNN_INVALID_VALUE_ID, b = XNN_INVALID_VALUE_ID;
        std::vector<std::int64_t> da, db;
        if (x != nullptr) { a = x->id; da = x->dims; }
        if (y != nullptr) { b = y->id; db = y->dims; }
        if (x == nullptr && y == nullptr) return false;
        // A constant's shape is still empty here, so this is the rank of the runtime operand, or
        // the larger of two; ConstantOperand lays the constant out to match it.
        const std::size_t rank = std::max(da.size(), db.size());
        if (x == nullptr) { const onnx::Tensor* t = init(0); if (!t || !ConstantOperand(g, *t, rank, a)) return false; da = t->dims; }
        if (y == nullptr) { const onnx::Tensor* t = init(1); if (!t || !ConstantOperand(g, *t, rank, b)) return false; db = t->dims; }
        if (!define(Broadcast(da, db))) return false;
        return (op == "Add" ? xnn_define_add2(g.subgraph, -INF, INF, a, b, outId(), 0)
                            : xnn_define_multiply2(g.subgraph, -INF, INF, a, b, outId(), 0)) == xnn_status_success;
    }
    // From here on the first input has to come from the runtime; only Add and Mul take a constant
    // there.
    if (x == nullptr) return false;
    const std::vector<std::int64_t>& in = x->dims;

    if (op == "Relu") {
        // Relu is a clamp with no upper limit.
        return define(in) && xnn_define_clamp(g.subgraph, 0.f, INF, x->id, outId(), 0) == xnn_status_success;
    }
    if (op == "Sigmoid") return define(in) && xnn_define_sigmoid(g.subgraph, x->id, outId(), 0) == xnn_status_success;
    if (op == "HardSwish") return define(in) && xnn_define_hardswish(g.subgraph, x->id, outId(), 0) == xnn_status_success;
    // The operators below work on images, so any rank but 4 is refused.
    if (in.size() != 4) return false;
    const std::int64_t N = in[0], C = in[1], H = in[2], W = in[3];

    if (op == "PRelu") {
        const onnx::Tensor* slope = init(1);
        // One slope per channel is needed; a single shared slope passes only where there is one
        // channel.
        if (slope == nullptr || slope->f.size() != static_cast<std::size_t>(C)) return false;
        std::uint32_t s = XNN_INVALID_VALUE_ID;
        if (!g.DefineStatic({static_cast<std::size_t>(C)}, slope->f, s)) return false;
        return define(in) && xnn_define_prelu(g.subgraph, x->id, s, outId(), 0) == xnn_status_success;
    }
    if (op == "GlobalAveragePool") {
        // Written in ONNX order like all shapes here; DefineValue makes it {N, 1, 1, C}.
        return define({N, C, 1, 1}) &&
               xnn_define_global_average_pooling_2d(g.subgraph, -INF, INF, x->id, outId(), 0) == xnn_status_success;
    }
    if (op == "MaxPool") {
        std::int64_t k[2], s[2], d[2], p[4];
        if (!Pair(n, "kernel_shape", 1, k) || !Pair(n, "strides", 1, s) || !Pair(n, "dilations", 1, d) || !Pads2d(n, p))
            return false;
        // PoolOut rounds down, so a pool that asks for rounding up would get another size and is
        // refused.
        if (n.Int("ceil_mode", 0) != 0) return false;
        const std::int64_t oh = PoolOut(H, k[0], s[0], d[0], p[0], p[2]), ow = PoolOut(W, k[1], s[1], d[1], p[1], p[3]);
        if (!define({N, C, oh, ow})) return false;
        if (k[0] == 1 && k[1] == 1 && s[0] == 1 && s[1] == 1) return false;
        // ONNX pads run top, left, bottom, right, while XNNPACK wants top, right, bottom, left:
        // hence p[0], p[3], p[2], p[1], here and for the convolutions.
        return xnn_define_max_pooling_2d(g.subgraph, p[0], p[3], p[2], p[1], k[0], k[1], s[0], s[1], d[0], d[1], -INF, INF,
                                         x->id, outId(), 0) == xnn_status_success;
    }
    if (op == "Pad") {
        const onnx::Attribute* mode = n.Find("mode");
        if (mode != nullptr && mode->s != "constant") return false;
        const onnx::Tensor* pads = init(1);
        // The pads must be a constant with a begin and an end for each of four axes; the fixed
        // shapes of the subgraph depend on them.
        if (pads == nullptr || pads->i.size() != 8) return false;
        float value = 0;
        if (n.inputs.size() > 2 && !n.inputs[2].empty()) {
            const onnx::Tensor* v = init(2);
            if (v == nullptr || v->f.size() != 1) return false;
            value = v->f[0];
        }
        const std::vector<std::int64_t>& q = pads->i;  // n, c, h, w begins, then ends
        // Negative pads would crop; they are refused before the casts to an unsigned type below.
        for (std::int64_t v : q) if (v < 0) return false;
        // Reorders n, c, h, w to n, h, w, c. Pads of {0, 0, 0, 0, 0, 16, 0, 0} append 16 channels:
        // q[5] lands in post[3].
        const std::size_t pre[4] = {static_cast<std::size_t>(q[0]), static_cast<std::size_t>(q[2]),
                                    static_cast<std::size_t>(q[3]), static_cast<std::size_t>(q[1])};
        const std::size_t post[4] = {static_cast<std::size_t>(q[4]), static_cast<std::size_t>(q[6]),
                                     static_cast<std::size_t>(q[7]), static_cast<std::size_t>(q[5])};
        return define({N + q[0] + q[4], C + q[1] + q[5], H + q[2] + q[6], W + q[3] + q[7]}) &&
               xnn_define_static_constant_pad(g.subgraph, pre, post, value, x->id, outId(), 0) == xnn_status_success;
    }
    if (op == "Resize") {
        const onnx::Attribute* mode = n.Find("mode");
        if (mode == nullptr || mode->s != "linear") return false;
        const onnx::Attribute* ct = n.Find("coordinate_transformation_mode");
        const std::string transform = ct == nullptr ? "half_pixel" : ct->s;
        // No flag stands for half_pixel, which is also what ONNX means when the attribute is
        // missing. Any other mode is refused rather than sampled at shifted points.
        std::uint32_t flags = 0;
        if (transform == "align_corners") flags = XNN_FLAG_ALIGN_CORNERS;
        else if (transform == "asymmetric") flags = XNN_FLAG_TENSORFLOW_LEGACY_MODE;
        else if (transform != "half_pixel") return false;
        std::int64_t oh = 0, ow = 0;
        // Explicit sizes are tried first, then scales. Either way batch and channels must stay as
        // they are, since only height and width are resampled.
        if (const onnx::Tensor* sizes = init(3); sizes != nullptr && sizes->i.size() == 4) {
            if (sizes->i[0] != N || sizes->i[1] != C) return false;
            oh = sizes->i[2];
            ow = sizes->i[3];
        } else if (const onnx::Tensor* scales = init(2); scales != nullptr && scales->f.size() == 4) {
            if (scales->f[0] != 1.f || scales->f[1] != 1.f) return false;
            // Rounded down, as ONNX defines it: a height of 7 scaled by 1.5 gives 10.
            oh = static_cast<std::int64_t>(std::floor(H * scales->f[2]));
            ow = static_cast<std::int64_t>(std::floor(W * scales->f[3]));
        } else {
            return false;
        }
        if (oh <= 0 || ow <= 0) return false;
        return define({N, C, oh, ow}) &&
               xnn_define_static_resize_bilinear_2d(g.subgraph, oh, ow, x->id, outId(), flags) == xnn_status_success;
    }
    if (op == "Conv" || op == "ConvTranspose") {
        const onnx::Tensor* w = init(1);
        // Weights must be a constant of rank 4 with all its floats there; the loops below index
        // w->f from these dims without further checks.
        if (w == nullptr || w->dims.size() != 4 || w->f.size() != Count(w->dims)) return false;
        std::int64_t k[2], s[2], d[2], p[4];
        if (!Pair(n, "strides", 1, s) || !Pair(n, "dilations", 1, d) || !Pads2d(n, p)) return false;
        // The kernel size is taken from the weights, so the kernel_shape attribute is not needed.
        k[0] = w->dims[2];
        k[1] = w->dims[3];
        const std::int64_t group = n.Int("group", 1);
        if (group < 1 || C % group != 0) return false;
        const std::int64_t kh = k[0], kw = k[1];
        if (op == "Conv") {
            const std::int64_t O = w->dims[0], I = w->dims[1];
            if (I * group != C || O % group != 0) return false;
            // XNNPACK gets a bias in any case: zeros stand in where the node has none.
            std::vector<float> bias(static_cast<std::size_t>(O), 0.f);
            if (const onnx::Tensor* b = init(2)) {
                if (b->f.size() != bias.size()) return false;
                bias = b->f;
            }
            const std::int64_t oh = PoolOut(H, kh, s[0], d[0], p[0], p[2]), ow = PoolOut(W, kw, s[1], d[1], p[1], p[3]);
            if (!define({N, O, oh, ow})) return false;
            std::uint32_t wid = XNN_INVALID_VALUE_ID, bid = XNN_INVALID_VALUE_ID;
            if (!g.DefineStatic({static_cast<std::size_t>(O)}, bias, bid)) return false;
            // One input channel per group. Each input channel then yields O / C outputs, the
            // multiplier passed below; 32 channels in and 64 out give 2.
            if (group == C && I == 1) {
                // Depthwise: filter [1, kh, kw, O].
                std::vector<float> f(w->f.size());
                // The output channel goes from slowest axis to fastest, so the weights of all
                // channels at one kernel position lie side by side.
                for (std::int64_t o = 0; o < O; ++o)
                    for (std::int64_t y = 0; y < kh; ++y)
                        for (std::int64_t xx = 0; xx < kw; ++xx) f[(y * kw + xx) * O + o] = w->f[(o * kh + y) * kw + xx];
                if (!g.DefineStatic({1, static_cast<std::size_t>(kh), static_cast<std::size_t>(kw), static_cast<std::size_t>(O)},
                                    std::move(f), wid))
                    return false;
                return xnn_define_depthwise_convolution_2d(g.subgraph, p[0], p[3], p[2], p[1], kh, kw, s[0], s[1], d[0], d[1],
                                                           O / C, C, -INF, INF, x->id, wid, bid, outId(), 0) == xnn_status_success;
            }
            // OIHW -> OHWI.
            std::vector<float> f(w->f.size());
            // Moves the input channel to the end. With I = 32 and a 3 x 3 kernel, the weight at o
            // 1, i 2, y 0, x 1 goes from index (34 * 3 + 0) * 3 + 1 = 307 to (3 * 3 + 1) * 32 + 2
            // = 322.
            for (std::int64_t o = 0; o < O; ++o)
                for (std::int64_t i = 0; i < I; ++i)
                    for (std::int64_t y = 0; y < kh; ++y)
                        for (std::int64_t xx = 0; xx < kw; ++xx)
                            f[((o * kh + y) * kw + xx) * I + i] = w->f[((o * I + i) * kh + y) * kw + xx];
            if (!g.DefineStatic({static_cast<std::size_t>(O), static_cast<std::size_t>(kh), static_cast<std::size_t>(kw),
                                 static_cast<std::size_t>(I)},
                                std::move(f), wid))
                return false;
            return xnn_define_convolution_2d(g.subgraph, p[0], p[3], p[2], p[1], kh, kw, s[0], s[1], d[0], d[1], group, I,
                                             O / group, -INF, INF, x->id, wid, bid, outId(), 0) == xnn_status_success;
        }
        // ConvTranspose: weights [C, O / group, kh, kw].
        if (w->dims[0] != C) return false;
        // The output size is worked out from the pads below; a node that fixes it and leaves the
        // pads to be derived is refused.
        if (n.Find("output_shape") != nullptr) return false;
        std::int64_t adj[2];
        if (!Pair(n, "output_padding", 0, adj)) return false;
        // Channels per group going in and coming out, and the total coming out; a weight's second
        // axis already counts per group.
        const std::int64_t gi = C / group, go = w->dims[1], O = go * group;
        std::vector<float> bias(static_cast<std::size_t>(O), 0.f);
        if (const onnx::Tensor* b = init(2)) {
            if (b->f.size() != bias.size()) return false;
            bias = b->f;
        }
        // The convolution formula turned round. For H 8, stride 2, kernel 2 and no pads: 2 * 7 + 0
        // + 1 + 1 = 16, twice the height.
        const std::int64_t oh = s[0] * (H - 1) + adj[0] + d[0] * (kh - 1) + 1 - p[0] - p[2];
        const std::int64_t ow = s[1] * (W - 1) + adj[1] + d[1] * (kw - 1) + 1 - p[1] - p[3];
        if (!define({N, O, oh, ow})) return false;
        // [group][go][kh][kw][gi] from [group * gi + i][o][kh][kw].
        std::vector<float> f(w->f.size());
        // Group and output channel merge into the first axis, gr * go + o, which is the O of the
        // filter's shape; the inputs of the group become the fastest axis.
        for (std::int64_t gr = 0; gr < group; ++gr)
            for (std::int64_t o = 0; o < go; ++o)
                for (std::int64_t y = 0; y < kh; ++y)
                    for (std::int64_t xx = 0; xx < kw; ++xx)
                        for (std::int64_t i = 0; i < gi; ++i)
                            f[(((gr * go + o) * kh + y) * kw + xx) * gi + i] =
                                w->f[(((gr * gi + i) * go + o) * kh + y) * kw + xx];
        std::uint32_t wid = XNN_INVALID_VALUE_ID, bid = XNN_INVALID_VALUE_ID;
        if (!g.DefineStatic({static_cast<std::size_t>(O), static_cast<std::size_t>(kh), static_cast<std::size_t>(kw),
                             static_cast<std::size_t>(gi)},
                            std::move(f), wid) ||
            !g.DefineStatic({static_cast<std::size_t>(O)}, bias, bid))
            return false;
        return xnn_define_deconvolution_2d(g.subgraph, p[0], p[3], p[2], p[1], adj[0], adj[1], kh, kw, s[0], s[1], d[0],
                                           d[1], group, gi, go, -INF, INF, x->id, wid, bid, outId(), 0) == xnn_status_success;
    }
    // An operator not named above refuses the node, and with it the model.
    return false;
}

// The layout operators, on host tensors.
bool RunHost(const onnx::Node& n, bool resized, const std::map<std::string, onnx::Tensor>& constants,
             std::map<std::string, Impl::Value>& values) {
    // Finds what the runtime handed out as well as what earlier host steps made, since both keep
    // their data in tensor.
    const auto get = [&](const std::string& name) -> const XnnTensor* {
        const auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second.tensor;
    };
    if (n.outputs.size() != 1 || n.inputs.empty()) return false;
    // Entering the output may add to the map, but std::map leaves existing entries where they are,
    // so out and the input pointers stay good.
    XnnTensor& out = values[n.outputs[0]].tensor;
    values[n.outputs[0]].host = true;
    const XnnTensor* in = get(n.inputs[0]);
    if (in == nullptr) return false;
    if (n.op == "Identity") {
        out = *in;
        return true;
    }
    if (n.op == "Reshape" || n.op == "Flatten") {
        std::vector<std::int64_t> shape;
        if (n.op == "Flatten") {
            const std::int64_t axis = n.Int("axis", 1);
            if (axis < 0 || axis > static_cast<std::int64_t>(in->dims.size())) return false;
            std::int64_t a = 1, b = 1;
            // Folds the axes before `axis` into the first number and the rest into the second: {1,
            // 16, 8, 8} at axis 1 becomes {1, 1024}. Axis 0 leaves the first at 1.
            for (std::size_t i = 0; i < in->dims.size(); ++i) (static_cast<std::int64_t>(i) < axis ? a : b) *= in->dims[i];
            shape = {a, b};
        } else {
            const auto it = n.inputs.size() > 1 ? constants.find(n.inputs[1]) : constants.end();
            if (it == constants.end()) return false;
            shape = it->second.i;
            std::int64_t known = 1;
            int unknown = -1;
            // A 0 copies the input's dimension at that place, and -1 is worked out from what is
            // left. 2048 elements into {1, -1, 16} give known = 16 and so 128.
            for (std::size_t i = 0; i < shape.size(); ++i) {
                if (shape[i] == 0 && i < in->dims.size()) shape[i] = in->dims[i];
                if (shape[i] == -1) unknown = static_cast<int>(i);
                else known *= shape[i];
            }
            if (unknown >= 0) shape[static_cast<std::size_t>(unknown)] = known > 0 ? static_cast<std::int64_t>(in->data.size()) / known : 0;
            // Run at another input size, the grid flattened into the middle
            // of three axes (the detector's anchors) has another length.
            if (resized && unknown < 0 && shape.size() == 3 && shape[0] > 0 && shape[2] > 0 &&
                Count(shape) != in->data.size())
                shape[1] = static_cast<std::int64_t>(in->data.size()) / (shape[0] * shape[2]);
        }
        // Catches any shape that does not hold exactly the input's elements, also after a division
        // with a remainder: 2050 / 16 gives 128, but 128 * 16 is 2048.
        if (Count(shape) != in->data.size()) return false;
        out.dims = shape;
        out.data = in->data;
        return true;
    }
    if (n.op == "Transpose") {
        const std::vector<std::int64_t> perm = n.Ints("perm");
        const std::size_t r = in->dims.size();
        // The permutation must be given in full: a node without "perm" is refused here, as is a
        // scalar, for which r - 1 below would wrap.
        if (perm.size() != r || r == 0 || r > 6) return false;
        std::vector<std::int64_t> dims(r), inStride(r, 1), outStride(r, 1);
        for (std::size_t i = 0; i < r; ++i) {
            if (perm[i] < 0 || perm[i] >= static_cast<std::int64_t>(r)) return false;
            dims[i] = in->dims[static_cast<std::size_t>(perm[i])];
        }
        // Strides count the elements between neighbours on an axis: {1, 16, 8, 8} gives {1024, 64,
        // 8, 1}.
        for (std::size_t i = r - 1; i > 0; --i) inStride[i - 1] = inStride[i] * in->dims[i];
        for (std::size_t i = r - 1; i > 0; --i) outStride[i - 1] = outStride[i] * dims[i];
        out.dims = dims;
        out.data.resize(in->data.size());
        // Splits each output position into indices and adds them up with the input's strides. With
        // that shape and perm {0, 2, 3, 1}, position 17 is index (0, 0, 1, 1) and reads element 1
        // * 1 + 1 * 64 = 65.
        for (std::size_t o = 0; o < out.data.size(); ++o) {
            std::int64_t rest = static_cast<std::int64_t>(o), src = 0;
            for (std::size_t i = 0; i < r; ++i) {
                const std::int64_t idx = rest / outStride[i];
                rest %= outStride[i];
                src += idx * inStride[static_cast<std::size_t>(perm[i])];
            }
            out.data[o] = in->data[static_cast<std::size_t>(src)];
        }
        return true;
    }
    if (n.op == "Concat") {
        std::vector<const XnnTensor*> parts;
        for (const std::string& name : n.inputs) {
            const XnnTensor* t = get(name);
            if (t == nullptr || t->dims.size() != in->dims.size()) return false;
            parts.push_back(t);
        }
        std::int64_t axis = n.Int("axis", 0);
        const auto r = static_cast<std::int64_t>(in->dims.size());
        // ONNX counts a negative axis from the end, so -1 is the last.
        if (axis < 0) axis += r;
        if (axis < 0 || axis >= r) return false;
        std::vector<std::int64_t> dims = in->dims;
        dims[static_cast<std::size_t>(axis)] = 0;
        for (const XnnTensor* t : parts) dims[static_cast<std::size_t>(axis)] += t->dims[static_cast<std::size_t>(axis)];
        // How many times the parts take turns: the product of the axes before the joined one.
        std::int64_t outer = 1;
        for (std::int64_t i = 0; i < axis; ++i) outer *= dims[static_cast<std::size_t>(i)];
        out.dims = dims;
        out.data.clear();
        out.data.reserve(Count(dims));
        // Takes one stretch of each part in turn. {2, 3} and {2, 1} joined on axis 1 give
        // stretches of 3 and 1, twice over, and the shape {2, 4}. With outer 0 the loop does not
        // run, so nothing is divided by it.
        for (std::int64_t o = 0; o < outer; ++o) {
            for (const XnnTensor* t : parts) {
                const std::size_t chunk = t->data.size() / static_cast<std::size_t>(outer);
                out.data.insert(out.data.end(), t->data.begin() + static_cast<std::ptrdiff_t>(o * chunk),
                                t->data.begin() + static_cast<std::ptrdiff_t>((o + 1) * chunk));
            }
        }
        // Only rank was compared above; this refuses parts whose elements do not add up to the
        // joined shape.
        return out.data.size() == Count(dims);
    }
    return false;
}

}  // namespace

// Defaulted here, below the definition of Impl, so that the code that destroys impl_ sees the
// complete type.
XnnGraph::XnnGraph() = default;
XnnGraph::~XnnGraph() = default;

bool XnnGraph::Built() const noexcept { return impl_ != nullptr && impl_->built; }

// Gives the empty list until a Build succeeds. The reference points into the graph, so it ends
// with the next Build or the object.
const std::vector<std::int64_t>& XnnGraph::InputDims() const noexcept {
    static const std::vector<std::int64_t> none;
    return impl_ ? impl_->inputDims : none;
}

// Reports the size of the shared pool, which may differ from what this graph asked for, and 1
// where there is no pool.
int XnnGraph::Threads() const noexcept {
    return impl_ && impl_->pool != nullptr ? static_cast<int>(pthreadpool_get_threads_count(impl_->pool)) : 1;
}

// Replaces any earlier graph, which is dropped first, so a failed Build leaves none. An empty list
// of names asks for all graph outputs; a height and width of 0 keep the model's own size. Errors
// and exceptions both come back as false.
bool XnnGraph::Build(const std::uint8_t* model, std::size_t size, const std::vector<std::string>& outputNames,
                     int threads, int inputHeight, int inputWidth) noexcept {
    impl_.reset();
    try {
        if (!InitialiseOnce()) return false;
        onnx::Graph graph;
        if (!onnx::ReadModel(model, size, graph)) return false;
        auto g = std::make_unique<Impl>();
        // The one input that is not a weight.
        for (const onnx::ValueInfo& v : graph.inputs) {
            // Some models list their weights among the inputs too, so these are passed over. A
            // second real input refuses the model.
            if (graph.initializers.count(v.name) != 0) continue;
            if (!g->inputName.empty()) return false;
            g->inputName = v.name;
            g->inputDims = v.dims;
        }
        if (g->inputName.empty() || g->inputDims.size() != 4) return false;
        // Buffers and operators are sized once, so each dimension must be known; a dynamic one
        // that reads as 0 or less is refused.
        for (std::int64_t d : g->inputDims) if (d <= 0) return false;
        // Height and width come both or not at all.
        if (inputHeight < 0 || inputWidth < 0 || (inputHeight == 0) != (inputWidth == 0)) return false;
        // Only a real change counts as resized, since that mark lets RunHost alter the shape
        // constant of a Reshape.
        if (inputHeight > 0 && (inputHeight != g->inputDims[2] || inputWidth != g->inputDims[3])) {
            g->inputDims[2] = inputHeight;
            g->inputDims[3] = inputWidth;
            g->resized = true;
        }
        g->outputNames = outputNames;
        if (g->outputNames.empty())
            for (const onnx::ValueInfo& v : graph.outputs) g->outputNames.push_back(v.name);

        // Which runtime values are handed out: inputs of the host operators
        // and the outputs asked for, when the runtime makes them.
        std::set<std::string> producedHere;  // by host operators
        // Filled over all nodes before the next loop, because handOutOnce has to know each host
        // result.
        for (const onnx::Node& n : graph.nodes)
            if (HOST_OPS.count(n.op) != 0) producedHere.insert(n.outputs.begin(), n.outputs.end());
        std::vector<std::string> handOut;
        // Passes over what needs no copy out of the runtime, which is host results and constants,
        // and keeps each name once, as its place in the list becomes its external id.
        const auto handOutOnce = [&](const std::string& name) {
            if (producedHere.count(name) == 0 && graph.initializers.count(name) == 0 &&
                std::find(handOut.begin(), handOut.end(), name) == handOut.end())
                handOut.push_back(name);
        };
        // The second input of a Reshape is its shape, read from hostConstants, so only the first
        // is handed out. The test compares addresses, not names.
        for (const onnx::Node& n : graph.nodes)
            if (HOST_OPS.count(n.op) != 0)
                for (const std::string& in : n.inputs)
                    if (n.op != "Reshape" || &in == &n.inputs[0]) handOutOnce(in);
        for (const std::string& name : g->outputNames) handOutOnce(name);
        // The graph input is already an external input under id 0 and cannot also be an external
        // output, so a host operator may not read it directly.
        if (std::find(handOut.begin(), handOut.end(), g->inputName) != handOut.end()) return false;

        // Id 0 is the input and handOut[i] gets i + 1: three values handed out make four ids.
        const auto externalCount = static_cast<std::uint32_t>(handOut.size() + 1);
        if (xnn_create_subgraph(externalCount, 0, &g->subgraph) != xnn_status_success) return false;
        if (!g->DefineValue(g->inputName, g->inputDims, 0, XNN_VALUE_FLAG_EXTERNAL_INPUT)) return false;
        for (const onnx::Node& n : graph.nodes) {
            if (HOST_OPS.count(n.op) != 0) {
                // Kept in graph order, in which Run replays them. The constants are copied as
                // well, since `graph` ends with this call.
                g->hostSteps.push_back({n});
                for (const std::string& in : n.inputs) {
                    const auto it = graph.initializers.find(in);
                    if (it != graph.initializers.end()) g->hostConstants[in] = it->second;
                }
                continue;
            }
            // A runtime operator may not read what the host made.
            for (const std::string& in : n.inputs)
                if (producedHere.count(in) != 0) return false;
            // Without an external id a value is internal: the runtime manages its memory, and its
            // contents cannot be read after a run.
            std::uint32_t external = XNN_INVALID_VALUE_ID, flags = 0;
            if (n.outputs.size() == 1) {
                const auto it = std::find(handOut.begin(), handOut.end(), n.outputs[0]);
                if (it != handOut.end()) {
                    external = static_cast<std::uint32_t>(it - handOut.begin()) + 1;
                    flags = XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
                }
            }
            if (!DefineNode(*g, graph, n, external, flags)) return false;
        }
        // An output asked for must be made by one side or the other; a name the model does not
        // have is refused here, not at the first Run.
        for (const std::string& name : g->outputNames)
            if (producedHere.count(name) == 0 && g->Runtime(name) == nullptr) return false;
        // Holds the input's place; its address is filled in below, once the buffer has its final
        // size.
        g->externals.push_back({0, nullptr});
        for (std::size_t i = 0; i < handOut.size(); ++i) {
            const Impl::Value* v = g->Runtime(handOut[i]);
            if (v == nullptr) return false;
            Impl::Value& value = g->values[handOut[i]];
            // Sized before its address is taken, as the runtime keeps that address. The spare
            // floats are in this buffer only, so tensor.data has exactly the value's elements.
            value.nhwc.resize(Count(value.dims) + EXTRA_FLOATS);
            value.tensor.dims = value.dims;
            value.tensor.data.resize(Count(value.dims));
            g->externals.push_back({static_cast<std::uint32_t>(i + 1), value.nhwc.data()});
        }
        g->handedOut = handOut;
        g->inputNhwc.resize(Count(g->inputDims) + EXTRA_FLOATS);
        g->externals[0].data = g->inputNhwc.data();
        // Asked for only now, so a model refused above starts no threads.
        g->pool = SharedPool::Get(threads);
        // Between operators, and from one run to the next step of the frame,
        // the workers spin for a moment before they sleep; the frame's end
        // sends them to sleep at once (RestPool). The runtime's own flag for
        // that acts after its last operator only, which it may leave out
        // (the iris model ends so).
        if (xnn_create_runtime_v2(g->subgraph, g->pool, 0, &g->runtime) != xnn_status_success)
            return false;
        // Binds the buffers once for all runs; Run just refills the input buffer and invokes.
        if (xnn_setup_runtime(g->runtime, g->externals.size(), g->externals.data()) != xnn_status_success) return false;
        g->outputs.resize(g->outputNames.size());
        g->built = true;
        // The last step: impl_ is set only with a complete graph. On an earlier return the local g
        // frees what was made so far.
        impl_ = std::move(g);
        return true;
    } catch (...) {
        impl_.reset();
        return false;
    }
}

// Takes `count` floats in NCHW order and must match the input shape exactly. On success `outputs`
// points into the graph and holds until the next Run or Build; on failure it is left alone. All
// buffers belong to the graph, so one graph serves one Run at a time.
bool XnnGraph::Run(const float* input, std::size_t count, const std::vector<XnnTensor>*& outputs) noexcept {
    if (!Built() || input == nullptr) return false;
    try {
        Impl& g = *impl_;
        if (count != Count(g.inputDims)) return false;
        const auto& d = g.inputDims;
        NchwToNhwc(input, g.inputNhwc.data(), d[0], d[1], d[2], d[3]);
        const bool ran = xnn_invoke_runtime(g.runtime) == xnn_status_success;
        if (!ran) return false;
        // Must come before the host steps, which read these tensors. Rank 4 goes back to NCHW;
        // other ranks have the same layout on both sides and are copied without the spare floats
        // at the end.
        for (const std::string& name : g.handedOut) {
            Impl::Value& v = g.values[name];
            if (v.dims.size() == 4) {
                NhwcToNchw(v.nhwc.data(), v.tensor.data.data(), v.dims[0], v.dims[1], v.dims[2], v.dims[3]);
            } else {
                std::copy(v.nhwc.begin(), v.nhwc.begin() + static_cast<std::ptrdiff_t>(v.tensor.data.size()),
                          v.tensor.data.begin());
            }
        }
        // Each step may use the result of the one before it, so the first failure ends the run.
        for (const Impl::HostStep& step : g.hostSteps)
            if (!RunHost(step.node, g.resized, g.hostConstants, g.values)) return false;
        // Copies the results in the order the names were asked for, whichever side made them.
        for (std::size_t i = 0; i < g.outputNames.size(); ++i) {
            const auto it = g.values.find(g.outputNames[i]);
            if (it == g.values.end()) return false;
            g.outputs[i] = it->second.tensor;
        }
        outputs = &g.outputs;
        return true;
    } catch (...) {
        return false;
    }
}

// Splits [0, count) over the shared pool and returns when all of it is done. False means body was
// not called at all, so the caller has to run the loop itself. Pieces run at the same time on
// several threads, and body must not throw, as the pool runs it under noexcept.
bool PoolParallelFor(int count, int threads, const std::function<void(int begin, int end)>& body) noexcept {
    pthreadpool_t pool = SharedPool::Get(threads);
    if (pool == nullptr || count <= 0) return false;
    const std::size_t workers = pthreadpool_get_threads_count(pool);
    // Aims at four pieces per thread, rounded up so that none is empty: 480 items on 4 threads
    // give 495 / 16 = 30 each, 5 items give 1 each.
    const std::size_t tile = std::max<std::size_t>(1, (static_cast<std::size_t>(count) + 4 * workers - 1) / (4 * workers));
    // The pool takes a plain function pointer, so the state goes along as a context pointer. It
    // can live on the stack because the call below waits for the last piece.
    struct Job {
        const std::function<void(int, int)>* body;
        int count;
    } job{&body, count};
    pthreadpool_parallelize_1d_tile_1d(
        pool,
        [](void* context, std::size_t start, std::size_t size) {
            const Job& j = *static_cast<const Job*>(context);
            (*j.body)(static_cast<int>(start), static_cast<int>(start + size));
        },
        &job, static_cast<std::size_t>(count), tile, 0);  // RestPool ends the frame's spinning
    return true;
}

// Asks for the pool without making one. Where none exists this does nothing, and calling it more
// than once does no harm.
void RestPool() noexcept { RestPthreadpool(SharedPool::Made()); }

}  // namespace effectlib

#else  // no XNNPACK in this build: every graph is refused, OpenCV runs them

namespace effectlib {

// Empty, but needed: the destructor below must see a complete type.
struct XnnGraph::Impl {};

XnnGraph::XnnGraph() = default;
XnnGraph::~XnnGraph() = default;
bool XnnGraph::Built() const noexcept { return false; }
int XnnGraph::Threads() const noexcept { return 1; }
// Returns a reference, so the empty list has to outlive the call.
const std::vector<std::int64_t>& XnnGraph::InputDims() const noexcept {
    static const std::vector<std::int64_t> none;
    return none;
}
// Refuses in the same way as for an unsupported model, so callers need no case of their own for
// this build.
bool XnnGraph::Build(const std::uint8_t*, std::size_t, const std::vector<std::string>&, int, int, int) noexcept {
    return false;
}
bool XnnGraph::Run(const float*, std::size_t, const std::vector<XnnTensor>*&) noexcept { return false; }
// False as with a null pool: body has not run and the caller does the loop.
bool PoolParallelFor(int, int, const std::function<void(int, int)>&) noexcept { return false; }
void RestPool() noexcept {}

}  // namespace effectlib

#endif
