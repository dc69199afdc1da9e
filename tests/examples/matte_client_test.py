#!/usr/bin/python3
"""Runs examples/matte_client.py against the real quillet-vision.

    matte_client_test.py png|cancel EXE FIXTURES_DIR

png:    a person matte of 1.5 s of people walking; the PNG of a frame in the last, short chunk
        must have the manifest's size, hold that frame's plane and not be blank, and a second run
        answered from the cache must write the same PNG.
cancel: a matte of the whole clip, interrupted once progress shows with SIGINT to the client's
        process group, as Ctrl-C in a terminal does; the client must report "Cancelled." and
        leave no manifest behind.
Exit status 77 (skipped) when the clip or the person segmentation model is missing.
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

CLIENT = Path(__file__).resolve().parents[2] / "examples" / "matte_client.py"


def client(exe, clip, folder, png, *extra):
    # A process group of its own, like a terminal's foreground job: Ctrl-C reaches every process
    # in it that has not left it.
    return subprocess.Popen(
        ["/usr/bin/python3", str(CLIENT), str(clip), str(folder), str(png), "--exe", exe, *extra],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, process_group=0)


def read_png(path):
    """(width, height, pixels) of an 8-bit grayscale PNG without interlacing or filters."""
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, header = 8, b"", None
    while at < len(data):
        (length,), kind = struct.unpack(">I", data[at : at + 4]), data[at + 4 : at + 8]
        body = data[at + 8 : at + 8 + length]
        assert zlib.crc32(kind + body) == struct.unpack(">I", data[at + 8 + length : at + 12 + length])[0]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    width, height, depth, colour = header[:4]
    assert (depth, colour) == (8, 0), f"not 8-bit grayscale: {header}"
    rows = zlib.decompress(idat)
    assert len(rows) == height * (width + 1)
    assert all(rows[y * (width + 1)] == 0 for y in range(height)), "unexpected row filter"
    return width, height, b"".join(rows[y * (width + 1) + 1 : (y + 1) * (width + 1)] for y in range(height))


def check_png(exe, clip, work):
    # 15 frames at 10 fps: chunk 0 holds frames 0-9, chunk 1 the short rest; frame 12 is in it.
    folder, png = work / "matte", work / "frame.png"
    run = client(exe, clip, folder, png, "--end", "1.5", "--frame", "12")
    out, err = run.communicate(timeout=300)
    assert run.returncode == 0, f"exit {run.returncode}: {err.decode()}"
    assert b"15/15 frames" in err, f"no final progress shown: {err!r}"
    manifest = json.loads((folder / "manifest.json").read_text())
    assert (manifest["frames"], manifest["chunkFrames"]) == (15, 10), manifest
    width, height, pixels = read_png(png)
    assert (width, height) == (manifest["width"], manifest["height"]), (width, height, manifest)
    # The same plane, read here in one go: the second chunk expands to 5 planes.
    size = width * height
    planes = zlib.decompress((folder / "chunk-00001.bin").read_bytes(), -15)
    assert len(planes) == 5 * size, f"{len(planes)} bytes, not 5 planes"
    assert pixels == planes[2 * size : 3 * size], "the PNG is not frame 12's plane"
    # People walk on a road between lawns: some of the frame is opaque, most of it is not.
    opaque = sum(1 for value in pixels if value > 128)
    assert 0 < opaque < len(pixels) // 10, f"{opaque} of {len(pixels)} pixels opaque"

    again = client(exe, clip, folder, work / "again.png", "--end", "1.5", "--frame", "12")
    out, err = again.communicate(timeout=60)
    assert again.returncode == 0 and b"from cache" in out, (out, err)
    assert (work / "again.png").read_bytes() == png.read_bytes()


def check_cancel(exe, clip, work):
    folder = work / "matte"
    run = client(exe, clip, folder, work / "frame.png")
    seen = b""
    deadline = time.monotonic() + 120
    while b"frames" not in seen:  # the first progress bar
        assert time.monotonic() < deadline, f"no progress within two minutes: {seen!r}"
        chunk = os.read(run.stderr.fileno(), 4096)
        assert chunk, f"client ended before any progress: {seen!r}"
        seen += chunk
    os.killpg(run.pid, signal.SIGINT)  # as Ctrl-C in a terminal
    out, err = run.communicate(timeout=120)
    assert run.returncode == 130, f"exit {run.returncode}: {(seen + err)!r}"
    assert (seen + err).rstrip().endswith(b"Cancelled."), (seen + err)[-300:]
    assert not (folder / "manifest.json").exists(), "a cancelled matte left a manifest"
    assert not (work / "frame.png").exists()


def main():
    mode, exe, fixtures = sys.argv[1], sys.argv[2], Path(sys.argv[3])
    clip = fixtures / "video" / "vtest.avi"
    model = Path(exe).resolve().parents[1] / "share/quillet-vision/models/selfie_segmentation_landscape.onnx"
    if not clip.exists() or not model.exists():
        print("skipped: run scripts/fixtures and scripts/models first")
        return 77
    work = Path(tempfile.mkdtemp(prefix=f"quillet-example-{mode}-"))
    try:
        {"png": check_png, "cancel": check_cancel}[mode](exe, clip, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{mode}: ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
