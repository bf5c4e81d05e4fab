#!/usr/bin/python3
"""Rewrite the 256x256 face detector into the form the C++ side loads.

usage: fix_face_detection.py IN.onnx OUT.onnx

The source graph takes NHWC input and returns its stride-16 and stride-32
heads as four separate tensors. OpenCV's DNN runs it, but callers want one
NCHW blob in and two tensors out, so this:
  * drops the leading NHWC->NCHW Transpose and declares input "input" as
    1x3x256x256 (RGB, [-1,1]);
  * replaces each ConstantOfShape+Concat channel padding with a Pad on the
    channel axis (same zeros, no shape-computing op);
  * rewrites any Clip whose bounds come as inputs into Relu with scalar
    Add/Mul (OpenCV rejects input-given bounds);
  * concatenates the heads in anchor order (stride 16 first) into
    "regressors" 1x896x16 and "classificators" 1x896x1, in that order.
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, TensorProto


def fail(msg):
    sys.stderr.write("fix_face_detection: %s\n" % msg)
    sys.exit(1)


def clip_as_supported(n, x, inits, new_inits):
    """Clip with bound inputs -> Relu plus scalar Add/Mul, which OpenCV takes
    (it rejects Clip's bound inputs and a Min/Max with a constant operand).
    max(x, lo) = relu(x - lo) + lo;  min(x, hi) = hi - relu(hi - x)."""
    def bound(i):
        if len(n.input) <= i or not n.input[i]:
            return None
        if n.input[i] not in inits:
            fail("Clip %s: bound %s is not a constant" % (n.output[0], n.input[i]))
        return float(np.asarray(inits[n.input[i]]).reshape(-1)[0])

    lo, hi = bound(1), bound(2)
    # Exporters write "no bound" as +-FLT_MAX; the subtraction form would
    # lose all precision there. Elsewhere the error is about ulp(|bound|).
    if lo is not None and lo <= -1e30:
        lo = None
    if hi is not None and hi >= 1e30:
        hi = None
    out = n.output[0]
    nodes = []
    count = [0]

    def tmp():
        count[0] += 1
        return "%s_clip%d" % (out, count[0])

    def scalar(v):
        name = tmp()
        new_inits.append(numpy_helper.from_array(np.array([v], np.float32), name))
        return name

    def step(op, inputs, last):
        o = out if last else tmp()
        nodes.append(helper.make_node(op, inputs, [o]))
        return o

    if lo is not None:
        if lo == 0.0:
            x = step("Relu", [x], hi is None)
        else:
            x = step("Add", [x, scalar(-lo)], False)
            x = step("Relu", [x], False)
            x = step("Add", [x, scalar(lo)], hi is None)
    if hi is not None:
        x = step("Mul", [x, scalar(-1.0)], False)
        x = step("Add", [x, scalar(hi)], False)
        x = step("Relu", [x], False)
        x = step("Mul", [x, scalar(-1.0)], False)
        x = step("Add", [x, scalar(hi)], True)
    if lo is None and hi is None:
        nodes.append(helper.make_node("Identity", [x], [out]))
    return nodes


def value_shape(vi):
    return [d.dim_value for d in vi.type.tensor_type.shape.dim]


def main(argv):
    if len(argv) != 3:
        fail("usage: fix_face_detection.py IN.onnx OUT.onnx")
    model = onnx.load(argv[1])
    g = model.graph
    inits = {i.name: numpy_helper.to_array(i) for i in g.initializer}
    if len(g.input) != 1:
        fail("expected one graph input")
    old_in = g.input[0].name
    shp = value_shape(g.input[0])
    if shp != [1, 256, 256, 3]:
        fail("expected 1x256x256x3 input, got %s" % shp)

    # The graph starts with Transpose(NHWC->NCHW); its output becomes the input.
    first = [n for n in g.node if old_in in n.input]
    if len(first) != 1 or first[0].op_type != "Transpose" or \
            list(helper.get_attribute_value(first[0].attribute[0])) != [0, 3, 1, 2]:
        fail("expected the input to feed a single NHWC->NCHW Transpose")
    rename = {first[0].output[0]: "input"}

    produced_by = {}
    for n in g.node:
        for o in n.output:
            produced_by[o] = n

    new_nodes = []
    new_inits = list(g.initializer)
    drop_inits = set()
    skip = {id(first[0])}
    pad_extra = {}  # Concat output name -> zero channels appended
    # ConstantOfShape feeding a channel Concat: a zero channel pad.
    for n in g.node:
        if n.op_type != "Concat" or len(n.input) != 2:
            continue
        src = produced_by.get(n.input[1])
        if src is None or src.op_type != "ConstantOfShape":
            continue
        axis = helper.get_attribute_value(n.attribute[0])
        if axis != 1:
            fail("channel padding on axis %d unexpected" % axis)
        val = [a for a in src.attribute if a.name == "value"]
        if val and float(numpy_helper.to_array(val[0].t).reshape(-1)[0]) != 0.0:
            fail("non-zero ConstantOfShape padding")
        extra = int(inits[src.input[0]][1])
        skip.add(id(src))
        drop_inits.add(src.input[0])
        pad_extra[n.output[0]] = extra

    def r(name):
        return rename.get(name, name)

    for n in g.node:
        if id(n) in skip:
            continue
        if n.op_type == "Concat" and n.output[0] in pad_extra:
            pads_name = n.output[0] + "_pads"
            new_inits.append(numpy_helper.from_array(
                np.array([0, 0, 0, 0, 0, pad_extra[n.output[0]], 0, 0], np.int64), pads_name))
            new_nodes.append(helper.make_node("Pad", [r(n.input[0]), pads_name],
                                              list(n.output), mode="constant",
                                              name=n.name or n.output[0]))
            continue
        if n.op_type == "Clip" and len(n.input) > 1:
            new_nodes.extend(clip_as_supported(n, r(n.input[0]), inits, new_inits))
            continue
        n2 = onnx.NodeProto()
        n2.CopyFrom(n)
        for i, name in enumerate(n2.input):
            n2.input[i] = r(name)
        new_nodes.append(n2)

    # Heads: classify the four outputs by their shape.
    heads = {}
    for o in g.output:
        s = value_shape(o)
        heads[(s[1], s[2])] = o.name
    need = [(512, 16), (384, 16), (512, 1), (384, 1)]
    if sorted(heads) != sorted(need):
        fail("unexpected head shapes %s" % sorted(heads))
    new_nodes.append(helper.make_node("Concat", [heads[(512, 16)], heads[(384, 16)]],
                                      ["regressors"], axis=1, name="regressors"))
    new_nodes.append(helper.make_node("Concat", [heads[(512, 1)], heads[(384, 1)]],
                                      ["classificators"], axis=1, name="classificators"))

    used = set()
    for n in new_nodes:
        used.update(n.input)
    new_inits = [i for i in new_inits if i.name not in drop_inits and i.name in used]

    graph = helper.make_graph(
        new_nodes, "face_detection",
        [helper.make_tensor_value_info("input", TensorProto.FLOAT, [1, 3, 256, 256])],
        [helper.make_tensor_value_info("regressors", TensorProto.FLOAT, [1, 896, 16]),
         helper.make_tensor_value_info("classificators", TensorProto.FLOAT, [1, 896, 1])],
        new_inits)
    out = helper.make_model(graph, producer_name="model-convert",
                            opset_imports=[helper.make_opsetid("", 12)])
    out.ir_version = 7
    onnx.checker.check_model(out)
    onnx.save(out, argv[2])


if __name__ == "__main__":
    main(sys.argv)
