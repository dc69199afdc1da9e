#!/usr/bin/python3
"""Gives the primary picture of a HEIF file a rotation (irot) and optionally a mirror (imir) box.

Usage: heic_transform.py IN OUT ANGLE [AXIS]
ANGLE is in quarter turns anticlockwise (0-3); AXIS is 0 (mirror top to bottom) or 1 (left to
right). heif-enc cannot write these boxes, so the test pictures get them here: the new
properties go into ipco, the primary item's ipma entry lists them (essential), and the file
offsets in iloc move by the bytes added to the meta box.
"""
import struct
import sys


def boxes(data, start, end):
    at = start
    while at < end:
        size, kind = struct.unpack(">I4s", data[at : at + 8])
        yield kind.decode(), at, size
        at += size


def child(data, parent_at, parent_size, name, header=8):
    for kind, at, size in boxes(data, parent_at + header, parent_at + parent_size):
        if kind == name:
            return at, size
    raise SystemExit(f"no {name} box")


def main():
    src, dst, angle = sys.argv[1], sys.argv[2], int(sys.argv[3])
    axis = int(sys.argv[4]) if len(sys.argv) > 4 else None
    data = bytearray(open(src, "rb").read())
    meta_at, meta_size = next((at, size) for kind, at, size in boxes(data, 0, len(data)) if kind == "meta")
    pitm_at, _ = child(data, meta_at, meta_size, "pitm", 12)
    primary = struct.unpack(">H", data[pitm_at + 12 : pitm_at + 14])[0]
    iprp_at, iprp_size = child(data, meta_at, meta_size, "iprp", 12)
    ipco_at, ipco_size = child(data, iprp_at, iprp_size, "ipco")
    ipma_at, ipma_size = child(data, iprp_at, iprp_size, "ipma")
    iloc_at, _ = child(data, meta_at, meta_size, "iloc", 12)

    count = sum(1 for _ in boxes(data, ipco_at + 8, ipco_at + ipco_size))
    new_props = struct.pack(">I4sB", 9, b"irot", angle)
    indices = [count + 1]
    if axis is not None:
        new_props += struct.pack(">I4sB", 9, b"imir", axis)
        indices.append(count + 2)

    # The ipma entry of the primary item, with the new associations appended.
    version, flags = data[ipma_at + 8], int.from_bytes(data[ipma_at + 9 : ipma_at + 12], "big")
    id_size, wide = (2 if version < 1 else 4), bool(flags & 1)
    at = ipma_at + 16
    added = b""
    for _ in range(struct.unpack(">I", data[ipma_at + 12 : ipma_at + 16])[0]):
        item = int.from_bytes(data[at : at + id_size], "big")
        n = data[at + id_size]
        end = at + id_size + 1 + n * (2 if wide else 1)
        if item == primary:
            data[at + id_size] = n + len(indices)
            added = b"".join(struct.pack(">H", 0x8000 | i) if wide else bytes([0x80 | i]) for i in indices)
            data[end:end] = added
            break
        at = end
    if not added:
        raise SystemExit("primary item has no ipma entry")
    data[ipco_at + ipco_size : ipco_at + ipco_size] = new_props  # ipco comes before ipma
    delta = len(new_props) + len(added)
    for box_at, grow in ((ipco_at, len(new_props)), (ipma_at + len(new_props), len(added)), (iprp_at, delta), (meta_at, delta)):
        size = struct.unpack(">I", data[box_at : box_at + 4])[0]
        data[box_at : box_at + 4] = struct.pack(">I", size + grow)

    # iloc: file offsets (construction method 0) past the meta box move by delta.
    version = data[iloc_at + 8]
    sizes = data[iloc_at + 12], data[iloc_at + 13]
    offset_size, length_size = sizes[0] >> 4, sizes[0] & 15
    base_size, index_size = sizes[1] >> 4, (sizes[1] & 15 if version in (1, 2) else 0)
    at = iloc_at + 14
    id_size = 2 if version < 2 else 4
    items = int.from_bytes(data[at : at + (2 if version < 2 else 4)], "big")
    at += 2 if version < 2 else 4
    read = lambda pos, n: int.from_bytes(data[pos : pos + n], "big")
    for _ in range(items):
        at += id_size
        method = read(at, 2) & 15 if version in (1, 2) else 0
        at += 2 if version in (1, 2) else 0
        at += 2  # data reference index
        base_at = at
        at += base_size
        extents = read(at, 2)
        at += 2
        shift_base = method == 0 and base_size > 0
        if shift_base:
            data[base_at : base_at + base_size] = (read(base_at, base_size) + delta).to_bytes(base_size, "big")
        for _ in range(extents):
            at += index_size
            if method == 0 and not shift_base:
                data[at : at + offset_size] = (read(at, offset_size) + delta).to_bytes(offset_size, "big")
            at += offset_size + length_size
    open(dst, "wb").write(data)


main()
