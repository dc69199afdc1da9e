"""Reads a TFLite model (a FlatBuffer, schema v3) by hand into plain Python records.

FlatBuffers layout: the root table's offset is the first little-endian u32; a table's vtable lies
at the table's position minus the i32 stored there; the vtable holds u16 sizes and then one u16
offset per field (0 = absent, take the default); offsets to sub-tables, vectors and strings are
u32 relative to where they are stored; a vector is a u32 count followed by its elements.
"""

import struct
from dataclasses import dataclass, field

import numpy as np
from flatbuffers import flexbuffers

# tensor element types
TYPES = {0: np.float32, 1: np.float16, 2: np.int32, 3: np.uint8, 4: np.int64, 9: np.int8}
CUSTOM = 32


class Table:
    def __init__(self, buf, pos):
        self.buf = buf
        self.pos = pos
        vt = pos - struct.unpack_from("<i", buf, pos)[0]
        self.vt = vt
        self.vt_size = struct.unpack_from("<H", buf, vt)[0]

    def _off(self, i):
        slot = 4 + 2 * i
        if slot >= self.vt_size:
            return 0
        return struct.unpack_from("<H", self.buf, self.vt + slot)[0]

    def has(self, i):
        return self._off(i) != 0

    def scalar(self, i, fmt, default=0):
        off = self._off(i)
        return struct.unpack_from("<" + fmt, self.buf, self.pos + off)[0] if off else default

    def _target(self, i):
        off = self._off(i)
        if not off:
            return None
        p = self.pos + off
        return p + struct.unpack_from("<I", self.buf, p)[0]

    def table(self, i):
        t = self._target(i)
        return Table(self.buf, t) if t is not None else None

    def vector_pos(self, i):
        t = self._target(i)
        if t is None:
            return None, 0
        return t + 4, struct.unpack_from("<I", self.buf, t)[0]

    def vector(self, i, dtype):
        start, n = self.vector_pos(i)
        if start is None:
            return np.zeros(0, dtype)
        return np.frombuffer(self.buf, dtype, n, start)

    def tables(self, i):
        start, n = self.vector_pos(i)
        if start is None:
            return []
        out = []
        for k in range(n):
            p = start + 4 * k
            out.append(Table(self.buf, p + struct.unpack_from("<I", self.buf, p)[0]))
        return out

    def string(self, i):
        start, n = self.vector_pos(i)
        return "" if start is None else bytes(self.buf[start:start + n]).decode("utf-8")


@dataclass
class Tensor:
    name: str
    shape: list
    dtype: type
    data: np.ndarray = None  # constant contents, if the tensor has a buffer
    sparsity: Table = None


@dataclass
class Operator:
    op: object  # builtin code (int) or custom name (str)
    inputs: list
    outputs: list
    options: Table = None
    custom: bytes = b""
    index: int = 0
    extra: dict = field(default_factory=dict)
    version: int = 1

    def custom_options(self):
        """A custom operator's options: a FlexBuffers map (empty when the operator has none)."""
        return flexbuffers.Loads(self.custom) if self.custom else {}


@dataclass
class Graph:
    tensors: list
    inputs: list
    outputs: list
    operators: list


def read(path):
    buf = open(path, "rb").read()
    model = Table(buf, struct.unpack_from("<I", buf, 0)[0])
    codes = []
    versions = []
    for oc in model.tables(1):
        code = max(oc.scalar(0, "b", 0), oc.scalar(3, "i", 0))
        codes.append(oc.string(1) if code == CUSTOM else code)
        versions.append(oc.scalar(2, "i", 1))
    buffers = [b.vector(0, np.uint8) for b in model.tables(4)]
    subgraphs = model.tables(2)
    if len(subgraphs) != 1:
        raise ValueError(f"{path}: {len(subgraphs)} subgraphs, expected one")
    sg = subgraphs[0]
    tensors = []
    for t in sg.tables(0):
        dtype = TYPES.get(t.scalar(1, "b", 0))
        if dtype is None:
            raise ValueError(f"{path}: tensor {t.string(3)} has unsupported type {t.scalar(1, 'b')}")
        shape = [int(v) for v in t.vector(0, np.int32)]
        raw = buffers[t.scalar(2, "I", 0)]
        data = None
        sparsity = t.table(6)
        if raw.size:
            data = np.frombuffer(raw.tobytes(), dtype)
            if sparsity is None:
                data = data.reshape(shape)
        tensors.append(Tensor(t.string(3), shape, dtype, data, sparsity))
    operators = []
    for k, o in enumerate(sg.tables(3)):
        custom = o.vector(5, np.uint8)
        code = o.scalar(0, "I", 0)
        operators.append(Operator(codes[code], [int(v) for v in o.vector(1, np.int32)],
                                  [int(v) for v in o.vector(2, np.int32)], o.table(4),
                                  custom.tobytes(), k, version=versions[code]))
    return Graph(tensors, [int(v) for v in sg.vector(1, np.int32)],
                 [int(v) for v in sg.vector(2, np.int32)], operators)


def densify(tensor):
    """Expands a sparse constant (TFLite's SparsityParameters: a traversal order over the
    dimensions plus block dimensions, each level dense or compressed-sparse) into a dense array."""
    sp = tensor.sparsity
    order = [int(v) for v in sp.vector(0, np.int32)]
    block_map = [int(v) for v in sp.vector(1, np.int32)]
    levels = []
    for dm in sp.tables(2):
        if dm.scalar(0, "b", 0) == 0:
            levels.append(("dense", dm.scalar(1, "i", 0)))
        else:
            arrays = []
            for type_field, value_field in ((2, 3), (4, 5)):
                kind = dm.scalar(type_field, "B", 0)
                dtype = {1: np.int32, 2: np.uint16, 3: np.uint8}[kind]
                arrays.append(dm.table(value_field).vector(0, dtype).astype(np.int64))
            levels.append(("sparse", arrays[0], arrays[1]))
    shape = tensor.shape
    n = len(shape)
    block_sizes = {}
    for level, dim in enumerate(order):
        if dim >= n:
            block_sizes[dim] = levels[level][1]
    values = tensor.data
    dense = np.zeros(shape, values.dtype)
    expanded = [0] * len(order)
    cursor = [0]

    def place():
        index = list(expanded[:n])
        for j, d in enumerate(block_map):
            index[d] = expanded[d] * block_sizes[n + j] + expanded[n + j]
        dense[tuple(index)] = values[cursor[0]]
        cursor[0] += 1

    def walk(level, prev):
        if level == len(order):
            place()
            return
        meta = levels[level]
        if meta[0] == "dense":
            for i in range(meta[1]):
                expanded[order[level]] = i
                walk(level + 1, prev * meta[1] + i)
        else:
            segments, indices = meta[1], meta[2]
            for i in range(segments[prev], segments[prev + 1]):
                expanded[order[level]] = int(indices[i])
                walk(level + 1, i)

    walk(0, 0)
    if cursor[0] != values.size:
        raise ValueError(f"sparse tensor {tensor.name}: used {cursor[0]} of {values.size} values")
    return dense
