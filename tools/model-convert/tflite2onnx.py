#!/usr/bin/python3
"""Convert the person-segmentation TFLite models to ONNX graphs that OpenCV's
DNN module (4.6) runs.

Usage:
    tflite2onnx.py IN.tflite OUT.onnx
    tflite2onnx.py --check IN.tflite OUT.onnx PICTURE...

The .tflite flatbuffer is read with a small table reader that knows only the
schema fields these models use. Only the operators they contain are
converted; anything else stops the conversion with an error naming it.

Layout: TFLite tensors are NHWC, the ONNX graph is NCHW throughout. Weights
are transposed here, at conversion time, so the graph has no Transpose nodes.
The graph input is named "input" (1x3xHxW, RGB in [0,1]) and its output
"mask" (1x1xHxW, probability after the sigmoid).

--check additionally evaluates the TFLite graph with a plain numpy
interpreter (NHWC, straight from the flatbuffer) and compares it with the
converted model run through cv2.dnn on the given pictures.
"""

import struct
import sys

import flatbuffers
from flatbuffers import number_types as NT
from flatbuffers.table import Table
import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

# One opset for the whole file: 14 is the first with HardSwish, and still has
# ReduceMean's axes as an attribute (OpenCV 4.6 needs it that way).
OPSET = 14

# ---------------------------------------------------------------------------
# Flatbuffer table reader (field order as in the public TFLite schema)
# ---------------------------------------------------------------------------


class ConvertError(Exception):
    pass


class _T:
    """Thin wrapper over a flatbuffer table: field access by schema index."""

    def __init__(self, buf, pos):
        self._t = Table(buf, pos)

    def _off(self, field):
        return self._t.Offset(4 + 2 * field)

    def has(self, field):
        return self._off(field) != 0

    def scalar(self, field, flags, default):
        o = self._off(field)
        return self._t.Get(flags, self._t.Pos + o) if o else default

    def table(self, field):
        o = self._off(field)
        return _T(self._t.Bytes, self._t.Indirect(self._t.Pos + o)) if o else None

    def tables(self, field):
        o = self._off(field)
        if not o:
            return []
        n = self._t.VectorLen(o)
        start = self._t.Vector(o)
        return [_T(self._t.Bytes, self._t.Indirect(start + 4 * k)) for k in range(n)]

    def array(self, field, dtype):
        o = self._off(field)
        dt = np.dtype(dtype).newbyteorder("<")
        if not o:
            return np.zeros(0, dt)
        n = self._t.VectorLen(o)
        start = self._t.Vector(o)
        end = start + n * dt.itemsize
        if end > len(self._t.Bytes):
            raise ConvertError("vector runs past the end of the file")
        return np.frombuffer(bytes(self._t.Bytes[start:end]), dt)

    def string(self, field):
        o = self._off(field)
        return self._t.String(self._t.Pos + o).decode("utf-8", "replace") if o else ""


# TensorType
T_FLOAT32, T_FLOAT16, T_INT32, T_UINT8, T_INT64 = 0, 1, 2, 3, 4
_NP_TYPES = {T_FLOAT32: "<f4", T_FLOAT16: "<f2", T_INT32: "<i4", T_UINT8: "u1", T_INT64: "<i8"}

# BuiltinOperator codes used by these models
OP_ADD, OP_AVERAGE_POOL_2D, OP_CONV_2D, OP_DEPTHWISE_CONV_2D = 0, 1, 3, 4
OP_DEQUANTIZE, OP_LOGISTIC, OP_MUL, OP_RELU = 6, 14, 18, 19
OP_RESIZE_BILINEAR, OP_CUSTOM, OP_MEAN, OP_HARD_SWISH = 23, 32, 40, 117

_BUILTIN_NAMES = [
    "ADD", "AVERAGE_POOL_2D", "CONCATENATION", "CONV_2D", "DEPTHWISE_CONV_2D",
    "DEPTH_TO_SPACE", "DEQUANTIZE", "EMBEDDING_LOOKUP", "FLOOR", "FULLY_CONNECTED",
    "HASHTABLE_LOOKUP", "L2_NORMALIZATION", "L2_POOL_2D", "LOCAL_RESPONSE_NORMALIZATION",
    "LOGISTIC", "LSH_PROJECTION", "LSTM", "MAX_POOL_2D", "MUL", "RELU", "RELU_N1_TO_1",
    "RELU6", "RESHAPE", "RESIZE_BILINEAR", "RNN", "SOFTMAX", "SPACE_TO_DEPTH", "SVDF",
    "TANH", "CONCAT_EMBEDDINGS", "SKIP_GRAM", "CALL", "CUSTOM", "EMBEDDING_LOOKUP_SPARSE",
    "PAD", "UNIDIRECTIONAL_SEQUENCE_RNN", "GATHER", "BATCH_TO_SPACE_ND",
    "SPACE_TO_BATCH_ND", "TRANSPOSE", "MEAN", "SUB", "DIV", "SQUEEZE",
]


def builtin_name(code):
    if 0 <= code < len(_BUILTIN_NAMES):
        return _BUILTIN_NAMES[code]
    if code == OP_HARD_SWISH:
        return "HARD_SWISH"
    return "builtin code %d" % code


# BuiltinOptions union members used here
BO_NONE, BO_CONV, BO_DWCONV, BO_POOL, BO_ADD, BO_RESIZE, BO_MUL, BO_REDUCER = 0, 1, 2, 5, 11, 15, 21, 27

# Padding / ActivationFunctionType
PAD_SAME, PAD_VALID = 0, 1
ACT_NONE, ACT_RELU = 0, 1

CUSTOM_TRANSPOSE_CONV_BIAS = "Convolution2DTransposeBias"


class Tensor:
    def __init__(self, index, shape, ttype, name, data):
        self.index = index
        self.shape = [int(v) for v in shape]
        self.type = ttype
        self.name = name
        self.data = data  # numpy array for constants, else None


class Op:
    def __init__(self, code, custom, inputs, outputs, opts, custom_options):
        self.code = code
        self.custom = custom
        self.inputs = [int(v) for v in inputs]
        self.outputs = [int(v) for v in outputs]
        self.opts = opts
        self.custom_options = custom_options

    @property
    def label(self):
        return self.custom if self.code == OP_CUSTOM else builtin_name(self.code)


def _padding(v):
    if v not in (PAD_SAME, PAD_VALID):
        raise ConvertError("unknown padding value %d" % v)
    return "SAME" if v == PAD_SAME else "VALID"


def _read_options(code, otype, t):
    """Decode the builtin options table of one operator into a dict."""
    I8, I32, B = NT.Int8Flags, NT.Int32Flags, NT.BoolFlags
    want = {
        OP_CONV_2D: BO_CONV, OP_DEPTHWISE_CONV_2D: BO_DWCONV, OP_AVERAGE_POOL_2D: BO_POOL,
        OP_ADD: BO_ADD, OP_MUL: BO_MUL, OP_RESIZE_BILINEAR: BO_RESIZE, OP_MEAN: BO_REDUCER,
    }.get(code, BO_NONE)
    if want == BO_NONE:
        return {}  # no options needed (or an operator the converter rejects later)
    if t is None or otype == BO_NONE:
        t = None
    elif otype != want:
        raise ConvertError("%s carries options of union type %d, expected %d"
                           % (builtin_name(code), otype, want))
    if t is None:
        # Absent table: every field takes its schema default.
        t = _T(bytearray(b"\x04\x00\x04\x00\x04\x00\x00\x00"), 4)
    if code == OP_CONV_2D:
        return dict(padding=_padding(t.scalar(0, I8, 0)), stride_w=t.scalar(1, I32, 0),
                    stride_h=t.scalar(2, I32, 0), act=t.scalar(3, I8, 0),
                    dil_w=t.scalar(4, I32, 1), dil_h=t.scalar(5, I32, 1))
    if code == OP_DEPTHWISE_CONV_2D:
        return dict(padding=_padding(t.scalar(0, I8, 0)), stride_w=t.scalar(1, I32, 0),
                    stride_h=t.scalar(2, I32, 0), depth_multiplier=t.scalar(3, I32, 0),
                    act=t.scalar(4, I8, 0), dil_w=t.scalar(5, I32, 1), dil_h=t.scalar(6, I32, 1))
    if code == OP_AVERAGE_POOL_2D:
        return dict(padding=_padding(t.scalar(0, I8, 0)), stride_w=t.scalar(1, I32, 0),
                    stride_h=t.scalar(2, I32, 0), filter_w=t.scalar(3, I32, 0),
                    filter_h=t.scalar(4, I32, 0), act=t.scalar(5, I8, 0))
    if code in (OP_ADD, OP_MUL):
        return dict(act=t.scalar(0, I8, 0))
    if code == OP_RESIZE_BILINEAR:
        return dict(align_corners=bool(t.scalar(2, B, False)),
                    half_pixel_centers=bool(t.scalar(3, B, False)))
    if code == OP_MEAN:
        return dict(keep_dims=bool(t.scalar(0, B, False)))
    return {}


class Graph:
    def __init__(self, tensors, inputs, outputs, ops):
        self.tensors = tensors
        self.inputs = inputs
        self.outputs = outputs
        self.ops = ops


def read_tflite(path):
    with open(path, "rb") as f:
        buf = bytearray(f.read())
    if len(buf) < 8 or bytes(buf[4:8]) != b"TFL3":
        raise ConvertError("%s: not a TFLite flatbuffer" % path)
    root = flatbuffers.encode.Get(NT.UOffsetTFlags.packer_type, buf, 0)
    model = _T(buf, root)
    version = model.scalar(0, NT.Uint32Flags, 0)
    if version != 3:
        raise ConvertError("unsupported schema version %d" % version)

    opcodes = []
    for oc in model.tables(1):
        deprecated = oc.scalar(0, NT.Int8Flags, 0)
        builtin = oc.scalar(3, NT.Int32Flags, 0)
        # Codes above 127 only fit the newer field; the older one then holds a
        # placeholder, so the larger of the two is the real code.
        opcodes.append((max(deprecated, builtin), oc.string(1)))

    buffers = []
    for b in model.tables(4):
        data = b.array(0, "u1")
        offset = b.scalar(1, NT.Uint64Flags, 0)
        size = b.scalar(2, NT.Uint64Flags, 0)
        if offset > 1:
            if offset + size > len(buf):
                raise ConvertError("buffer runs past the end of the file")
            data = np.frombuffer(bytes(buf[offset:offset + size]), np.uint8)
        buffers.append(data)

    subgraphs = model.tables(2)
    if len(subgraphs) != 1:
        raise ConvertError("expected one subgraph, found %d" % len(subgraphs))
    sg = subgraphs[0]

    tensors = []
    for k, t in enumerate(sg.tables(0)):
        shape = t.array(0, "<i4")
        ttype = t.scalar(1, NT.Int8Flags, 0)
        bidx = t.scalar(2, NT.Uint32Flags, 0)
        name = t.string(3)
        q = t.table(4)
        if q is not None and len(q.array(2, "<f4")) > 0:
            raise ConvertError("tensor %s is quantized; not supported" % name)
        if ttype not in _NP_TYPES:
            raise ConvertError("tensor %s has unsupported type %d" % (name, ttype))
        data = None
        if bidx >= len(buffers):
            raise ConvertError("tensor %s names buffer %d of %d" % (name, bidx, len(buffers)))
        raw = buffers[bidx]
        if len(raw):
            dt = np.dtype(_NP_TYPES[ttype])
            count = int(np.prod(shape)) if len(shape) else 1
            if len(raw) != count * dt.itemsize:
                raise ConvertError("tensor %s: buffer holds %d bytes, shape needs %d"
                                   % (name, len(raw), count * dt.itemsize))
            data = np.frombuffer(raw.tobytes(), dt).reshape(shape)
        tensors.append(Tensor(k, shape, ttype, name, data))

    ops = []
    for o in sg.tables(3):
        idx = o.scalar(0, NT.Uint32Flags, 0)
        if idx >= len(opcodes):
            raise ConvertError("operator names opcode %d of %d" % (idx, len(opcodes)))
        code, custom = opcodes[idx]
        otype = o.scalar(3, NT.Uint8Flags, 0)
        opts = _read_options(code, otype, o.table(4))
        ins, outs = o.array(1, "<i4"), o.array(2, "<i4")
        for v in list(ins) + list(outs):
            if v >= len(tensors):
                raise ConvertError("operator refers to tensor %d of %d" % (v, len(tensors)))
        ops.append(Op(code, custom, ins, outs, opts, bytes(o.array(5, "u1"))))
    return Graph(tensors, [int(v) for v in sg.array(1, "<i4")],
                 [int(v) for v in sg.array(2, "<i4")], ops)


def transpose_conv_params(raw):
    """Custom options of the transposed convolution: three little-endian
    int32 values, padding (1 = same, 2 = valid), stride width, stride height."""
    if len(raw) != 12:
        raise ConvertError("%s: expected 12 bytes of options, got %d"
                           % (CUSTOM_TRANSPOSE_CONV_BIAS, len(raw)))
    pad, sw, sh = struct.unpack("<3i", raw)
    if pad not in (1, 2) or sw < 1 or sh < 1:
        raise ConvertError("%s: bad options padding=%d stride=%dx%d"
                           % (CUSTOM_TRANSPOSE_CONV_BIAS, pad, sw, sh))
    return dict(padding="SAME" if pad == 1 else "VALID", stride_w=sw, stride_h=sh)


def fold_constants(g):
    """DEQUANTIZE of a constant becomes a constant fp32 tensor."""
    ops = []
    for op in g.ops:
        if op.code == OP_DEQUANTIZE:
            src = g.tensors[op.inputs[0]]
            if src.data is None:
                raise ConvertError("DEQUANTIZE of a non-constant tensor (%s)" % src.name)
            if src.type != T_FLOAT16:
                raise ConvertError("DEQUANTIZE from type %d; only fp16 is supported" % src.type)
            g.tensors[op.outputs[0]].data = src.data.astype(np.float32)
        else:
            ops.append(op)
    g.ops = ops
    return g


def load(path):
    g = fold_constants(read_tflite(path))
    for op in g.ops:
        if op.code == OP_CUSTOM:
            if op.custom != CUSTOM_TRANSPOSE_CONV_BIAS:
                raise ConvertError("unsupported custom operator %r" % op.custom)
            op.opts = transpose_conv_params(op.custom_options)
        elif op.code not in SUPPORTED:
            raise ConvertError("unsupported operator %s" % builtin_name(op.code))
    return g


SUPPORTED = {OP_ADD, OP_AVERAGE_POOL_2D, OP_CONV_2D, OP_DEPTHWISE_CONV_2D, OP_LOGISTIC,
             OP_MUL, OP_RELU, OP_RESIZE_BILINEAR, OP_CUSTOM, OP_MEAN, OP_HARD_SWISH}

# ---------------------------------------------------------------------------
# Shape arithmetic shared by the converter and the reference interpreter
# ---------------------------------------------------------------------------


def same_pads(size, k, stride, dil):
    """(begin, end, out) for one axis; SAME puts the odd pixel at the end."""
    eff = (k - 1) * dil + 1
    out = -(-size // stride)
    total = max((out - 1) * stride + eff - size, 0)
    return total // 2, total - total // 2, out


def conv_pads(padding, size, k, stride, dil):
    if padding == "SAME":
        return same_pads(size, k, stride, dil)
    eff = (k - 1) * dil + 1
    if size < eff:
        raise ConvertError("VALID window %d larger than input %d" % (eff, size))
    return 0, 0, (size - eff) // stride + 1


def transpose_conv_crop(padding, in_size, k, stride, out_size):
    """Cropping (begin, end) of the full transposed-convolution result so
    that it comes out at out_size; the SAME rule mirrors the forward conv."""
    full = (in_size - 1) * stride + k
    if padding == "VALID":
        total = full - out_size
        if total < 0:
            raise ConvertError("transposed conv output larger than its full extent")
        return 0, total
    total = full - out_size
    if total < 0:
        raise ConvertError("transposed conv output larger than its full extent")
    return total // 2, total - total // 2


# ---------------------------------------------------------------------------
# ONNX emission (NCHW)
# ---------------------------------------------------------------------------


def _nchw(shape):
    if len(shape) != 4 or shape[0] != 1:
        raise ConvertError("expected a 1xHxWxC activation, got shape %s" % (shape,))
    n, h, w, c = shape
    return [n, c, h, w]


class Emitter:
    def __init__(self, g):
        self.g = g
        self.nodes = []
        self.inits = []
        self.names = {}
        self.counter = 0
        if len(g.inputs) != 1 or len(g.outputs) != 1:
            raise ConvertError("expected one input and one output")
        self.names[g.inputs[0]] = "input"
        self.names[g.outputs[0]] = "mask"

    def name(self, idx):
        if idx not in self.names:
            t = self.g.tensors[idx]
            clean = "".join(ch if ch.isalnum() or ch in "_/." else "_" for ch in t.name)
            self.names[idx] = "t%d_%s" % (idx, clean)
        return self.names[idx]

    def fresh(self, hint):
        self.counter += 1
        return "%s_%d" % (hint, self.counter)

    def init(self, hint, arr):
        n = self.fresh(hint)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(arr), n))
        return n

    def const(self, idx):
        t = self.g.tensors[idx]
        if t.data is None:
            raise ConvertError("tensor %s must be constant" % t.name)
        return t.data

    def activation(self, act, src, dst, label):
        if act == ACT_NONE:
            return src
        if act == ACT_RELU:
            out = dst if dst is not None else self.fresh("relu")
            self.nodes.append(helper.make_node("Relu", [src], [out]))
            return out
        raise ConvertError("%s: fused activation %d not supported" % (label, act))

    def emit_act(self, op, node_type, inputs, attrs):
        """One node, then its fused activation, ending at the op's output."""
        out = self.name(op.outputs[0])
        act = op.opts.get("act", ACT_NONE)
        mid = out if act == ACT_NONE else self.fresh(node_type.lower())
        self.nodes.append(helper.make_node(node_type, inputs, [mid], **attrs))
        self.activation(act, mid, out, op.label)

    def check_shape(self, op, expect_nhwc):
        got = self.g.tensors[op.outputs[0]].shape
        if list(got) != list(expect_nhwc):
            raise ConvertError("%s -> %s: computed shape %s, file says %s"
                               % (op.label, self.g.tensors[op.outputs[0]].name,
                                  list(expect_nhwc), list(got)))

    def operand(self, idx):
        """Name of an elementwise operand; constants are laid out as NCHW."""
        t = self.g.tensors[idx]
        if t.data is None:
            _nchw(t.shape)
            return self.name(idx)
        d = t.data.astype(np.float32)
        if d.ndim == 4:
            d = d.transpose(0, 3, 1, 2)
        elif d.ndim == 1:
            d = d.reshape(1, -1, 1, 1)
        elif d.ndim != 0:
            raise ConvertError("constant operand %s of rank %d" % (t.name, d.ndim))
        return self.init("c", d)

    def op(self, op):
        T = self.g.tensors
        x = T[op.inputs[0]]
        o = op.opts
        if op.code in (OP_CONV_2D, OP_DEPTHWISE_CONV_2D):
            w = self.const(op.inputs[1])
            b = self.const(op.inputs[2]) if len(op.inputs) > 2 and op.inputs[2] >= 0 else None
            _, H, W, C = x.shape
            kh, kw = w.shape[1], w.shape[2]
            pt, pb, Ho = conv_pads(o["padding"], H, kh, o["stride_h"], o["dil_h"])
            pl, pr, Wo = conv_pads(o["padding"], W, kw, o["stride_w"], o["dil_w"])
            if op.code == OP_CONV_2D:
                if w.shape[3] != C:
                    raise ConvertError("CONV_2D kernel channels %d != input %d" % (w.shape[3], C))
                wn = w.transpose(0, 3, 1, 2)  # OHWI -> OIHW
                group = 1
            else:
                m = o["depth_multiplier"] or (w.shape[3] // C)
                if w.shape[0] != 1 or w.shape[3] != C * m:
                    raise ConvertError("DEPTHWISE_CONV_2D kernel shape %s" % (list(w.shape),))
                wn = w.transpose(3, 0, 1, 2)  # 1HW(C*m) -> (C*m)1HW
                group = C
            self.check_shape(op, [1, Ho, Wo, w.shape[3] if op.code == OP_DEPTHWISE_CONV_2D else w.shape[0]])
            ins = [self.name(op.inputs[0]), self.init("w", wn.astype(np.float32))]
            if b is not None:
                ins.append(self.init("b", b.astype(np.float32)))
            self.emit_act(op, "Conv", ins, dict(
                kernel_shape=[kh, kw], strides=[o["stride_h"], o["stride_w"]],
                dilations=[o["dil_h"], o["dil_w"]], pads=[pt, pl, pb, pr], group=group))
        elif op.code == OP_CUSTOM:
            w = self.const(op.inputs[1])  # O H W I
            b = self.const(op.inputs[2])
            _, H, W, C = x.shape
            out = T[op.outputs[0]].shape
            kh, kw = w.shape[1], w.shape[2]
            if w.shape[3] != C or out[3] != w.shape[0]:
                raise ConvertError("%s kernel shape %s" % (op.label, list(w.shape)))
            pt, pb = transpose_conv_crop(o["padding"], H, kh, o["stride_h"], out[1])
            pl, pr = transpose_conv_crop(o["padding"], W, kw, o["stride_w"], out[2])
            ins = [self.name(op.inputs[0]),
                   self.init("w", w.transpose(3, 0, 1, 2).astype(np.float32)),  # -> I O H W
                   self.init("b", b.astype(np.float32))]
            self.emit_act(op, "ConvTranspose", ins, dict(
                kernel_shape=[kh, kw], strides=[o["stride_h"], o["stride_w"]],
                pads=[pt, pl, pb, pr]))
        elif op.code == OP_AVERAGE_POOL_2D:
            _, H, W, C = x.shape
            fh, fw = o["filter_h"], o["filter_w"]
            pt, pb, Ho = conv_pads(o["padding"], H, fh, o["stride_h"], 1)
            pl, pr, Wo = conv_pads(o["padding"], W, fw, o["stride_w"], 1)
            self.check_shape(op, [1, Ho, Wo, C])
            if (Ho, Wo) == (1, 1) and (fh, fw) == (H, W):
                self.emit_act(op, "GlobalAveragePool", [self.name(op.inputs[0])], {})
            else:
                # TFLite divides by the number of pixels inside the picture.
                self.emit_act(op, "AveragePool", [self.name(op.inputs[0])], dict(
                    kernel_shape=[fh, fw], strides=[o["stride_h"], o["stride_w"]],
                    pads=[pt, pl, pb, pr], count_include_pad=0))
        elif op.code == OP_MEAN:
            axes = sorted(int(a) % 4 for a in self.const(op.inputs[1]).reshape(-1))
            if axes != [1, 2] or not o["keep_dims"]:
                raise ConvertError("MEAN only over H and W with keep_dims (axes %s)" % axes)
            self.check_shape(op, [1, 1, 1, x.shape[3]])
            self.nodes.append(helper.make_node("GlobalAveragePool", [self.name(op.inputs[0])],
                                               [self.name(op.outputs[0])]))
        elif op.code == OP_HARD_SWISH:
            self.nodes.append(helper.make_node("HardSwish", [self.name(op.inputs[0])],
                                               [self.name(op.outputs[0])]))
        elif op.code == OP_RELU:
            self.nodes.append(helper.make_node("Relu", [self.name(op.inputs[0])],
                                               [self.name(op.outputs[0])]))
        elif op.code == OP_LOGISTIC:
            self.nodes.append(helper.make_node("Sigmoid", [self.name(op.inputs[0])],
                                               [self.name(op.outputs[0])]))
        elif op.code in (OP_ADD, OP_MUL):
            a = self.operand(op.inputs[0])
            b = self.operand(op.inputs[1])
            self.check_shape(op, np.broadcast_shapes(tuple(T[op.inputs[0]].shape),
                                                     tuple(T[op.inputs[1]].shape)))
            self.emit_act(op, "Add" if op.code == OP_ADD else "Mul", [a, b], {})
        elif op.code == OP_RESIZE_BILINEAR:
            size = self.const(op.inputs[1]).reshape(-1)
            if len(size) != 2:
                raise ConvertError("RESIZE_BILINEAR size must hold two values")
            Ho, Wo = int(size[0]), int(size[1])
            self.check_shape(op, [1, Ho, Wo, x.shape[3]])
            if o["align_corners"]:
                mode = "align_corners"
            elif o["half_pixel_centers"]:
                mode = "half_pixel"
            else:
                mode = "asymmetric"
            sizes = self.init("sizes", np.array([1, x.shape[3], Ho, Wo], np.int64))
            self.nodes.append(helper.make_node(
                "Resize", [self.name(op.inputs[0]), "", "", sizes], [self.name(op.outputs[0])],
                mode="linear", coordinate_transformation_mode=mode))
        else:
            raise ConvertError("unsupported operator %s" % op.label)


def convert(g):
    e = Emitter(g)
    for op in g.ops:
        e.op(op)
    tin, tout = g.tensors[g.inputs[0]], g.tensors[g.outputs[0]]
    if tin.shape[3] != 3 or tout.shape[3] != 1:
        raise ConvertError("expected an RGB input and a one-channel output")
    graph = helper.make_graph(
        e.nodes, "person_segmentation",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, _nchw(tin.shape))],
        [helper.make_tensor_value_info("mask", TensorProto.FLOAT, _nchw(tout.shape))],
        e.inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="smartcam tflite2onnx")
    model.ir_version = 8
    onnx.checker.check_model(model)
    inferred = onnx.shape_inference.infer_shapes(model, strict_mode=True)
    out = inferred.graph.output[0].type.tensor_type.shape.dim
    if [d.dim_value for d in out] != _nchw(tout.shape):
        raise ConvertError("ONNX shape inference disagrees on the output shape")
    return model


# ---------------------------------------------------------------------------
# Reference interpreter (NHWC numpy, TFLite semantics), for --check
# ---------------------------------------------------------------------------


def _pad_hw(x, pt, pb, pl, pr):
    return np.pad(x, ((0, 0), (pt, pb), (pl, pr), (0, 0)))


def _windows(xp, kh, kw, sh, sw, dh, dw, Ho, Wo):
    """Yield (a, c, slice of xp) for every kernel tap."""
    for a in range(kh):
        for c in range(kw):
            ya, xc = a * dh, c * dw
            yield a, c, xp[:, ya:ya + sh * (Ho - 1) + 1:sh, xc:xc + sw * (Wo - 1) + 1:sw, :]


def _act(y, act):
    return np.maximum(y, 0) if act == ACT_RELU else y


def _ref_resize(x, Ho, Wo, align, half):
    """Bilinear resize exactly as TFLite's reference kernel computes it."""
    _, H, W, _ = x.shape

    def axis(out, size):
        if align and out > 1:
            scale = (size - 1) / (out - 1)
        else:
            scale = size / out
        v = np.arange(out, dtype=np.float64)
        v = (v + 0.5) * scale - 0.5 if half else v * scale
        lo = np.maximum(np.floor(v), 0).astype(np.int64)
        hi = np.minimum(np.ceil(v), size - 1).astype(np.int64)
        return v - lo, lo, hi

    fy, y0, y1 = axis(Ho, H)
    fx, x0, x1 = axis(Wo, W)
    fy, fx = fy[None, :, None, None], fx[None, None, :, None]
    top = x[:, y0][:, :, x0] * (1 - fx) + x[:, y0][:, :, x1] * fx
    bot = x[:, y1][:, :, x0] * (1 - fx) + x[:, y1][:, :, x1] * fx
    return top * (1 - fy) + bot * fy


def reference_run(g, x_nhwc):
    vals = {}
    for t in g.tensors:
        if t.data is not None:
            vals[t.index] = t.data.astype(np.float64)
    vals[g.inputs[0]] = x_nhwc.astype(np.float64)
    for op in g.ops:
        o = op.opts
        x = vals[op.inputs[0]]
        if op.code in (OP_CONV_2D, OP_DEPTHWISE_CONV_2D):
            w = vals[op.inputs[1]]
            b = vals[op.inputs[2]] if len(op.inputs) > 2 and op.inputs[2] >= 0 else 0.0
            _, H, W, C = x.shape
            kh, kw = w.shape[1], w.shape[2]
            pt, pb, Ho = conv_pads(o["padding"], H, kh, o["stride_h"], o["dil_h"])
            pl, pr, Wo = conv_pads(o["padding"], W, kw, o["stride_w"], o["dil_w"])
            xp = _pad_hw(x, pt, pb, pl, pr)
            if op.code == OP_CONV_2D:
                y = np.zeros((1, Ho, Wo, w.shape[0]))
                for a, c, s in _windows(xp, kh, kw, o["stride_h"], o["stride_w"],
                                        o["dil_h"], o["dil_w"], Ho, Wo):
                    y += s @ w[:, a, c, :].T
            else:
                m = w.shape[3] // C
                y = np.zeros((1, Ho, Wo, C * m))
                for a, c, s in _windows(xp, kh, kw, o["stride_h"], o["stride_w"],
                                        o["dil_h"], o["dil_w"], Ho, Wo):
                    y += np.repeat(s, m, axis=3) * w[0, a, c, :]
            y = _act(y + b, o["act"])
        elif op.code == OP_CUSTOM:
            w, b = vals[op.inputs[1]], vals[op.inputs[2]]
            _, H, W, C = x.shape
            out = g.tensors[op.outputs[0]].shape
            kh, kw = w.shape[1], w.shape[2]
            sh, sw = o["stride_h"], o["stride_w"]
            full = np.zeros((1, (H - 1) * sh + kh, (W - 1) * sw + kw, w.shape[0]))
            for a in range(kh):
                for c in range(kw):
                    full[:, a:a + sh * (H - 1) + 1:sh, c:c + sw * (W - 1) + 1:sw, :] += \
                        x @ w[:, a, c, :].T
            pt, _ = transpose_conv_crop(o["padding"], H, kh, sh, out[1])
            pl, _ = transpose_conv_crop(o["padding"], W, kw, sw, out[2])
            y = full[:, pt:pt + out[1], pl:pl + out[2], :] + b
        elif op.code == OP_AVERAGE_POOL_2D:
            _, H, W, C = x.shape
            fh, fw = o["filter_h"], o["filter_w"]
            pt, pb, Ho = conv_pads(o["padding"], H, fh, o["stride_h"], 1)
            pl, pr, Wo = conv_pads(o["padding"], W, fw, o["stride_w"], 1)
            xp = _pad_hw(x, pt, pb, pl, pr)
            ones = _pad_hw(np.ones((1, H, W, 1)), pt, pb, pl, pr)
            acc = np.zeros((1, Ho, Wo, C))
            cnt = np.zeros((1, Ho, Wo, 1))
            for (_, _, s), (_, _, n) in zip(
                    _windows(xp, fh, fw, o["stride_h"], o["stride_w"], 1, 1, Ho, Wo),
                    _windows(ones, fh, fw, o["stride_h"], o["stride_w"], 1, 1, Ho, Wo)):
                acc += s
                cnt += n
            y = _act(acc / cnt, o["act"])
        elif op.code == OP_MEAN:
            axes = tuple(int(a) % 4 for a in vals[op.inputs[1]].reshape(-1))
            y = x.mean(axis=axes, keepdims=o["keep_dims"])
        elif op.code == OP_HARD_SWISH:
            y = x * np.clip(x + 3, 0, 6) / 6
        elif op.code == OP_RELU:
            y = np.maximum(x, 0)
        elif op.code == OP_LOGISTIC:
            y = np.exp(-np.logaddexp(0.0, -x))
        elif op.code == OP_ADD:
            y = _act(x + vals[op.inputs[1]], o["act"])
        elif op.code == OP_MUL:
            y = _act(x * vals[op.inputs[1]], o["act"])
        elif op.code == OP_RESIZE_BILINEAR:
            size = vals[op.inputs[1]].reshape(-1).astype(int)
            y = _ref_resize(x, size[0], size[1], o["align_corners"], o["half_pixel_centers"])
        else:
            raise ConvertError("reference: unsupported operator %s" % op.label)
        if list(y.shape) != g.tensors[op.outputs[0]].shape:
            raise ConvertError("reference: %s gave shape %s, file says %s"
                               % (op.label, list(y.shape), g.tensors[op.outputs[0]].shape))
        vals[op.outputs[0]] = y
    return vals[g.outputs[0]]


def check(g, onnx_path, pictures):
    import cv2
    _, H, W, _ = g.tensors[g.inputs[0]].shape
    net = cv2.dnn.readNetFromONNX(onnx_path)
    worst = 0.0
    for p in pictures:
        img = cv2.imread(p)
        if img is None:
            raise ConvertError("cannot read %s" % p)
        blob = cv2.dnn.blobFromImage(img, 1.0 / 255, (W, H), swapRB=True)
        net.setInput(blob, "input")
        got = net.forward("mask")
        ref = reference_run(g, blob.transpose(0, 2, 3, 1))
        diff = float(np.abs(got[0, 0] - ref[0, :, :, 0]).max())
        worst = max(worst, diff)
        print("%s: max abs difference %.3g (mask mean %.3f)" % (p, diff, float(got.mean())))
    return worst


def main(argv):
    args = argv[1:]
    do_check = bool(args) and args[0] == "--check"
    if do_check:
        args = args[1:]
    if len(args) < 2 or (not do_check and len(args) != 2) or (do_check and len(args) < 3):
        sys.stderr.write(__doc__)
        return 2
    src, dst = args[0], args[1]
    try:
        g = load(src)
        model = convert(g)
        onnx.save(model, dst)
        codes = sorted({op.label for op in g.ops})
        print("%s: %d operators (%s) -> %s" % (src, len(g.ops), ", ".join(codes), dst))
        if do_check:
            worst = check(g, dst, args[2:])
            if worst >= 1e-3:
                print("FAIL: difference %.3g exceeds 1e-3" % worst)
                return 1
    except (ConvertError, OSError) as e:
        sys.stderr.write("tflite2onnx: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
