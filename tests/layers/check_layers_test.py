#!/usr/bin/python3
"""tools/check_layers.py must refuse each wrong include of the sample tree in refused/src, name
the file, the line, the include and the rule, and pass a tree whose includes keep to their
layers (accepted/src).

Usage: check_layers_test.py PATH_TO_check_layers.py
"""

import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

EXPECTED = [
    'base/box.h:2: includes "platform/video.h": base/ may include only base/',
    'platform/video.h:2: includes "frames/frame_reader.h": platform/ may include only base/, '
    'platform/',
    'still/cutouts.cpp:2: includes "landmarks/landmark_detector.h": still/ may include only '
    'base/, platform/, still/, storage/',
    'frames/frame_reader.cpp:3: includes "app/jobs.h": frames/ may include only base/, '
    'platform/, frames/',
    'matting/mask.cpp:2: includes <opencv2/core.hpp>: OpenCV headers belong to',
    'storage/chunk_codec.cpp:2: includes <zlib.h>: zlib headers belong to backends/compression/',
    'backends/vips/picture_codec.cpp:2: includes "backends/ffmpeg/decoder.h": backends/vips/ may '
    'include only base/, platform/, backends/vips/, backends/pixels/',
    'backends/compression/compression.cpp:2: includes <opencv2/core.hpp>: OpenCV headers belong '
    'to',
    'app/main.cpp:2: includes <libdeflate.h>: a header of no library',
    'app/main.cpp:3: includes "server/json.h": no such file under src/',
]


def run(tree):
    return subprocess.run([sys.executable, sys.argv[1], str(HERE / tree / "src")],
                          capture_output=True, text=True)


def main():
    failures = []
    refused = run("refused")
    if refused.returncode != 1:
        failures.append(f"refused/src: exit status {refused.returncode}, expected 1")
    for message in EXPECTED:
        if message not in refused.stdout:
            failures.append(f"refused/src: no line with: {message}")
    # Every wrong include is reported, and nothing else.
    reported = [line for line in refused.stdout.splitlines() if line.startswith("  ")]
    if len(reported) != len(EXPECTED):
        failures.append(f"refused/src: {len(reported)} lines reported, expected {len(EXPECTED)}")
    accepted = run("accepted")
    if accepted.returncode != 0 or accepted.stdout:
        failures.append(f"accepted/src: exit status {accepted.returncode}, output {accepted.stdout!r}")
    if failures:
        print(refused.stdout)
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
