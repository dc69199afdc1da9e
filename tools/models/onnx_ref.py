"""A small NumPy interpreter for ONNX graphs, used as the independent reference for rewritten ONNX
files. It runs the ORIGINAL graph as written (its Shape/Slice/Concat size computations, its Casts,
its Clip inputs), in float32 throughout, so a fault in a rewrite shows up as a difference.
"""

import numpy as np
from onnx import helper, numpy_helper

import npeval


def _attrs(node):
    return {a.name: helper.get_attribute_value(a) for a in node.attribute}


def _nchw(x):
    return np.ascontiguousarray(x.transpose(0, 2, 3, 1))


def _back(x):
    return np.ascontiguousarray(x.transpose(0, 3, 1, 2))


def _conv(node, x, w, b=None):
    a = _attrs(node)
    k = w.shape[2:]
    strides = a.get("strides", [1, 1])
    dil = a.get("dilations", [1, 1])
    pads = a.get("pads", [0, 0, 0, 0])
    if a.get("auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET"):
        raise NotImplementedError("auto_pad")
    group = a.get("group", 1)
    p = (pads[0], pads[2], pads[1], pads[3])
    xh = _nchw(x)
    if group == 1:
        y = npeval.conv2d(xh, np.ascontiguousarray(w.transpose(0, 2, 3, 1)), b, strides, dil, p)
    elif group == x.shape[1] and w.shape[1] == 1:
        y = npeval.depthwise_conv2d(xh, np.ascontiguousarray(w.transpose(1, 2, 3, 0)), b, strides,
                                    dil, p)
    else:
        raise NotImplementedError(f"Conv group {group}")
    return _back(y)


def _pool(node, x, kind):
    a = _attrs(node)
    pads = a.get("pads", [0, 0, 0, 0])
    y = npeval.pool2d(_nchw(x), kind, a["kernel_shape"], a.get("strides", [1, 1]),
                      (pads[0], pads[2], pads[1], pads[3]), bool(a.get("ceil_mode", 0)))
    return _back(y)


def _resize(node, x, roi=None, scales=None, sizes=None):
    a = _attrs(node)
    mode = a.get("mode", b"nearest")
    mode = mode.decode() if isinstance(mode, bytes) else mode
    ctm = a.get("coordinate_transformation_mode", b"half_pixel")
    ctm = ctm.decode() if isinstance(ctm, bytes) else ctm
    if sizes is not None and sizes.size:
        oh, ow = int(sizes[2]), int(sizes[3])
    else:
        oh, ow = int(x.shape[2] * scales[2]), int(x.shape[3] * scales[3])
    if mode == "linear":
        y = npeval.resize_bilinear(_nchw(x), oh, ow, half_pixel=ctm in ("half_pixel", "pytorch_half_pixel"),
                                   align_corners=ctm == "align_corners")
        return _back(y)
    if mode == "nearest" and oh % x.shape[2] == 0 and ow % x.shape[3] == 0:
        return x.repeat(oh // x.shape[2], axis=2).repeat(ow // x.shape[3], axis=3)
    raise NotImplementedError(f"Resize {mode} {ctm}")


def _slice(x, starts, ends, axes=None, steps=None):
    axes = range(len(starts)) if axes is None else axes
    steps = [1] * len(starts) if steps is None else steps
    index = [slice(None)] * x.ndim
    for s, e, ax, st in zip(starts, ends, axes, steps):
        index[int(ax)] = slice(int(s), int(max(min(e, 2**62), -(2**62))), int(st))
    return x[tuple(index)]


def eval_node(n, ins):
    """Evaluates one node on NumPy inputs (None for an omitted optional input)."""
    a = _attrs(n)
    op = n.op_type
    if op == "Constant":
        t = a["value"]
        r = numpy_helper.to_array(t)
        r = r.astype(np.float32) if r.dtype == np.float16 else r
    elif op == "Cast":
        # floating casts keep float32: the reference evaluates the network in float32
        r = ins[0].astype(np.float32) if a["to"] in (1, 10, 11) else ins[0].astype(np.int64)
    elif op == "Conv":
        r = _conv(n, *ins)
    elif op == "Relu":
        r = np.maximum(ins[0], 0)
    elif op == "Sigmoid":
        r = npeval.sigmoid(ins[0])
    elif op == "HardSigmoid":
        r = np.clip(a.get("alpha", 0.2) * ins[0] + a.get("beta", 0.5), 0, 1).astype(np.float32)
    elif op == "Clip":
        lo = ins[1] if len(ins) > 1 and ins[1] is not None else a.get("min", -np.inf)
        hi = ins[2] if len(ins) > 2 and ins[2] is not None else a.get("max", np.inf)
        r = np.clip(ins[0], lo, hi)
    elif op == "MaxPool":
        r = _pool(n, ins[0], "max")
    elif op == "AveragePool":
        r = _pool(n, ins[0], "avg")
    elif op == "GlobalAveragePool":
        r = ins[0].mean(axis=(2, 3), keepdims=True)
    elif op == "Add":
        r = ins[0] + ins[1]
    elif op == "Sub":
        r = ins[0] - ins[1]
    elif op == "Mul":
        r = ins[0] * ins[1]
    elif op == "Div":
        r = ins[0] / ins[1]
    elif op == "Pow":
        r = np.power(ins[0], ins[1])
    elif op == "Sqrt":
        r = np.sqrt(ins[0])
    elif op == "MatMul":
        r = np.matmul(ins[0], ins[1])
    elif op == "ReduceMean":
        axes = a.get("axes")
        r = ins[0].mean(axis=None if axes is None else tuple(axes),
                        keepdims=bool(a.get("keepdims", 1)))
    elif op == "Softmax":
        # Only over the last axis, where every opset agrees (before 13 it spans the axes from
        # `axis` on; the default axis differs too).
        if a.get("axis") not in (-1, ins[0].ndim - 1):
            raise NotImplementedError("Softmax over another axis than the last")
        e = np.exp(ins[0] - ins[0].max(axis=-1, keepdims=True))
        r = e / e.sum(axis=-1, keepdims=True)
    elif op == "Concat":
        r = np.concatenate(ins, axis=a["axis"])
    elif op == "Shape":
        r = np.array(ins[0].shape, np.int64)
    elif op == "Slice":
        if len(ins) == 1:  # opset 9: the bounds are attributes
            r = _slice(ins[0], a["starts"], a["ends"], a.get("axes"))
        else:
            r = _slice(ins[0], *[None if v is None else v.tolist() for v in ins[1:]])
    elif op == "Squeeze":
        axes = ins[1].tolist() if len(ins) > 1 and ins[1] is not None else a.get("axes")
        r = np.squeeze(ins[0], axis=None if axes is None else tuple(axes))
    elif op == "Gather":
        r = np.take(ins[0], ins[1], axis=a.get("axis", 0))
    elif op == "Unsqueeze":
        r = ins[0]
        for ax in sorted(ins[1].tolist() if len(ins) > 1 else a["axes"]):
            r = np.expand_dims(r, ax)
    elif op == "Reshape":
        r = ins[0].reshape([d if d != 0 else ins[0].shape[k] for k, d in enumerate(ins[1].tolist())])
    elif op == "ConstantOfShape":
        fill = numpy_helper.to_array(a["value"]) if "value" in a else np.zeros(1, np.float32)
        r = np.full([int(v) for v in ins[0]], fill.ravel()[0], fill.dtype)
    elif op == "Transpose":
        r = ins[0].transpose(a["perm"])
    elif op == "Resize":
        r = _resize(n, *ins)
    elif op == "BatchNormalization":
        x, s, b, m, v = ins
        eps = a.get("epsilon", 1e-5)
        sh = (1, -1, 1, 1)
        r = (x - m.reshape(sh)) / np.sqrt(v.reshape(sh) + eps) * s.reshape(sh) + b.reshape(sh)
    elif op == "ConvTranspose":
        x, w = ins[0], ins[1]
        b = ins[2] if len(ins) > 2 else None
        st = a.get("strides", [1, 1])
        pads = a.get("pads", [0, 0, 0, 0])
        if a.get("group", 1) != 1 or any(a.get("output_padding", [0, 0])):
            raise NotImplementedError("ConvTranspose form")
        wt = np.ascontiguousarray(w.transpose(1, 2, 3, 0))  # IOHW -> OHWI
        full_h = (x.shape[2] - 1) * st[0] + w.shape[2]
        full_w = (x.shape[3] - 1) * st[1] + w.shape[3]
        r = _back(npeval.transpose_conv2d(_nchw(x), wt, b, st, full_h - pads[0] - pads[2],
                                          full_w - pads[1] - pads[3], pads[0], pads[1]))
    else:
        raise NotImplementedError(f"reference evaluation lacks {op}")
    if r.dtype.kind == "f":
        r = r.astype(np.float32)
    return r


def topological(graph):
    """The graph's nodes ordered so each comes after the producers of its inputs (exported files
    do not always list them so)."""
    produced = {o: n for n in graph.node for o in n.output}
    order, state = [], {}
    for root in graph.node:
        stack = [(root, False)]
        while stack:
            n, expanded = stack.pop()
            key = id(n)
            if expanded:
                state[key] = 2
                order.append(n)
                continue
            if state.get(key):
                continue
            state[key] = 1
            stack.append((n, True))
            for i in n.input:
                p = produced.get(i)
                if p is not None and not state.get(id(p)):
                    stack.append((p, False))
    return order


def run(model, feeds, outputs):
    """Evaluates `outputs` of model.graph for the given {input name: array} feeds."""
    graph = model.graph
    values = {t.name: numpy_helper.to_array(t).astype(np.float32)
              if t.data_type in (1, 10) else numpy_helper.to_array(t) for t in graph.initializer}
    values.update({k: np.asarray(v, np.float32) for k, v in feeds.items()})
    producer = {o: n for n in graph.node for o in n.output}
    needed, stack = set(), list(outputs)
    while stack:
        name = stack.pop()
        if name in needed or name not in producer:
            continue
        needed.add(name)
        stack.extend(i for i in producer[name].input if i)
    nodes = [n for n in topological(graph) if any(o in needed for o in n.output)]
    last_use = {}
    for index, n in enumerate(nodes):
        for i in n.input:
            last_use[i] = index
    for index, n in enumerate(nodes):
        ins = [values[i] if i else None for i in n.input]
        values[n.output[0]] = eval_node(n, ins)
        for i in n.input:
            if last_use.get(i) == index and i not in outputs and i not in feeds and i in values \
                    and i in producer:
                del values[i]
    return [values[o] for o in outputs]
