"""Cuts the attention face mesh (`face_landmark_with_attention.tflite`) at its three custom
operators, which no ONNX runtime has, into two ordinary networks and a description of the steps
between them:

1. the landmark network: the face crop to the 468-point mesh, the face flag and a feature map;
2. for each of three crops (lips, each eye): the mesh times a constant, `Landmarks2TransformMatrix`
   (a matrix from a subset of the mesh's points), `TransformTensorBilinear` (that crop of the
   feature map);
3. the region network: the three feature crops to the refined points of the lips, each eye and
   each iris, in crop units;
4. for each region: `TransformLandmarks` with its crop's matrix times a constant (elementwise),
   which maps the points back to the face crop's pixels.

The cut follows the graph's own structure and refuses any other: every step the description
names is read from the file (options, constants, which crop feeds which region), none assumed.

The original names its eye and iris outputs by the side of the picture they appear on in an
upright face (`output_left_eye` is the eye on the picture's left: the person's own right eye).
The converted files name them by the person's own side; build.py checks that on a real face.
"""

import numpy as np

import tflite2onnx
from tflite2onnx import (ConvertError, LANDMARKS_TO_MATRIX, MESH_OPERATORS, MUL, RESHAPE,
                         STRIDED_SLICE, TRANSFORM_LANDMARKS, TRANSFORM_TENSOR)

# original output name -> (converted name, the person's side it shows)
REGIONS = {
    "output_lips": "lips",
    "output_left_eye": "right_eye",
    "output_right_eye": "left_eye",
    "output_left_iris": "right_iris",
    "output_right_iris": "left_iris",
}
MESH_OUTPUT = "output_mesh_identity"
FLAG_OUTPUT = "conv_faceflag"


class Cut:
    """The pieces of the graph: ONNX models and the description (a JSON-ready dict)."""

    def __init__(self, landmark_model, region_model, description):
        self.landmark_model = landmark_model
        self.region_model = region_model
        self.description = description


class _Graph:
    def __init__(self, graph):
        self.g = graph
        self.producer = {t: op for op in graph.operators for t in op.outputs}
        self.consumers = {}
        for op in graph.operators:
            for t in op.inputs:
                self.consumers.setdefault(t, []).append(op)

    def made_by(self, t, code):
        op = self.producer.get(t)
        if op is None or op.op != code:
            name = self.g.tensors[t].name
            raise ConvertError(f"attention mesh: {name} is not made by operator {code}")
        return op

    def constant(self, t):
        data = self.g.tensors[t].data
        if data is None:
            op = self.producer.get(t)  # a float16 weight behind DEQUANTIZE
            if op is None or op.op != tflite2onnx.DEQUANTIZE:
                raise ConvertError(f"attention mesh: {self.g.tensors[t].name} is not a constant")
            data = self.g.tensors[op.inputs[0]].data
        return np.asarray(data, np.float32)

    def scaled_by_constant(self, t):
        """(x, constant) for t = MUL(x, constant)."""
        op = self.made_by(t, MUL)
        if tflite2onnx.act_of(op) != tflite2onnx.ACT_NONE:
            raise ConvertError("attention mesh: a fused activation on a constant scaling")
        return op.inputs[0], self.constant(op.inputs[1])

    def unsliced(self, t):
        """t itself, or what it copies whole through identity slices."""
        while t in self.producer and self.producer[t].op == STRIDED_SLICE \
                and tflite2onnx.is_identity_slice(self.g, self.producer[t]):
            t = self.producer[t].inputs[0]
        return t

    def operators_for(self, outputs, inputs):
        """The operators computing `outputs` from `inputs` (and constants), in graph order; none
        may be a custom mesh operator."""
        needed, seen, stack = set(), set(inputs), list(outputs)
        while stack:
            t = stack.pop()
            if t in seen:
                continue
            seen.add(t)
            op = self.producer.get(t)
            if op is None:
                if self.g.tensors[t].data is None:
                    raise ConvertError(f"attention mesh: {self.g.tensors[t].name} needs an input "
                                       "outside the piece")
                continue
            if op.op in MESH_OPERATORS:
                raise ConvertError(f"attention mesh: a piece would contain {op.op}")
            needed.add(op.index)
            stack.extend(i for i in op.inputs if i >= 0)
        return [op for op in self.g.operators if op.index in needed]


def cut(graph):
    """Cuts the attention mesh graph; raises ConvertError when it does not have the expected
    structure."""
    G = _Graph(graph)
    by_name = {t.name: k for k, t in enumerate(graph.tensors)}
    outputs = {graph.tensors[t].name: t for t in graph.outputs}
    if set(outputs) != set(REGIONS) | {MESH_OUTPUT, FLAG_OUTPUT}:
        raise ConvertError(f"attention mesh: unexpected outputs {sorted(outputs)}")
    for op in graph.operators:
        if op.op in MESH_OPERATORS:
            tflite2onnx.custom_version(op)
    mesh = G.unsliced(outputs[MESH_OUTPUT])

    # Each region: output = RESHAPE(TransformLandmarks(RESHAPE(head), MUL(matrix, factor))).
    regions = {}
    for original, name in REGIONS.items():
        moved = G.made_by(outputs[original], RESHAPE).inputs[0]
        transform = G.made_by(moved, TRANSFORM_LANDMARKS)
        head = G.made_by(transform.inputs[0], RESHAPE).inputs[0]
        matrix, factor = G.scaled_by_constant(transform.inputs[1])
        points = graph.tensors[transform.inputs[0]].shape
        if len(points) != 3 or points[2] != 2 or factor.size != 16:
            raise ConvertError(f"attention mesh: {original} is not a list of (x, y) points")
        regions[name] = dict(original=original, head=head, matrix=matrix,
                             factor=factor.reshape(4, 4), points=points[1])

    # Each crop: TransformTensorBilinear(features, matrix), the matrix from
    # Landmarks2TransformMatrix(MUL(RESHAPE(mesh), scale)). A crop is named after the first
    # region (lips, eye) that reads it.
    crops = {}
    features = None
    for op in graph.operators:
        if op.op != TRANSFORM_TENSOR:
            continue
        matrix_op = G.made_by(op.inputs[1], LANDMARKS_TO_MATRIX)
        scaled, scale = G.scaled_by_constant(matrix_op.inputs[0])
        if G.unsliced(G.made_by(scaled, RESHAPE).inputs[0]) != mesh or scale.size != 1:
            raise ConvertError("attention mesh: a crop's matrix is not made from the mesh")
        if features not in (None, op.inputs[0]):
            raise ConvertError("attention mesh: crops of more than one feature map")
        features = op.inputs[0]
        readers = [n for n, r in regions.items() if r["matrix"] == op.inputs[1]]
        if not readers:
            raise ConvertError("attention mesh: a crop that no region reads")
        crops[readers[0] + "_crop"] = dict(matrix_op=matrix_op, tensor_op=op,
                                           scale=float(scale.ravel()[0]), readers=readers)
    if sorted(r for c in crops.values() for r in c["readers"]) != sorted(regions):
        raise ConvertError("attention mesh: a region without its crop")

    flag = outputs[FLAG_OUTPUT]
    landmark_outputs = [(outputs[MESH_OUTPUT], "landmarks", "plain"), (flag, "face_flag", "plain"),
                        (features, "features", "nchw")]
    landmark_ops = G.operators_for([t for t, _, _ in landmark_outputs], [graph.inputs[0]])
    landmark_model = tflite2onnx.Converter(graph).convert(
        [(graph.inputs[0], "input")], landmark_outputs, landmark_ops)

    crop_inputs = [(c["tensor_op"].outputs[0], name) for name, c in crops.items()]
    region_outputs = [(r["head"], name, "plain") for name, r in regions.items()]
    region_ops = G.operators_for([t for t, _, _ in region_outputs], [t for t, _ in crop_inputs])
    region_model = tflite2onnx.Converter(graph).convert(crop_inputs, region_outputs, region_ops)

    _, height, width, _ = graph.tensors[graph.inputs[0]].shape
    description = {
        "landmarks": {
            "input": "input", "height": height, "width": width,
            "points": graph.tensors[mesh].shape[-1] // 3,
            "mesh": "landmarks", "face_flag": "face_flag", "features": "features",
        },
        "crops": [
            {
                "name": name,
                "landmark_scale": c["scale"],
                LANDMARKS_TO_MATRIX: c["matrix_op"].custom_options(),
                TRANSFORM_TENSOR: c["tensor_op"].custom_options(),
            } for name, c in crops.items()
        ],
        "regions": [
            {
                "name": name,
                "original": r["original"],
                "crop": next(c for c, v in crops.items() if name in v["readers"]),
                "points": r["points"],
                "matrix_factor": r["factor"].tolist(),
            } for name, r in regions.items()
        ],
    }
    return Cut(landmark_model, region_model, description)


def run_between(description, landmarks_run, regions_run, x):
    """The cut graph on NHWC picture(s) x: `landmarks_run(x)` gives the landmark network's
    outputs {name: array} for the batch, `regions_run({crop name: NCHW crops})` the region
    network's; the custom operators run in NumPy between them (one picture at a time). Returns
    {landmarks, face_flag, and each region: [batch, points, 2] in the face crop's pixels}."""
    import npeval

    first = landmarks_run(x)
    info = description["landmarks"]
    mesh = np.asarray(first[info["mesh"]], np.float32).reshape(len(x), -1, 3)
    features = np.asarray(first[info["features"]], np.float32)  # NCHW
    crops, matrices = {}, {}
    for crop in description["crops"]:
        o = crop[LANDMARKS_TO_MATRIX]
        size = crop[TRANSFORM_TENSOR]
        per_picture, ms = [], []
        for i in range(len(x)):
            m = npeval.landmarks_to_transform_matrix(
                mesh[i] * np.float32(crop["landmark_scale"]), o["subset_idxs"],
                o["left_rotation_idx"], o["right_rotation_idx"], o.get("target_rotation_radians", 0.0),
                o["output_width"], o["output_height"], o["scale_x"], o["scale_y"])
            nhwc = features[i:i + 1].transpose(0, 2, 3, 1)
            sampled = npeval.transform_tensor_bilinear(nhwc, m, size["output_height"],
                                                       size["output_width"])
            per_picture.append(sampled.transpose(0, 3, 1, 2))
            ms.append(m)
        crops[crop["name"]] = np.concatenate(per_picture).astype(np.float32)
        matrices[crop["name"]] = ms
    second = regions_run(crops)
    result = {"landmarks": first[info["mesh"]], "face_flag": first[info["face_flag"]]}
    for region in description["regions"]:
        raw = np.asarray(second[region["name"]], np.float32).reshape(len(x), -1, 2)
        factor = np.asarray(region["matrix_factor"], np.float32)
        result[region["name"]] = np.stack([
            npeval.transform_landmarks(raw[i:i + 1], matrices[region["crop"]][i] * factor)[0]
            for i in range(len(x))])
    return result
