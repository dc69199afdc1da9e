"""Rewrites of ONNX graphs into the subset that OpenCV 4.6's importer accepts.

OpenCV 4.6 rejects float16 initialisers, Shape on inputs whose size it does not know, and Clip
with its bounds given as inputs. So: every float16 tensor becomes float32 and the Casts between
floating types go; the input gets a fixed shape and every size computation that then depends on
constants only is folded into a constant; Clip bounds become attributes (and the converter's
ReLU6 becomes such a Clip), which OpenCV fuses into convolutions.
"""

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper, shape_inference

import onnx_ref

FLOATS = (TensorProto.FLOAT, TensorProto.FLOAT16, TensorProto.DOUBLE)
# operators cheap enough to evaluate here when all their inputs are constant
FOLDABLE = {"Shape", "Slice", "Concat", "Gather", "Unsqueeze", "Squeeze", "Cast", "Mul", "Add", "Sub",
            "Div", "Reshape", "Constant"}


def _rename_inputs(graph, renames):
    for n in graph.node:
        for k, name in enumerate(n.input):
            while name in renames:
                name = renames[name]
            n.input[k] = name


def sort_nodes(model):
    order = onnx_ref.topological(model.graph)
    copies = [onnx.NodeProto.FromString(n.SerializeToString()) for n in order]
    del model.graph.node[:]
    model.graph.node.extend(copies)
    return model


def to_float32(model):
    """float16 weights to float32, floating Casts dropped, float16 value types to float32."""
    sort_nodes(model)
    graph = model.graph
    for t in graph.initializer:
        if t.data_type == TensorProto.FLOAT16:
            t.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(t).astype(np.float32), t.name))
    for n in graph.node:
        if n.op_type == "Constant":
            for a in n.attribute:
                if a.name == "value" and a.t.data_type == TensorProto.FLOAT16:
                    a.t.CopyFrom(numpy_helper.from_array(numpy_helper.to_array(a.t).astype(np.float32)))
    for v in list(graph.input) + list(graph.output) + list(graph.value_info):
        if v.type.tensor_type.elem_type == TensorProto.FLOAT16:
            v.type.tensor_type.elem_type = TensorProto.FLOAT
    outputs = {o.name for o in graph.output}
    # a Cast that makes a graph output hands that name to the tensor it reads; other floating
    # Casts vanish and their readers read the Cast's input
    renames, out_renames, keep = {}, {}, []
    for n in graph.node:
        to = next((a.i for a in n.attribute if a.name == "to"), None)
        if n.op_type == "Cast" and to in FLOATS:
            if n.output[0] in outputs:
                out_renames[n.input[0]] = n.output[0]
            else:
                renames[n.output[0]] = n.input[0]
            continue
        keep.append(n)
    del graph.node[:]
    graph.node.extend(keep)
    _rename_inputs(graph, renames)
    for n in graph.node:
        for k, name in enumerate(n.output):
            n.output[k] = out_renames.get(name, name)
        for k, name in enumerate(n.input):
            n.input[k] = out_renames.get(name, name)
    del graph.value_info[:]
    return model


def set_input_shape(model, shape):
    dims = model.graph.input[0].type.tensor_type.shape.dim
    for d, v in zip(dims, shape):
        d.Clear()
        d.dim_value = v
    for o in model.graph.output:
        for d in o.type.tensor_type.shape.dim:
            d.Clear()
    del model.graph.value_info[:]
    return model


def _static_shapes(model):
    inferred = shape_inference.infer_shapes(model)
    shapes = {}
    for v in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        dims = v.type.tensor_type.shape.dim
        if v.type.tensor_type.HasField("shape") and all(d.HasField("dim_value") for d in dims):
            shapes[v.name] = [d.dim_value for d in dims]
    return shapes


def fold_constants(model):
    """Folds Constant nodes into initialisers, Shape of statically shaped tensors into constants,
    and every cheap node whose inputs are all constant, until nothing changes."""
    graph = model.graph
    while True:
        consts = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
        shapes = None
        changed = False
        keep = []
        for n in graph.node:
            value = None
            if n.op_type == "Constant":
                value = onnx_ref.eval_node(n, [])
            elif n.op_type == "Shape" and n.input[0] not in consts:
                if shapes is None:
                    shapes = _static_shapes(model)
                if n.input[0] in shapes:
                    value = np.array(shapes[n.input[0]], np.int64)
            elif n.op_type in FOLDABLE and all(i == "" or i in consts for i in n.input):
                value = onnx_ref.eval_node(n, [consts[i] if i else None for i in n.input])
            if value is None:
                keep.append(n)
                continue
            consts[n.output[0]] = value
            graph.initializer.append(numpy_helper.from_array(np.asarray(value), n.output[0]))
            changed = True
        del graph.node[:]
        graph.node.extend(keep)
        if not changed:
            break
    prune(model)
    return model


def prune(model):
    """Drops nodes and initialisers that no graph output depends on."""
    graph = model.graph
    needed = {o.name for o in graph.output}
    keep = []
    for n in reversed(graph.node):
        if any(o in needed for o in n.output):
            keep.append(n)
            needed.update(i for i in n.input if i)
    del graph.node[:]
    graph.node.extend(reversed(keep))
    inits = [t for t in graph.initializer if t.name in needed]
    del graph.initializer[:]
    graph.initializer.extend(inits)
    return model


def keep_outputs(model, names):
    outs = [o for o in model.graph.output if o.name in names]
    del model.graph.output[:]
    model.graph.output.extend(outs)
    return prune(model)


def clip_bounds_as_attributes(model):
    """Clip(x, lo, hi) with constant bounds -> Clip(x) with min and max as attributes.

    OpenCV 4.6 rejects Clip bounds given as inputs; bounds as attributes (ONNX before opset 11)
    it reads as its ReLU6 layer with those bounds, fused into the convolution before it. The
    result no longer passes the checker at the model's opset: check the model before this, and
    check the file against the reference in OpenCV after it."""
    graph = model.graph
    consts = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    nodes = []
    for n in graph.node:
        if n.op_type != "Clip":
            nodes.append(n)
            continue
        attrs = {a.name: helper.get_attribute_value(a) for a in n.attribute}
        bounds = [attrs.get("min"), attrs.get("max")]
        for k, i in enumerate(n.input[1:3]):
            if i:
                if i not in consts:
                    raise ValueError(f"Clip {n.name}: bound {i} is not constant")
                bounds[k] = float(consts[i])
        lo, hi = bounds
        if lo is None or hi is None:
            raise ValueError(f"Clip {n.name}: a one-sided Clip is not handled")
        nodes.append(helper.make_node("Clip", [n.input[0]], [n.output[0]], name=n.name,
                                      min=float(lo), max=float(hi)))
    del graph.node[:]
    graph.node.extend(nodes)
    prune(model)
    return model


def relu6_as_opencv_clip(model):
    """Relu(x) - Relu(x - 6), the converter's valid form of ReLU6 -> Clip(x) with min 0 and max 6
    as attributes.

    Bounds as attributes are ONNX before opset 11, so the result no longer passes the checker at
    the model's opset; OpenCV 4.6 reads such a Clip as its own ReLU6 layer and fuses it into the
    convolution before it, where the four-node form costs four passes over the tensor (the pose
    and hand networks run about 25% faster). Used last, on the file OpenCV is checked against
    the reference with. Returns how many were replaced."""
    graph = model.graph
    consts = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    producer = {o: n for n in graph.node for o in n.output}
    uses = {}
    for n in graph.node:
        for i in n.input:
            uses[i] = uses.get(i, 0) + 1
    for o in graph.output:
        uses[o.name] = uses.get(o.name, 0) + 1
    dropped, replaced = set(), {}
    for n in graph.node:
        if n.op_type != "Sub" or len(n.input) != 2:
            continue
        relu, shifted_relu = producer.get(n.input[0]), producer.get(n.input[1])
        if not (relu and shifted_relu and relu.op_type == "Relu" and shifted_relu.op_type == "Relu"):
            continue
        x = relu.input[0]
        shift = producer.get(shifted_relu.input[0])
        if not (shift and shift.op_type == "Sub" and shift.input[0] == x and shift.input[1] in consts
                and consts[shift.input[1]].size == 1 and float(consts[shift.input[1]]) == 6.0):
            continue
        if any(uses.get(o, 0) != 1 for o in (relu.output[0], shifted_relu.output[0], shift.output[0])):
            continue
        replaced[id(n)] = helper.make_node("Clip", [x], [n.output[0]], name=n.name, min=0.0, max=6.0)
        dropped.update((id(relu), id(shifted_relu), id(shift)))
    nodes = [replaced.get(id(n), n) for n in graph.node if id(n) not in dropped]
    del graph.node[:]
    graph.node.extend(nodes)
    prune(model)
    return len(replaced)


def resize_sizes(model):
    """{Resize node name: (index in node list, constant 'sizes' value)}"""
    consts = {t.name: numpy_helper.to_array(t) for t in model.graph.initializer}
    out = {}
    for k, n in enumerate(model.graph.node):
        if n.op_type == "Resize" and len(n.input) > 3 and n.input[3] in consts:
            out[n.name] = (k, consts[n.input[3]])
    return out


def set_constant(model, name, value):
    for k, t in enumerate(model.graph.initializer):
        if t.name == name:
            model.graph.initializer[k].CopyFrom(numpy_helper.from_array(np.asarray(value), name))
            return
    raise KeyError(name)


def save(model, path):
    onnx.checker.check_model(model)
    onnx.save(model, path)


def _window_out(size, k, s, p0, p1, d=1, ceil_mode=False):
    span = size + p0 + p1 - d * (k - 1) - 1
    o = (-(-span // s) if ceil_mode else span // s) + 1
    if ceil_mode and (o - 1) * s >= size + p0:
        o -= 1
    return o


def retarget_resizes(model, height, width):
    """Sets the input to height x width and recomputes every Resize's target size.

    Each Resize of these decoders brings a coarse map up to the size of the skip connection it is
    concatenated with (or, at the end, to the input size); the sizes baked into the file hold for
    one input size only, and ceil-mode pooling makes them other than a plain scaling elsewhere."""
    graph = model.graph
    attrs = {n.name: {a.name: helper.get_attribute_value(a) for a in n.attribute} for n in graph.node}
    consumers = {}
    for n in graph.node:
        for i in n.input:
            consumers.setdefault(i, []).append(n)
    old_hw = [d.dim_value for d in graph.input[0].type.tensor_type.shape.dim][2:]
    size = {graph.input[0].name: (height, width)}
    for n in graph.node:
        a = attrs[n.name]
        src = size.get(n.input[0])
        if n.op_type in ("Conv", "MaxPool", "AveragePool"):
            k = a["kernel_shape"]
            s = a.get("strides", [1, 1])
            p = a.get("pads", [0, 0, 0, 0])
            dl = a.get("dilations", [1, 1])
            ceil_mode = bool(a.get("ceil_mode", 0))
            size[n.output[0]] = tuple(_window_out(src[i], k[i], s[i], p[i], p[i + 2], dl[i], ceil_mode)
                                      for i in range(2))
        elif n.op_type == "Resize":
            _, old = resize_sizes(model)[n.name]
            target = None
            for c in consumers.get(n.output[0], []):
                others = [size[i] for i in c.input if i != n.output[0] and i in size]
                if c.op_type in ("Concat", "Add") and others:
                    target = others[0]
            if target is None and list(old[2:]) == old_hw:
                target = (height, width)
            if target is None:
                raise ValueError(f"cannot work out the target size of {n.name}")
            set_constant(model, n.input[3], np.array([old[0], old[1], target[0], target[1]], np.int64))
            size[n.output[0]] = target
        else:
            size[n.output[0]] = src
    set_input_shape(model, [1, 3, height, width])
    return model



def layer_norms_as_matmuls(model):
    """Layer normalisation over the last axis, as the exporter writes it out (ReduceMean, Sub,
    Pow 2, ReduceMean, Add epsilon, Sqrt, Div, Mul by the scale, Add the shift), -> the same in
    products with constant matrices, which OpenCV 4.6 runs on 3-D tensors where it cannot reduce
    over the last axis or multiply by a constant per element of it:
        c = x @ (I - 1/C)           (x less its mean)
        v = (c * c) @ (1/C)         (its variance, in every element)
        y = (c / sqrt(v + eps)) @ diag(scale) + shift
    Returns how many were replaced."""
    graph = model.graph
    consts = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    readers = {}
    for n in graph.node:
        for i in n.input:
            readers.setdefault(i, []).append(n)

    def only(name, op):
        found = [r for r in readers.get(name, []) if r.op_type == op]
        return found[0] if len(found) == 1 and len(readers[name]) == len(found) else None

    def attr(n, name, fallback):
        return next((helper.get_attribute_value(a) for a in n.attribute if a.name == name), fallback)

    dropped, added = set(), {}
    for mean in graph.node:
        if mean.op_type != "ReduceMean" or list(attr(mean, "axes", [])) != [-1]:
            continue
        x = mean.input[0]
        sub = only(mean.output[0], "Sub")
        if sub is None or list(sub.input) != [x, mean.output[0]]:
            continue
        users = readers.get(sub.output[0], [])
        square = next((r for r in users if r.op_type == "Pow"), None)
        divide = next((r for r in users if r.op_type == "Div"), None)
        if len(users) != 2 or square is None or divide is None or \
                float(consts.get(square.input[1], 0)) != 2.0:
            continue
        variance = only(square.output[0], "ReduceMean")
        epsilon = variance and only(variance.output[0], "Add")
        root = epsilon and only(epsilon.output[0], "Sqrt")
        scale = only(divide.output[0], "Mul")
        shift = scale and only(scale.output[0], "Add")
        if not (root and shift and divide.input[1] == root.output[0]
                and epsilon.input[1] in consts and scale.input[1] in consts
                and shift.input[1] in consts):
            continue
        gamma, beta = consts[scale.input[1]], consts[shift.input[1]]
        channels = gamma.shape[-1]
        if gamma.shape != (channels,) or beta.shape != (channels,):
            continue
        base = mean.output[0]
        eye = np.eye(channels, dtype=np.float32)
        average = np.full((channels, channels), 1.0 / channels, np.float32)
        graph.initializer.extend([
            numpy_helper.from_array(eye - average, base + "/centre"),
            numpy_helper.from_array(average, base + "/mean"),
            numpy_helper.from_array(np.asarray(consts[epsilon.input[1]], np.float32), base + "/eps"),
            numpy_helper.from_array(np.diag(gamma).astype(np.float32), base + "/scale"),
            numpy_helper.from_array(beta.astype(np.float32), base + "/shift"),
        ])
        added[id(shift)] = [
            helper.make_node("MatMul", [x, base + "/centre"], [base + "/centred"]),
            helper.make_node("Mul", [base + "/centred", base + "/centred"], [base + "/squared"]),
            helper.make_node("MatMul", [base + "/squared", base + "/mean"], [base + "/variance"]),
            helper.make_node("Add", [base + "/variance", base + "/eps"], [base + "/padded"]),
            helper.make_node("Sqrt", [base + "/padded"], [base + "/deviation"]),
            helper.make_node("Div", [base + "/centred", base + "/deviation"], [base + "/normal"]),
            helper.make_node("MatMul", [base + "/normal", base + "/scale"], [base + "/scaled"]),
            helper.make_node("Add", [base + "/scaled", base + "/shift"], [shift.output[0]]),
        ]
        dropped.update(id(n) for n in (mean, sub, square, variance, epsilon, root, divide, scale,
                                        shift))
    nodes = []
    for n in graph.node:
        nodes.extend(added.get(id(n), []))
        if id(n) not in dropped:
            nodes.append(n)
    del graph.node[:]
    graph.node.extend(nodes)
    prune(model)
    return len(added)


def free_width(model, width, stride):
    """Lets a network folded for one input width run at any other: every reshape target that
    holds the folded width's sequence length (width / stride) gets -1 there instead, and each
    Squeeze becomes a Reshape of that form (OpenCV 4.6 turns a Squeeze into a reshape to the
    shape it saw when loading the file). The file keeps the folded width as its input's size;
    OpenCV then runs it on whatever width it is given."""
    length = width // stride
    graph = model.graph
    shapes = _static_shapes(model)
    for n in graph.node:
        if n.op_type == "Squeeze":
            name = n.output[0] + "/shape"
            graph.initializer.append(numpy_helper.from_array(np.array(shapes[n.output[0]], np.int64),
                                                             name))
            n.op_type = "Reshape"
            del n.attribute[:]
            del n.input[1:]
            n.input.append(name)
    targets = {n.input[1] for n in graph.node if n.op_type == "Reshape"}
    for k, t in enumerate(graph.initializer):
        if t.name not in targets:
            continue
        value = numpy_helper.to_array(t).copy()
        free = value == length
        if free.sum() > 1 or (free.any() and (value == -1).any()):
            raise ValueError(f"reshape target {t.name} {value.tolist()} has no single free axis")
        value[free] = -1
        graph.initializer[k].CopyFrom(numpy_helper.from_array(value, t.name))
    return model
