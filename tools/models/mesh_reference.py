"""The attention face mesh's outputs on face crops from the NumPy evaluation of the whole original
TFLite graph, custom operators included: the reference against which the program's own run of
the cut networks and its C++ operators is checked (tests/backends/attention_mesh_test.cpp).

Usage: mesh_reference.py MODEL.tflite CROP.png [CROP.png ...]
Prints JSON: per crop (in the given order), {original output name: flat list of its values}.
Each crop is a picture of the network's input size; it is read as RGB in [0, 1].
"""

import json
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import tflite2onnx  # noqa: E402
import tflite_file  # noqa: E402


def main():
    graph = tflite_file.read(sys.argv[1])
    _, height, width, _ = graph.tensors[graph.inputs[0]].shape
    results = []
    for path in sys.argv[2:]:
        bgr = cv2.imread(path, cv2.IMREAD_COLOR)
        if bgr is None or bgr.shape[:2] != (height, width):
            print(f"mesh_reference: {path} is not a {width} x {height} picture", file=sys.stderr)
            return 1
        x = cv2.cvtColor(bgr, cv2.COLOR_BGR2RGB).astype(np.float32) / 255.0
        outputs = tflite2onnx.reference(graph, [x[None]])
        results.append({graph.tensors[t].name: np.ravel(v).astype(float).tolist()
                        for t, v in zip(graph.outputs, outputs)})
    json.dump(results, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main())
