"""TFLite -> ONNX converter for the float networks used here, emitting graphs OpenCV 4.6 runs.

The TFLite graph is NHWC; the ONNX graph is NCHW. The converter tracks for every TFLite tensor
whether its ONNX value holds it in NCHW order ("nchw", 4-D activations) or in TFLite's own element
order ("plain": vectors, matrices, reshaped results), and inserts a Transpose only where an
operator needs the other order. Weights pass through DEQUANTIZE (float16) and DENSIFY (sparse)
in the file; those are evaluated here and become float32 initialisers. Reshapes keep the batch
dimension free (-1) so a batch of several pictures runs where the graph allows it.

The graph input is called "input" (NCHW float32, 1x3xHxW); outputs keep TFLite's shapes and
element order, under the names given by the caller.

`reference()` evaluates the original TFLite graph in NumPy (NHWC), operator by operator, straight
from the operators' definitions; build.py compares it with OpenCV's run of the converted file.

Usage: tflite2onnx.py MODEL.tflite OUT.onnx
"""

import struct
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

import npeval
import tflite_file

ADD, AVERAGE_POOL_2D, CONCATENATION, CONV_2D, DEPTHWISE_CONV_2D, DEPTH_TO_SPACE, DEQUANTIZE = \
    0, 1, 2, 3, 4, 5, 6
FULLY_CONNECTED, LOGISTIC, MAX_POOL_2D, MUL, RELU, RELU6, RESHAPE, RESIZE_BILINEAR = \
    9, 14, 17, 18, 19, 21, 22, 23
PAD, MEAN, STRIDED_SLICE, PRELU, HARD_SWISH, DENSIFY = 34, 40, 45, 54, 117, 124
TRANSPOSE_CONV_BIAS = "Convolution2DTransposeBias"
# the attention face mesh's operators: no ONNX runtime has them, so the graph is cut there and
# the program computes them between the network passes (see mesh_cut.py)
LANDMARKS_TO_MATRIX = "Landmarks2TransformMatrix"
TRANSFORM_TENSOR = "TransformTensorBilinear"
TRANSFORM_LANDMARKS = "TransformLandmarks"
MESH_OPERATORS = (LANDMARKS_TO_MATRIX, TRANSFORM_TENSOR, TRANSFORM_LANDMARKS)

# fused activation codes
ACT_NONE, ACT_RELU, ACT_RELU6 = 0, 1, 3
OPSET = 14


class ConvertError(Exception):
    pass


# ---- operator options ------------------------------------------------------------------------

def conv_options(op):
    o = op.options
    return dict(padding=o.scalar(0, "b"), stride=(o.scalar(2, "i", 1), o.scalar(1, "i", 1)),
                act=o.scalar(3, "b"), dilation=(o.scalar(5, "i", 1), o.scalar(4, "i", 1)))


def depthwise_options(op):
    o = op.options
    return dict(padding=o.scalar(0, "b"), stride=(o.scalar(2, "i", 1), o.scalar(1, "i", 1)),
                act=o.scalar(4, "b"), dilation=(o.scalar(6, "i", 1), o.scalar(5, "i", 1)))


def pool_options(op):
    o = op.options
    return dict(padding=o.scalar(0, "b"), stride=(o.scalar(2, "i", 1), o.scalar(1, "i", 1)),
                kernel=(o.scalar(4, "i", 1), o.scalar(3, "i", 1)), act=o.scalar(5, "b"))


def strided_slice_options(op):
    o = op.options
    masks = [o.scalar(i, "i", 0) for i in range(5)] if o is not None else [0] * 5
    return dict(begin_mask=masks[0], end_mask=masks[1], ellipsis_mask=masks[2],
                new_axis_mask=masks[3], shrink_axis_mask=masks[4])


def is_identity_slice(graph, op):
    """Whether a STRIDED_SLICE keeps its whole input (begin 0, end the size, stride 1)."""
    shape = graph.tensors[op.inputs[0]].shape
    begin, end, strides = (np.ravel(graph.tensors[i].data) for i in op.inputs[1:4])
    o = strided_slice_options(op)
    if o["ellipsis_mask"] or o["new_axis_mask"] or o["shrink_axis_mask"]:
        return False
    return all((b == 0 or (o["begin_mask"] >> d) & 1) and (e == n or (o["end_mask"] >> d) & 1)
               and s == 1 for d, (n, b, e, s) in enumerate(zip(shape, begin, end, strides)))


def custom_version(op):
    if op.version != 2:
        raise ConvertError(f"{op.op} version {op.version} is not handled (only version 2)")


def act_of(op):
    """The fused activation of operators whose options hold it."""
    if op.options is None:
        return ACT_NONE
    slot = {ADD: 0, MUL: 0, CONCATENATION: 1, FULLY_CONNECTED: 0}.get(op.op)
    return ACT_NONE if slot is None else op.options.scalar(slot, "b")


def transpose_conv_options(op):
    # the custom op's options are a plain struct: padding (1 SAME, 2 VALID), stride w, stride h
    if len(op.custom) >= 12:
        padding, sw, sh = struct.unpack_from("<iii", op.custom, 0)
    else:
        padding, sw, sh = 1, 2, 2
    return dict(same=padding != 2, stride=(sh, sw))


def spatial_pads(in_hw, kernel, stride, dilation, same):
    """(top, bottom, left, right) for TFLite's padding kinds (0 SAME, 1 VALID)."""
    if not same:
        return (0, 0, 0, 0)
    t, b = npeval.same_pads(in_hw[0], kernel[0], stride[0], dilation[0])
    left, r = npeval.same_pads(in_hw[1], kernel[1], stride[1], dilation[1])
    return (t, b, left, r)


def transpose_pads(in_hw, out_hw, kernel, stride):
    pads = []
    for i in range(2):
        total = (in_hw[i] - 1) * stride[i] + kernel[i] - out_hw[i]
        pads.append((total // 2, total - total // 2))
    return (pads[0][0], pads[0][1], pads[1][0], pads[1][1])


# ---- the NumPy reference ---------------------------------------------------------------------

def _activate(x, act):
    if act == ACT_RELU:
        return np.maximum(x, 0)
    if act == ACT_RELU6:
        return np.clip(x, 0, 6)
    if act != ACT_NONE:
        raise ConvertError(f"fused activation {act} is not handled")
    return x


def _constant(t):
    if t.sparsity is not None:
        return tflite_file.densify(t)
    return t.data


def reference_op(graph, op, ins):
    """Evaluates one TFLite operator on NHWC NumPy arrays."""
    out_shape = graph.tensors[op.outputs[0]].shape
    code = op.op
    if code in (DEQUANTIZE,):
        return ins[0].astype(np.float32)
    if code == DENSIFY:
        return _constant(graph.tensors[op.inputs[0]]).astype(np.float32) \
            if graph.tensors[op.inputs[0]].sparsity is not None else ins[0]
    if code == CONV_2D:
        o = conv_options(op)
        w = ins[1]
        pads = spatial_pads(ins[0].shape[1:3], w.shape[1:3], o["stride"], o["dilation"], o["padding"] == 0)
        y = npeval.conv2d(ins[0], w, ins[2] if len(ins) > 2 else None, o["stride"], o["dilation"], pads)
        return _activate(y, o["act"])
    if code == DEPTHWISE_CONV_2D:
        o = depthwise_options(op)
        w = ins[1]
        pads = spatial_pads(ins[0].shape[1:3], w.shape[1:3], o["stride"], o["dilation"], o["padding"] == 0)
        y = npeval.depthwise_conv2d(ins[0], w, ins[2] if len(ins) > 2 else None, o["stride"],
                                    o["dilation"], pads)
        return _activate(y, o["act"])
    if code == ADD:
        return _activate(ins[0] + ins[1], act_of(op))
    if code == MUL:
        return _activate(ins[0] * ins[1], act_of(op))
    if code == RELU:
        return np.maximum(ins[0], 0)
    if code == RELU6:
        return np.clip(ins[0], 0, 6)
    if code == LOGISTIC:
        return npeval.sigmoid(ins[0])
    if code == HARD_SWISH:
        x = ins[0]
        return x * np.clip(x + 3, 0, 6) / 6
    if code == PRELU:
        return np.where(ins[0] >= 0, ins[0], ins[0] * ins[1])
    if code in (AVERAGE_POOL_2D, MAX_POOL_2D):
        o = pool_options(op)
        pads = spatial_pads(ins[0].shape[1:3], o["kernel"], o["stride"], (1, 1), o["padding"] == 0)
        y = npeval.pool2d(ins[0], "max" if code == MAX_POOL_2D else "avg", o["kernel"], o["stride"], pads)
        return _activate(y, o["act"])
    if code == MEAN:
        keep = bool(op.options.scalar(0, "b")) if op.options is not None else False
        axes = tuple(int(a) % ins[0].ndim for a in np.ravel(ins[1]))
        return ins[0].mean(axis=axes, keepdims=keep, dtype=np.float64).astype(np.float32)
    if code == PAD:
        return np.pad(ins[0], np.asarray(ins[1], np.int64).reshape(-1, 2))
    if code == RESHAPE:
        return ins[0].reshape(out_shape)
    if code == CONCATENATION:
        axis = op.options.scalar(0, "i")
        return _activate(np.concatenate(ins, axis=axis), act_of(op))
    if code == RESIZE_BILINEAR:
        align = bool(op.options.scalar(2, "b")) if op.options is not None else False
        half = bool(op.options.scalar(3, "b")) if op.options is not None else False
        h, w = [int(v) for v in ins[1]]
        return npeval.resize_bilinear(ins[0], h, w, half_pixel=half, align_corners=align)
    if code == FULLY_CONNECTED:
        w = ins[1]
        y = ins[0].reshape(-1, w.shape[1]) @ w.T
        if len(ins) > 2 and ins[2] is not None:
            y = y + ins[2]
        return _activate(y, act_of(op)).reshape(out_shape)
    if code == DEPTH_TO_SPACE:
        bs = op.options.scalar(0, "i")
        n, h, w, c = ins[0].shape
        y = ins[0].reshape(n, h, w, bs, bs, c // (bs * bs)).transpose(0, 1, 3, 2, 4, 5)
        return y.reshape(n, h * bs, w * bs, c // (bs * bs))
    if code == TRANSPOSE_CONV_BIAS:
        o = transpose_conv_options(op)
        w = ins[1]
        pads = transpose_pads(ins[0].shape[1:3], out_shape[1:3], w.shape[1:3], o["stride"])
        return npeval.transpose_conv2d(ins[0], w, ins[2], o["stride"], out_shape[1], out_shape[2],
                                       pads[0], pads[2])
    if code == STRIDED_SLICE:
        o = strided_slice_options(op)
        if o["ellipsis_mask"] or o["new_axis_mask"] or o["shrink_axis_mask"]:
            raise ConvertError("STRIDED_SLICE with ellipsis, new or shrunk axes is not handled")
        index = []
        for d, (b, e, st) in enumerate(zip(*(np.ravel(v) for v in ins[1:4]))):
            index.append(slice(None if (o["begin_mask"] >> d) & 1 else int(b),
                               None if (o["end_mask"] >> d) & 1 else int(e), int(st)))
        return ins[0][tuple(index)]
    if code == LANDMARKS_TO_MATRIX:
        custom_version(op)
        o = op.custom_options()
        m = npeval.landmarks_to_transform_matrix(
            ins[0][0], o["subset_idxs"], o["left_rotation_idx"], o["right_rotation_idx"],
            o.get("target_rotation_radians", 0.0), o["output_width"], o["output_height"],
            o["scale_x"], o["scale_y"])
        return m[None]
    if code == TRANSFORM_TENSOR:
        custom_version(op)
        o = op.custom_options()
        return npeval.transform_tensor_bilinear(ins[0], ins[1][0], o["output_height"],
                                                o["output_width"])
    if code == TRANSFORM_LANDMARKS:
        custom_version(op)
        if ins[0].shape[-1] != 2:
            raise ConvertError("TransformLandmarks of points other than (x, y) is not handled")
        return npeval.transform_landmarks(ins[0], ins[1][0])
    raise ConvertError(f"operator {code} is not supported")


def reference(graph, inputs):
    """Runs the TFLite graph in NumPy; `inputs` are NHWC arrays in graph input order."""
    # constants as stored (a sparse one stays flat until its DENSIFY operator expands it)
    values = {k: t.data for k, t in enumerate(graph.tensors) if t.data is not None}
    for i, x in zip(graph.inputs, inputs):
        values[i] = np.asarray(x, np.float32)
    for op in graph.operators:
        ins = [values[i] if i >= 0 else None for i in op.inputs]
        values[op.outputs[0]] = reference_op(graph, op, ins)
    return [values[o] for o in graph.outputs]


# ---- the converter ---------------------------------------------------------------------------

class Converter:
    def __init__(self, graph, output_names=None):
        self.g = graph
        self.nodes = []
        self.inits = []
        self.consts = {}  # tensor index -> float32/int array (NHWC order)
        self.value = {}  # tensor index -> (onnx name, layout)
        self.cache = {}
        self.counter = 0
        self.output_names = output_names
        for k, t in enumerate(graph.tensors):
            if t.data is not None:
                self.consts[k] = t.data

    def fresh(self, hint):
        self.counter += 1
        return f"{hint}_{self.counter}"

    def node(self, op, inputs, hint, **attrs):
        out = self.fresh(hint)
        self.nodes.append(helper.make_node(op, inputs, [out], name=out, **attrs))
        return out

    def init(self, array, hint):
        name = self.fresh(hint)
        self.inits.append(numpy_helper.from_array(np.ascontiguousarray(array), name))
        return name

    def shape(self, t):
        return self.g.tensors[t].shape

    def nchw(self, t):
        """ONNX name of tensor t in NCHW order."""
        if t in self.consts:
            c = np.asarray(self.consts[t], np.float32)
            c = c.reshape([1] * (4 - c.ndim) + list(c.shape))
            return self.init(c.transpose(0, 3, 1, 2), "const")
        name, layout = self.value[t]
        if layout == "nchw":
            return name
        key = ("nchw", t)
        if key not in self.cache:
            self.cache[key] = self.node("Transpose", [name], "to_nchw", perm=[0, 3, 1, 2])
        return self.cache[key]

    def plain(self, t):
        """ONNX name of tensor t in TFLite element order."""
        if t in self.consts:
            return self.init(np.asarray(self.consts[t], np.float32), "const")
        name, layout = self.value[t]
        if layout == "plain":
            return name
        key = ("plain", t)
        if key not in self.cache:
            self.cache[key] = self.node("Transpose", [name], "to_nhwc", perm=[0, 2, 3, 1])
        return self.cache[key]

    def activation(self, name, act):
        if act == ACT_NONE:
            return name
        if act == ACT_RELU:
            return self.node("Relu", [name], "relu")
        if act == ACT_RELU6:
            return self.relu6(name)
        raise ConvertError(f"fused activation {act} is not handled")

    def relu6(self, name):
        # min(max(x, 0), 6) as Relu(x) - Relu(x - 6): OpenCV 4.6 rejects Clip bounds given as
        # inputs, and bounds as attributes are not valid ONNX at this opset
        six = self.init(np.array(6, np.float32), "six")
        shifted = self.node("Sub", [name, six], "minus6")
        return self.node("Sub", [self.node("Relu", [name], "relu"), self.node("Relu", [shifted], "relu")],
                         "relu6")

    def elementwise_operands(self, op):
        a, b = op.inputs[:2]
        if len(self.shape(op.outputs[0])) == 4:
            return self.nchw(a), self.nchw(b), "nchw"
        return self.plain(a), self.plain(b), "plain"

    def convert_op(self, op):
        g = self.g
        code = op.op
        out_t = op.outputs[0]
        out_shape = self.shape(out_t)
        ins = op.inputs
        # operators on constants only (DEQUANTIZE, DENSIFY, ...) are evaluated here
        if all(i < 0 or i in self.consts for i in ins):
            vals = [self.consts[i] if i >= 0 else None for i in ins]
            if code == DENSIFY:
                vals = [_constant(g.tensors[ins[0]])]
            self.consts[out_t] = reference_op(g, op, vals)
            return
        layout = "nchw"
        if code == CONV_2D:
            o = conv_options(op)
            w = np.asarray(self.consts[ins[1]], np.float32)
            pads = spatial_pads(self.shape(ins[0])[1:3], w.shape[1:3], o["stride"], o["dilation"],
                                o["padding"] == 0)
            inputs = [self.nchw(ins[0]), self.init(w.transpose(0, 3, 1, 2), "w")]
            if len(ins) > 2 and ins[2] >= 0:
                inputs.append(self.init(np.asarray(self.consts[ins[2]], np.float32), "b"))
            y = self.node("Conv", inputs, "conv", kernel_shape=list(w.shape[1:3]),
                          strides=list(o["stride"]), dilations=list(o["dilation"]),
                          pads=[pads[0], pads[2], pads[1], pads[3]])
            y = self.activation(y, o["act"])
        elif code == DEPTHWISE_CONV_2D:
            o = depthwise_options(op)
            w = np.asarray(self.consts[ins[1]], np.float32)
            channels = self.shape(ins[0])[3]
            pads = spatial_pads(self.shape(ins[0])[1:3], w.shape[1:3], o["stride"], o["dilation"],
                                o["padding"] == 0)
            inputs = [self.nchw(ins[0]), self.init(w.transpose(3, 0, 1, 2), "w")]
            if len(ins) > 2 and ins[2] >= 0:
                inputs.append(self.init(np.asarray(self.consts[ins[2]], np.float32), "b"))
            y = self.node("Conv", inputs, "dwconv", kernel_shape=list(w.shape[1:3]), group=channels,
                          strides=list(o["stride"]), dilations=list(o["dilation"]),
                          pads=[pads[0], pads[2], pads[1], pads[3]])
            y = self.activation(y, o["act"])
        elif code in (ADD, MUL):
            a, b, layout = self.elementwise_operands(op)
            y = self.node("Add" if code == ADD else "Mul", [a, b], "add" if code == ADD else "mul")
            y = self.activation(y, act_of(op))
        elif code in (RELU, RELU6, LOGISTIC, HARD_SWISH):
            rank4 = len(out_shape) == 4
            x = self.nchw(ins[0]) if rank4 else self.plain(ins[0])
            layout = "nchw" if rank4 else "plain"
            if code == RELU:
                y = self.node("Relu", [x], "relu")
            elif code == RELU6:
                y = self.relu6(x)
            elif code == LOGISTIC:
                y = self.node("Sigmoid", [x], "sigmoid")
            else:
                y = self.node("HardSwish", [x], "hardswish")
        elif code == PRELU:
            alpha = np.asarray(self.consts[ins[1]], np.float32)
            alpha = alpha.reshape([1] * (4 - alpha.ndim) + list(alpha.shape))[0].transpose(2, 0, 1)
            y = self.node("PRelu", [self.nchw(ins[0]), self.init(alpha, "slope")], "prelu")
        elif code in (AVERAGE_POOL_2D, MAX_POOL_2D):
            o = pool_options(op)
            pads = spatial_pads(self.shape(ins[0])[1:3], o["kernel"], o["stride"], (1, 1), o["padding"] == 0)
            attrs = dict(kernel_shape=list(o["kernel"]), strides=list(o["stride"]),
                         pads=[pads[0], pads[2], pads[1], pads[3]])
            if code == AVERAGE_POOL_2D:
                attrs["count_include_pad"] = 0
            y = self.node("MaxPool" if code == MAX_POOL_2D else "AveragePool", [self.nchw(ins[0])], "pool",
                          **attrs)
            y = self.activation(y, o["act"])
        elif code == MEAN:
            axes = sorted(int(a) % 4 for a in np.ravel(self.consts[ins[1]]))
            if len(self.shape(ins[0])) != 4 or axes != [1, 2]:
                raise ConvertError(f"MEAN over axes {axes} is not handled")
            y = self.node("GlobalAveragePool", [self.nchw(ins[0])], "mean")
            if len(out_shape) == 2:
                y = self.node("Reshape", [y, self.init(np.array([-1, out_shape[1]], np.int64), "shape")],
                              "flatten")
                layout = "plain"
        elif code == PAD:
            p = np.asarray(self.consts[ins[1]], np.int64).reshape(-1, 2)
            if len(self.shape(ins[0])) != 4:
                raise ConvertError("PAD of a tensor other than 4-D")
            order = [0, 3, 1, 2]
            pads = [int(p[d, 0]) for d in order] + [int(p[d, 1]) for d in order]
            y = self.node("Pad", [self.nchw(ins[0]), self.init(np.array(pads, np.int64), "pads")], "pad")
        elif code == RESHAPE:
            in_shape = self.shape(ins[0])
            target = list(out_shape)
            if in_shape and target and in_shape[0] == target[0]:
                target[0] = -1  # keep the batch free
            y = self.node("Reshape", [self.plain(ins[0]), self.init(np.array(target, np.int64), "shape")],
                          "reshape")
            layout = "plain"
        elif code == CONCATENATION:
            axis = op.options.scalar(0, "i") % len(out_shape)
            if len(out_shape) == 4:
                y = self.node("Concat", [self.nchw(i) for i in ins], "concat", axis=[0, 2, 3, 1][axis])
            else:
                y = self.node("Concat", [self.plain(i) for i in ins], "concat", axis=axis)
                layout = "plain"
            y = self.activation(y, act_of(op))
        elif code == RESIZE_BILINEAR:
            align = bool(op.options.scalar(2, "b")) if op.options is not None else False
            half = bool(op.options.scalar(3, "b")) if op.options is not None else False
            mode = "align_corners" if align else "half_pixel" if half else "asymmetric"
            in_hw = self.shape(ins[0])[1:3]
            out_hw = [int(v) for v in self.consts[ins[1]]]
            if all(o % i == 0 for o, i in zip(out_hw, in_hw)):
                # scales keep the batch free; sizes would fix it
                scales = np.array([1, 1, out_hw[0] / in_hw[0], out_hw[1] / in_hw[1]], np.float32)
                inputs = [self.nchw(ins[0]), "", self.init(scales, "scales")]
            else:
                sizes = np.array([out_shape[0], out_shape[3]] + out_hw, np.int64)
                inputs = [self.nchw(ins[0]), "", "", self.init(sizes, "sizes")]
            y = self.node("Resize", inputs, "resize", mode="linear", coordinate_transformation_mode=mode)
        elif code == FULLY_CONNECTED:
            w = np.asarray(self.consts[ins[1]], np.float32)
            x = self.plain(ins[0])
            if len(self.shape(ins[0])) != 2:
                x = self.node("Reshape", [x, self.init(np.array([-1, w.shape[1]], np.int64), "shape")],
                              "flatten")
            bias = np.asarray(self.consts[ins[2]], np.float32) if len(ins) > 2 and ins[2] >= 0 \
                else np.zeros(w.shape[0], np.float32)
            y = self.node("Gemm", [x, self.init(w, "w"), self.init(bias, "b")], "fc", transB=1)
            y = self.activation(y, act_of(op))
            if len(out_shape) != 2:
                y = self.node("Reshape", [y, self.init(np.array([-1] + out_shape[1:], np.int64), "shape")],
                              "unflatten")
            layout = "plain"
        elif code == STRIDED_SLICE:
            if not is_identity_slice(g, op):
                raise ConvertError("only a STRIDED_SLICE that keeps its whole input is handled")
            self.value[out_t] = self.value[ins[0]]
            return
        elif code == DEPTH_TO_SPACE:
            y = self.node("DepthToSpace", [self.nchw(ins[0])], "d2s", blocksize=op.options.scalar(0, "i"),
                          mode="DCR")
        elif code == TRANSPOSE_CONV_BIAS:
            o = transpose_conv_options(op)
            w = np.asarray(self.consts[ins[1]], np.float32)  # OHWI
            pads = transpose_pads(self.shape(ins[0])[1:3], out_shape[1:3], w.shape[1:3], o["stride"])
            y = self.node("ConvTranspose", [self.nchw(ins[0]), self.init(w.transpose(3, 0, 1, 2), "w"),
                                            self.init(np.asarray(self.consts[ins[2]], np.float32), "b")],
                          "deconv", kernel_shape=list(w.shape[1:3]), strides=list(o["stride"]),
                          pads=[pads[0], pads[2], pads[1], pads[3]])
        else:
            raise ConvertError(f"operator {code} is not supported")
        self.value[out_t] = (y, layout)

    def convert(self, inputs=None, outputs=None, operators=None):
        """The ONNX model of the whole graph, or of a piece of it: `inputs` are (tensor, name)
        pairs (4-D ones become NCHW inputs), `outputs` (tensor, name, layout) triples with layout
        "plain" (TFLite's element order) or "nchw", `operators` those that compute the outputs
        from the inputs, in graph order."""
        g = self.g
        if inputs is None:
            if len(g.inputs) != 1:
                raise ConvertError("only single-input graphs are handled")
            inputs = [(g.inputs[0], "input")]
        if outputs is None:
            names = self.output_names or [g.tensors[o].name for o in g.outputs]
            outputs = [(t, name, "plain") for name, t in zip(names, g.outputs)]
        graph_inputs = []
        for t, name in inputs:
            shape = self.shape(t)
            if len(shape) == 4:
                n, h, w, c = shape
                self.value[t] = (name, "nchw")
                shape = [n, c, h, w]
            else:
                self.value[t] = (name, "plain")
            graph_inputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
        for op in g.operators if operators is None else operators:
            self.convert_op(op)
        graph_outputs = []
        for t, name, layout in outputs:
            shape = self.shape(t)
            if layout == "nchw":
                src = self.nchw(t)
                shape = [shape[0], shape[3], shape[1], shape[2]]
            else:
                src = self.plain(t)
            self.nodes.append(helper.make_node("Identity", [src], [name], name=name))
            graph_outputs.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, shape))
        graph = helper.make_graph(self.nodes, "converted", graph_inputs, graph_outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="quillet-vision tflite2onnx")
        model.ir_version = 8
        onnx.checker.check_model(model)
        return model


def convert(path, output_names=None):
    graph = tflite_file.read(path)
    return graph, Converter(graph, output_names).convert()


if __name__ == "__main__":
    _, m = convert(sys.argv[1])
    onnx.save(m, sys.argv[2])
