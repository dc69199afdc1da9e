#!/usr/bin/python3
"""Copies ONNX files for ONNX Runtime, which refuses a Clip whose bounds are attributes in a graph
of opset 11 or later (our converter writes them so, and OpenCV and our engine read them): each
such Clip gets its bounds as constant inputs instead. Before opset 11 the bounds are attributes
(the text line recogniser), and the file is copied as it is. Nothing else changes, but for
QUILLET_BENCH_WIDTH=N in the environment: the text line recogniser's input is then N columns wide.

    for_onnxruntime.py OUT_FOLDER MODEL.onnx...
"""
import os
import sys
from pathlib import Path

import numpy as np
import onnx
from onnx import helper, numpy_helper


def fix(model):
    graph = model.graph
    opset = max((o.version for o in model.opset_import if o.domain in ("", "ai.onnx")), default=0)
    if opset < 11:
        return 0
    changed = 0
    for node in graph.node:
        if node.op_type != "Clip" or not node.attribute:
            continue
        bounds = {a.name: a.f for a in node.attribute}
        names = []
        for key in ("min", "max"):
            if key in bounds:
                name = f"{node.name or node.output[0]}_{key}_bound"
                graph.initializer.append(numpy_helper.from_array(np.array(bounds[key], np.float32), name))
                names.append(name)
            else:
                names.append("")
        while names and names[-1] == "":
            names.pop()
        del node.attribute[:]
        node.input.extend(names)
        changed += 1
    return changed


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for path in map(Path, sys.argv[2:]):
        model = onnx.load(str(path))
        fix(model)
        width = os.environ.get("QUILLET_BENCH_WIDTH")
        if width and path.name == "ppocr_rec.onnx":
            model.graph.input[0].type.tensor_type.shape.dim[3].dim_value = int(width)
        onnx.save(model, str(out / path.name))


if __name__ == "__main__":
    main()
