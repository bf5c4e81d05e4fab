#!/usr/bin/python3
"""Convert a TF.js graph model (model.json + weight shards) to ONNX.

usage: tfjs2onnx.py MODEL.json OUT.onnx

Covers exactly the ops the face mesh and iris models use:
  Const, Placeholder, Identity, _FusedConv2D (BiasAdd[, Prelu]),
  DepthwiseConv2dNative, AddV2, Prelu, MaxPool, Pad, Reshape, Sigmoid,
  ConcatV2.
Anything else stops the conversion with an error naming the op.

The ONNX graph is NCHW (what OpenCV's DNN runs fastest): the input becomes
1xCxHxW, conv weights are transposed here, and SAME padding is written out
as explicit pads the way TF computes them (the odd pixel goes at the end).
Graph outputs keep the shapes of the original model (rank-4 outputs are
transposed back to NHWC). Batch is fixed to 1. Opset 12, which OpenCV 4.6
reads.
"""
import base64
import json
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto

OPSET = 12
NHWC_TO_NCHW = (0, 3, 1, 2)
NCHW_TO_NHWC = (0, 2, 3, 1)

DTYPES = {"float32": np.float32, "int32": np.int32}
TF_DTYPES = {"DT_FLOAT": np.float32, "DT_INT32": np.int32}


class ConvertError(Exception):
    pass


# ---------------------------------------------------------------- weights

def load_weights(model_json, base_dir):
    """Name -> numpy array, dequantizing entries that carry "quantization"."""
    out = {}
    for group in model_json.get("weightsManifest", []):
        blob = b"".join(open(os.path.join(base_dir, p), "rb").read() for p in group["paths"])
        off = 0
        for w in group["weights"]:
            shape = [int(d) for d in w["shape"]]
            count = int(np.prod(shape, dtype=np.int64)) if shape else 1
            dtype = w["dtype"]
            if dtype not in DTYPES:
                raise ConvertError("weight %s: dtype %s not supported" % (w["name"], dtype))
            q = w.get("quantization")
            if q:
                qd = q["dtype"]
                if qd == "float16":
                    raw, size = np.float16, 2
                elif qd == "uint8":
                    raw, size = np.uint8, 1
                elif qd == "uint16":
                    raw, size = np.uint16, 2
                else:
                    raise ConvertError("weight %s: quantization %s not supported" % (w["name"], qd))
                nbytes = count * size
                if off + nbytes > len(blob):
                    raise ConvertError("weight shards too short at %s" % w["name"])
                a = np.frombuffer(blob, raw, count, off).astype(np.float64)
                if qd != "float16":
                    a = a * float(q["scale"]) + float(q.get("min", 0.0))
                a = a.astype(DTYPES[dtype])
            else:
                nbytes = count * 4
                if off + nbytes > len(blob):
                    raise ConvertError("weight shards too short at %s" % w["name"])
                a = np.frombuffer(blob, DTYPES[dtype], count, off).copy()
            off += nbytes
            out[w["name"]] = a.reshape(shape)
        if off != len(blob):
            raise ConvertError("weight shards have %d bytes left over" % (len(blob) - off))
    return out


# ---------------------------------------------------------------- attributes

def attr_str(node, key, default=None):
    a = node.get("attr", {}).get(key)
    if a is None or "s" not in a:
        return default
    return base64.b64decode(a["s"]).decode()


def attr_ints(node, key, default=None):
    a = node.get("attr", {}).get(key)
    if a is None:
        return default
    return [int(v) for v in a.get("list", {}).get("i", [])]


def attr_strs(node, key):
    a = node.get("attr", {}).get(key)
    if a is None:
        return []
    return [base64.b64decode(s).decode() for s in a.get("list", {}).get("s", [])]


def same_pads(size, k, stride, dilation):
    """TF SAME: out = ceil(in/stride); the odd pixel of padding goes at the end."""
    eff = (k - 1) * dilation + 1
    out = -(-size // stride)
    total = max((out - 1) * stride + eff - size, 0)
    return total // 2, total - total // 2


def spatial_pads(node, in_shape, kh, kw, strides, dil):
    """[top, left, bottom, right] for a NHWC op."""
    padding = attr_str(node, "padding", "VALID")
    if padding == "VALID":
        return [0, 0, 0, 0]
    if padding == "SAME":
        t, b = same_pads(in_shape[1], kh, strides[1], dil[1])
        l, r = same_pads(in_shape[2], kw, strides[2], dil[2])
        return [t, l, b, r]
    if padding == "EXPLICIT":
        e = attr_ints(node, "explicit_paddings", [])
        if len(e) != 8 or any(e[:2]) or any(e[6:]):
            raise ConvertError("%s: bad explicit_paddings %s" % (node["name"], e))
        return [e[2], e[4], e[3], e[5]]
    raise ConvertError("%s: padding %s not supported" % (node["name"], padding))


def conv_out(size, k, stride, dil, p0, p1):
    return (size + p0 + p1 - ((k - 1) * dil + 1)) // stride + 1


# ---------------------------------------------------------------- converter

class Converter:
    def __init__(self, model_json, weights):
        self.nodes = model_json["modelTopology"]["node"]
        self.weights = weights
        self.sig = model_json.get("signature") or {}
        self.onnx_nodes = []
        self.inits = {}
        self.consts = {}     # tf name -> numpy array (not yet emitted)
        self.shape = {}      # tf name -> logical (NHWC) shape
        self.four_d = set()  # tf tensors stored NCHW in the ONNX graph
        self.inputs = []
        self.uid = 0

    def fresh(self, base):
        self.uid += 1
        return "%s__%d" % (base, self.uid)

    def init(self, name, array):
        self.inits[name] = numpy_helper.from_array(np.ascontiguousarray(array), name)
        return name

    def const(self, tf_name, node_name):
        if tf_name not in self.consts:
            raise ConvertError("%s: input %s must be a constant" % (node_name, tf_name))
        return self.consts[tf_name]

    @staticmethod
    def ref(name):
        # "node:0" and "node" name the same tensor; other output indices are unused here.
        if name.startswith("^"):
            return None
        base, _, idx = name.partition(":")
        if idx not in ("", "0"):
            raise ConvertError("tensor %s: only first outputs are supported" % name)
        return base

    def act(self, tf_name, node_name):
        if tf_name in self.consts:
            raise ConvertError("%s: constant %s where an activation was expected" % (node_name, tf_name))
        if tf_name not in self.shape:
            raise ConvertError("%s: input %s is not produced before use" % (node_name, tf_name))
        return tf_name

    def emit(self, op, inputs, output, **attrs):
        self.onnx_nodes.append(helper.make_node(op, inputs, [output], name=output, **attrs))

    def run(self):
        for node in self.nodes:
            op = node["op"]
            fn = getattr(self, "op_" + op.lstrip("_"), None)
            if fn is None:
                raise ConvertError("unsupported op '%s' (node %s)" % (op, node["name"]))
            fmt = attr_str(node, "data_format")
            if fmt not in (None, "NHWC"):
                raise ConvertError("%s: data_format %s not supported" % (node["name"], fmt))
            ins = [r for r in (self.ref(i) for i in node.get("input", [])) if r is not None]
            fn(node, ins)
        return self.finish()

    # -- ops

    def op_Const(self, node, ins):
        name = node["name"]
        if name in self.weights:
            self.consts[name] = self.weights[name]
            return
        t = node.get("attr", {}).get("value", {}).get("tensor", {})
        dt = TF_DTYPES.get(t.get("dtype"))
        shape = [int(d["size"]) for d in t.get("tensorShape", {}).get("dim", [])]
        vals = t.get("floatVal") or t.get("intVal")
        if dt is None or vals is None:
            raise ConvertError("Const %s has no weight data" % name)
        a = np.array(vals, dt)
        count = int(np.prod(shape, dtype=np.int64)) if shape else 1
        self.consts[name] = np.broadcast_to(a, (count,)).reshape(shape).copy() if a.size == 1 \
            else a.reshape(shape)

    def op_Placeholder(self, node, ins):
        dims = [int(d["size"]) for d in node["attr"]["shape"]["shape"]["dim"]]
        if len(dims) != 4 or any(d <= 0 for d in dims[1:]):
            raise ConvertError("input %s: need a NHWC shape with fixed H, W, C, got %s"
                               % (node["name"], dims))
        dims[0] = 1
        self.shape[node["name"]] = dims
        self.four_d.add(node["name"])
        self.inputs.append(helper.make_tensor_value_info(
            node["name"], TensorProto.FLOAT, [dims[0], dims[3], dims[1], dims[2]]))

    def op_Identity(self, node, ins):
        src = ins[0]
        if src in self.consts:
            self.consts[node["name"]] = self.consts[src]
            return
        self.act(src, node["name"])
        self.emit("Identity", [src], node["name"])
        self.shape[node["name"]] = self.shape[src]
        if src in self.four_d:
            self.four_d.add(node["name"])

    def _conv(self, node, x, w_onnx, bias, kh, kw, group, out_c):
        name = node["name"]
        shp = self.shape[x]
        if x not in self.four_d:
            raise ConvertError("%s: convolution input must be 4-D" % name)
        strides = attr_ints(node, "strides", [1, 1, 1, 1])
        dil = attr_ints(node, "dilations", [1, 1, 1, 1])
        if strides[0] != 1 or strides[3] != 1 or dil[0] != 1 or dil[3] != 1:
            raise ConvertError("%s: batch/channel strides not supported" % name)
        t, l, b, r = spatial_pads(node, shp, kh, kw, strides, dil)
        inputs = [x, self.init(self.fresh(name + "_W"), w_onnx.astype(np.float32))]
        if bias is not None:
            inputs.append(self.init(self.fresh(name + "_B"), bias.astype(np.float32)))
        out = self.fresh(name + "_conv")
        self.emit("Conv", inputs, out, kernel_shape=[kh, kw], strides=strides[1:3],
                  dilations=dil[1:3], pads=[t, l, b, r], group=group)
        oh = conv_out(shp[1], kh, strides[1], dil[1], t, b)
        ow = conv_out(shp[2], kw, strides[2], dil[2], l, r)
        return out, [shp[0], oh, ow, out_c]

    def op_FusedConv2D(self, node, ins):
        name = node["name"]
        fused = attr_strs(node, "fused_ops")
        if fused not in (["BiasAdd"], ["BiasAdd", "Prelu"]):
            raise ConvertError("%s: fused_ops %s not supported" % (name, fused))
        x = self.act(ins[0], name)
        w = self.const(ins[1], name)            # HWIO
        if w.ndim != 4 or w.shape[2] != self.shape[x][3]:
            raise ConvertError("%s: filter %s does not match input %s" % (name, w.shape, self.shape[x]))
        bias = self.const(ins[2], name).reshape(-1)
        kh, kw, _, oc = w.shape
        if bias.size != oc:
            raise ConvertError("%s: bias size %d != %d channels" % (name, bias.size, oc))
        out, shp = self._conv(node, x, w.transpose(3, 2, 0, 1), bias, kh, kw, 1, oc)
        if fused[-1] == "Prelu":
            alpha = self.const(ins[3], name)
            out = self._prelu(name, out, alpha, oc)
        self._rename_last(out, name)
        self.shape[name] = shp
        self.four_d.add(name)

    def op_DepthwiseConv2dNative(self, node, ins):
        name = node["name"]
        x = self.act(ins[0], name)
        w = self.const(ins[1], name)            # H W C M
        c = self.shape[x][3]
        if w.ndim != 4 or w.shape[2] != c:
            raise ConvertError("%s: filter %s does not match input %s" % (name, w.shape, self.shape[x]))
        kh, kw, _, m = w.shape
        # ONNX grouped conv: output channel c*m + j uses input channel c.
        w_onnx = w.transpose(2, 3, 0, 1).reshape(c * m, 1, kh, kw)
        out, shp = self._conv(node, x, w_onnx, None, kh, kw, c, c * m)
        self._rename_last(out, name)
        self.shape[name] = shp
        self.four_d.add(name)

    def _prelu(self, name, x, alpha, channels):
        a = np.asarray(alpha, np.float32).reshape(-1)
        if a.size == 1:
            a = np.repeat(a, channels)
        if a.size != channels:
            raise ConvertError("%s: PReLU slope size %d != %d channels" % (name, a.size, channels))
        out = self.fresh(name + "_prelu")
        self.emit("PRelu", [x, self.init(self.fresh(name + "_slope"), a.reshape(channels, 1, 1))], out)
        return out

    def _rename_last(self, tmp, final):
        # Give the last emitted node the TF node's name so later ops refer to it.
        last = self.onnx_nodes[-1]
        if last.output[0] != tmp:
            raise ConvertError("internal: unexpected node order at %s" % final)
        last.output[0] = final
        last.name = final

    def op_Prelu(self, node, ins):
        name = node["name"]
        x = self.act(ins[0], name)
        if x not in self.four_d:
            raise ConvertError("%s: Prelu on a non 4-D tensor not supported" % name)
        out = self._prelu(name, x, self.const(ins[1], name), self.shape[x][3])
        self._rename_last(out, name)
        self.shape[name] = self.shape[x]
        self.four_d.add(name)

    def _const_as_layout(self, name, c, like):
        """A constant operand broadcast against `like`, in that tensor's layout."""
        c = np.asarray(c, np.float32)
        if like in self.four_d:
            if c.ndim > 4:
                raise ConvertError("%s: constant of rank %d" % (name, c.ndim))
            c = c.reshape((1,) * (4 - c.ndim) + c.shape).transpose(NHWC_TO_NCHW)
        return self.init(self.fresh(name + "_K"), c)

    def op_AddV2(self, node, ins):
        name = node["name"]
        if len(ins) != 2:
            raise ConvertError("%s: AddV2 needs two inputs" % name)
        a, b = ins
        if a in self.consts and b in self.consts:
            raise ConvertError("%s: constant-only Add not supported" % name)
        if a in self.consts:
            a, b = b, a
        self.act(a, name)
        if b in self.consts:
            operands = [a, self._const_as_layout(name, self.consts[b], a)]
            shp = list(np.broadcast_shapes(tuple(self.shape[a]), self.consts[b].shape))
        else:
            self.act(b, name)
            if (a in self.four_d) != (b in self.four_d) or self.shape[a] != self.shape[b]:
                raise ConvertError("%s: Add of %s and %s not supported" % (name, self.shape[a], self.shape[b]))
            operands, shp = [a, b], self.shape[a]
        self.emit("Add", operands, name)
        self.shape[name] = shp
        if a in self.four_d:
            self.four_d.add(name)

    def op_MaxPool(self, node, ins):
        name = node["name"]
        x = self.act(ins[0], name)
        if x not in self.four_d:
            raise ConvertError("%s: MaxPool input must be 4-D" % name)
        k = attr_ints(node, "ksize")
        s = attr_ints(node, "strides")
        if not k or not s or k[0] != 1 or k[3] != 1 or s[0] != 1 or s[3] != 1:
            raise ConvertError("%s: ksize %s strides %s not supported" % (name, k, s))
        shp = self.shape[x]
        t, l, b, r = spatial_pads(node, shp, k[1], k[2], s, [1, 1, 1, 1])
        self.emit("MaxPool", [x], name, kernel_shape=k[1:3], strides=s[1:3], pads=[t, l, b, r])
        self.shape[name] = [shp[0], conv_out(shp[1], k[1], s[1], 1, t, b),
                            conv_out(shp[2], k[2], s[2], 1, l, r), shp[3]]
        self.four_d.add(name)

    def op_Pad(self, node, ins):
        name = node["name"]
        x = self.act(ins[0], name)
        p = np.asarray(self.const(ins[1], name), np.int64)
        shp = self.shape[x]
        if p.shape != (len(shp), 2) or (p < 0).any():
            raise ConvertError("%s: paddings %s not supported" % (name, p.tolist()))
        if len(ins) > 2 and float(np.asarray(self.const(ins[2], name)).reshape(-1)[0]) != 0.0:
            raise ConvertError("%s: non-zero pad value not supported" % name)
        order = NHWC_TO_NCHW if x in self.four_d else range(len(shp))
        begin = [int(p[i, 0]) for i in order]
        end = [int(p[i, 1]) for i in order]
        self.emit("Pad", [x, self.init(self.fresh(name + "_pads"), np.array(begin + end, np.int64))],
                  name, mode="constant")
        self.shape[name] = [d + int(p[i, 0] + p[i, 1]) for i, d in enumerate(shp)]
        if x in self.four_d:
            self.four_d.add(name)

    def _to_plain(self, name, x):
        """An NHWC view of x (a Transpose unless H and W are both 1)."""
        if x not in self.four_d:
            return x
        shp = self.shape[x]
        if shp[1] == 1 and shp[2] == 1:
            return x
        out = self.fresh(name + "_nhwc")
        self.emit("Transpose", [x], out, perm=list(NCHW_TO_NHWC))
        return out

    def op_Reshape(self, node, ins):
        name = node["name"]
        x = self.act(ins[0], name)
        target = [int(v) for v in np.asarray(self.const(ins[1], name)).reshape(-1)]
        total = int(np.prod(self.shape[x], dtype=np.int64))
        known = [d for d in target if d != -1]
        if target.count(-1) > 1 or any(d <= 0 for d in known):
            raise ConvertError("%s: reshape to %s not supported" % (name, target))
        kprod = int(np.prod(known, dtype=np.int64)) if known else 1
        if -1 in target:
            if total % kprod:
                raise ConvertError("%s: cannot reshape %s to %s" % (name, self.shape[x], target))
            target[target.index(-1)] = total // kprod
        elif kprod != total:
            raise ConvertError("%s: cannot reshape %s to %s" % (name, self.shape[x], target))
        src = self._to_plain(name, x)
        if len(target) == 4:
            raise ConvertError("%s: reshape to rank 4 not supported" % name)
        self.emit("Reshape", [src, self.init(self.fresh(name + "_shape"), np.array(target, np.int64))], name)
        self.shape[name] = target

    def op_Sigmoid(self, node, ins):
        name = node["name"]
        x = self.act(ins[0], name)
        self.emit("Sigmoid", [x], name)
        self.shape[name] = self.shape[x]
        if x in self.four_d:
            self.four_d.add(name)

    def op_ConcatV2(self, node, ins):
        name = node["name"]
        parts, axis = ins[:-1], int(np.asarray(self.const(ins[-1], name)).reshape(-1)[0])
        for p in parts:
            self.act(p, name)
        rank = len(self.shape[parts[0]])
        four = parts[0] in self.four_d
        if any((p in self.four_d) != four or len(self.shape[p]) != rank for p in parts):
            raise ConvertError("%s: mixed layouts in ConcatV2" % name)
        if not -rank <= axis < rank:
            raise ConvertError("%s: axis %d out of range" % (name, axis))
        axis %= rank
        shp = list(self.shape[parts[0]])
        for p in parts[1:]:
            s = self.shape[p]
            if any(s[i] != shp[i] for i in range(rank) if i != axis):
                raise ConvertError("%s: shapes %s do not concatenate" % (name, [self.shape[q] for q in parts]))
            shp[axis] += s[axis]
        onnx_axis = NHWC_TO_NCHW.index(axis) if four else axis
        self.emit("Concat", parts, name, axis=onnx_axis)
        self.shape[name] = shp
        if four:
            self.four_d.add(name)

    # -- outputs

    def output_names(self):
        """(tf tensor, public name) in the order the model declares them."""
        outs = self.sig.get("outputs")
        if outs:
            return [(self.ref(v["name"]), k) for k, v in outs.items()]
        consumed = set()
        for n in self.nodes:
            for i in n.get("input", []):
                r = self.ref(i)
                if r:
                    consumed.add(r)
        leaves = [n["name"] for n in self.nodes if n["op"] not in ("Const",) and n["name"] not in consumed]
        if len(leaves) == 1:
            return [(leaves[0], "output")]
        return [(l, l) for l in leaves]

    def finish(self):
        if len(self.inputs) != 1:
            raise ConvertError("expected one Placeholder, found %d" % len(self.inputs))
        in_name = self.inputs[0].name
        outputs = []
        rename = {in_name: "input"}
        self.inputs[0].name = "input"
        for tf_name, public in self.output_names():
            if tf_name not in self.shape:
                raise ConvertError("output %s is not computed" % tf_name)
            shp = self.shape[tf_name]
            if tf_name in self.four_d:
                self.emit("Transpose", [tf_name], public, perm=list(NCHW_TO_NHWC))
            else:
                # Identity outputs: rename the tensor rather than add a node.
                last = [n for n in self.onnx_nodes if tf_name in n.output]
                if last and last[0].op_type == "Identity":
                    rename[tf_name] = public
                else:
                    self.emit("Identity", [tf_name], public)
            outputs.append(helper.make_tensor_value_info(public, TensorProto.FLOAT, shp))
        for n in self.onnx_nodes:
            for i, v in enumerate(n.input):
                n.input[i] = rename.get(v, v)
            for i, v in enumerate(n.output):
                n.output[i] = rename.get(v, v)
                if i == 0:
                    n.name = n.output[0]
        # Identity nodes that only forward a tensor are dropped: point users at their source.
        alias = {}
        kept = []
        public = {o.name for o in outputs}
        for n in self.onnx_nodes:
            n.input[:] = [alias.get(v, v) for v in n.input]
            if n.op_type == "Identity" and n.output[0] not in public:
                alias[n.output[0]] = n.input[0]
                continue
            kept.append(n)
        # TF's export wrapper prefixes every name; it only costs file size.
        def short(v):
            return v.replace("StatefulPartitionedCall/", "")
        for n in kept:
            n.input[:] = [short(v) for v in n.input]
            n.output[:] = [short(v) for v in n.output]
            n.name = short(n.name)
        used = {i for n in kept for i in n.input}
        inits = []
        for k, t in self.inits.items():
            if short(k) in used:
                t.name = short(k)
                inits.append(t)
        graph = helper.make_graph(kept, "converted", self.inputs, outputs, inits)
        model = helper.make_model(graph, producer_name="model-convert",
                                  opset_imports=[helper.make_opsetid("", OPSET)])
        model.ir_version = 7
        onnx.checker.check_model(model)
        return model


def convert(json_path):
    with open(json_path) as f:
        model_json = json.load(f)
    if model_json.get("format") not in (None, "graph-model"):
        raise ConvertError("not a graph model: format %s" % model_json.get("format"))
    weights = load_weights(model_json, os.path.dirname(os.path.abspath(json_path)))
    return Converter(model_json, weights).run()


def main(argv):
    if len(argv) != 3:
        sys.stderr.write("usage: tfjs2onnx.py MODEL.json OUT.onnx\n")
        return 2
    try:
        model = convert(argv[1])
    except (ConvertError, OSError, KeyError, ValueError) as e:
        sys.stderr.write("tfjs2onnx: %s\n" % e)
        return 1
    onnx.save(model, argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
