#!/usr/bin/python3
"""Refuses an include that crosses the layers of src/ the wrong way.

Usage: check_layers.py SRC_DIR [--stamp FILE]

Every folder of SRC_DIR belongs to one layer, and an include may only point down:

  app/                     the job table and main: may include anything of ours
  server/ matte/ landmarks/ still/ frames/ matting/ storage/
                           the logic: base/, platform/, its own folder and the logic folders
                           listed for it in LOGIC_BELOW (the jobs build on frames, matting and
                           storage)
  backends/NAME/           one back end: base/, platform/, its own folder and the back ends it
                           builds on (BACKENDS); the only code that includes a media, vision or
                           compression library's headers, each only its own libraries
  platform/                the seam's interfaces: base/ and platform/
  base/                    error type, JSON, request record, job contract, geometry: base/ only

Quoted includes are written from SRC_DIR ("base/json.h"). Angle-bracket includes outside the
back ends must be C++, C or POSIX standard headers or nlohmann/json; a library header that
LIBRARIES does not know is refused everywhere until it is added there.

Prints one line per wrong include (file, line, include, rule) and exits 1; exits 0 and touches
the stamp file when every include keeps to its layer. The build runs this before it compiles
anything (src/CMakeLists.txt, target check_layers).
"""

import argparse
import pathlib
import re
import sys

LOGIC_BELOW = {
    "server": [],
    "frames": [],
    "matting": [],
    "storage": [],
    "matte": ["frames", "matting", "storage"],
    "landmarks": ["frames", "storage"],
    "still": ["storage"],
}

# Each back end: the back ends it builds on, and the libraries whose headers it may include.
BACKENDS = {
    "pixels": ([], ["OpenCV", "FFmpeg"]),
    "ffmpeg": (["pixels"], ["OpenCV", "FFmpeg"]),
    "models": (["pixels", "onednn", "system"], ["OpenCV"]),
    "vips": (["pixels"], ["OpenCV", "libvips"]),
    "text": (["pixels", "models", "vips"], ["OpenCV", "Tesseract"]),
    "onednn": ([], ["oneDNN", "ONNX", "OpenMP"]),
    "compression": ([], ["zlib"]),
    "system": ([], ["libuuid", "glibc malloc"]),
}

LIBRARIES = {
    "OpenCV": r"opencv2/.*",
    "FFmpeg": r"lib(avformat|avcodec|avutil|swscale)/.*",
    "libvips": r"vips/.*|glib\.h|glib/.*|gobject/.*",
    "Tesseract": r"tesseract/.*|leptonica/.*",
    "zlib": r"zlib\.h",
    "oneDNN": r"oneapi/dnnl/.*",
    "ONNX": r"onnx/.*",
    "OpenMP": r"omp\.h",
    "libuuid": r"uuid/.*",
    "glibc malloc": r"malloc\.h",
}

# Allowed in every layer: the C++ standard library, C and POSIX headers, the JSON library.
STANDARD = re.compile(
    r"[a-z_]+"
    r"|(assert|errno|fcntl|limits|poll|pthread|signal|spawn|stdint|stdio|stdlib|string|time"
    r"|unistd)\.h"
    r"|sys/[a-z_]+\.h"
    r"|nlohmann/.*")

INCLUDE = re.compile(r'^\s*#\s*include\s*(<([^>]+)>|"([^"]+)")')


def layer_of(parts):
    """The layer of a file (its path below SRC_DIR as parts) and the folders its quoted includes
    may name (None: any)."""
    top = parts[0]
    if top == "app":
        return "app", None
    if top == "base":
        return "base", ["base"]
    if top == "platform":
        return "platform", ["base", "platform"]
    if top in LOGIC_BELOW:
        return top, ["base", "platform", top] + LOGIC_BELOW[top]
    if top == "backends" and len(parts) > 2 and parts[1] in BACKENDS:
        name = parts[1]
        return "backends/" + name, ["base", "platform"] + [
            "backends/" + b for b in [name] + BACKENDS[name][0]
        ]
    return None, None


def library_problem(layer, header):
    if STANDARD.fullmatch(header):
        return None
    library = next((n for n, p in LIBRARIES.items() if re.fullmatch(p, header)), None)
    if library is None:
        return "a header of no library tools/check_layers.py knows"
    allowed = BACKENDS[layer.split("/")[1]][1] if layer.startswith("backends/") else []
    if library in allowed:
        return None
    users = ["backends/" + b + "/" for b, (_, libraries) in BACKENDS.items() if library in libraries]
    return f"{library} headers belong to " + ", ".join(users)


def project_problem(src, layer, folders, header):
    if not (src / header).is_file():
        return "no such file under src/ (includes are written from src/)"
    if folders is None or any(header.startswith(f + "/") for f in folders):
        return None
    return f"{layer}/ may include only " + ", ".join(f + "/" for f in folders)


def check(src):
    problems = []
    for path in sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cpp") and p.is_file()):
        relative = path.relative_to(src)
        layer, folders = layer_of(relative.parts)
        if layer is None:
            problems.append(f"{relative}: lies in no layer that tools/check_layers.py knows")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            written, system, quoted = match.groups()
            if system:
                problem = library_problem(layer, system)
            else:
                problem = project_problem(src, layer, folders, quoted)
            if problem:
                problems.append(f"{relative}:{number}: includes {written}: {problem}")
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("src", type=pathlib.Path)
    parser.add_argument("--stamp", type=pathlib.Path)
    args = parser.parse_args()
    problems = check(args.src)
    if problems:
        print(f"Wrong includes under {args.src} (the layers are described in "
              "tools/check_layers.py):")
        for problem in problems:
            print("  " + problem)
        return 1
    if args.stamp:
        args.stamp.touch()
    return 0


if __name__ == "__main__":
    sys.exit(main())
