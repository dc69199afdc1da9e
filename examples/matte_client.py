#!/usr/bin/python3
"""A minimal quillet-vision client: mattes the people in a stretch of video and writes the matte
of one frame as a grayscale PNG (white = person).

    matte_client.py VIDEO OUT_FOLDER PNG [--start S] [--end S] [--frame N] [--exe PATH]

The executable is --exe, else $QUILLET_VISION, else build/bin/quillet-vision of this checkout.
Progress goes to standard error; Ctrl-C asks the process to cancel the job and waits for its
answer. Exit status: 0 done, 1 failed, 130 cancelled. Python standard library only.
"""
import argparse
import json
import os
import signal
import struct
import subprocess
import sys
import zlib
from pathlib import Path


def send(process, request):
    process.stdin.write(json.dumps(request) + "\n")
    process.stdin.flush()


def show_progress(done, total):
    filled = 40 * done // max(total, 1)
    sys.stderr.write(f"\r[{'#' * filled}{'.' * (40 - filled)}] {done}/{total} frames")
    sys.stderr.flush()


def run_job(process, request):
    """Sends a job request and returns its final answer; Ctrl-C meanwhile sends "cancel"."""
    send(process, request)
    cancel = {"id": request["id"] + "-cancel", "op": "cancel", "target": request["id"]}
    previous = signal.signal(signal.SIGINT, lambda *_: send(process, cancel))
    try:
        for line in process.stdout:
            message = json.loads(line)
            if message.get("id") != request["id"]:
                continue  # the answer to the "cancel" itself
            if "progress" in message:
                show_progress(message["progress"]["done"], message["progress"]["total"])
            elif "ok" in message:
                sys.stderr.write("\n")
                return message
        raise RuntimeError("quillet-vision ended without answering")
    finally:
        signal.signal(signal.SIGINT, previous)


def read_plane(folder, index):
    """The manifest and the matte plane of frame `index` (width * height bytes, rows from the top)."""
    manifest = json.loads((folder / "manifest.json").read_text())
    width, height = manifest["width"], manifest["height"]
    per_chunk, frames = manifest["chunkFrames"], manifest["frames"]
    chunk, position = divmod(index, per_chunk)
    expected = min(per_chunk, frames - chunk * per_chunk) * width * height
    data = (folder / f"chunk-{chunk:05d}.bin").read_bytes()
    planes = zlib.decompressobj(-15).decompress(data, expected)  # raw DEFLATE, no header
    if len(planes) != expected:
        raise ValueError(f"chunk {chunk} is damaged")
    return manifest, planes[position * width * height : (position + 1) * width * height]


def write_png(path, width, height, gray):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    rows = b"".join(b"\0" + gray[y * width : (y + 1) * width] for y in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 0, 0, 0, 0)  # 8-bit grayscale
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
                     + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("video")
    parser.add_argument("out", type=Path, help="the matte folder (one per request)")
    parser.add_argument("png", type=Path)
    parser.add_argument("--start", type=float, default=0.0)
    parser.add_argument("--end", type=float, help="default: the end of the video")
    parser.add_argument("--frame", type=int, help="default: the middle frame")
    parser.add_argument("--exe", default=os.environ.get("QUILLET_VISION") or
                        Path(__file__).resolve().parent.parent / "build/bin/quillet-vision")
    args = parser.parse_args()

    # A session of its own, so a Ctrl-C typed in a terminal reaches this client only.
    process = subprocess.Popen([str(args.exe)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               text=True, encoding="utf-8", start_new_session=True)
    try:
        send(process, {"id": "hello", "op": "hello"})
        if json.loads(process.stdout.readline()).get("result", {}).get("version") != 1:
            raise RuntimeError("quillet-vision speaks another protocol version")
        request = {"id": "matte-1", "op": "matte", "kind": "person", "start": args.start,
                   "source": os.path.abspath(args.video), "out": str(args.out.resolve())}
        if args.end is not None:
            request["end"] = args.end
        answer = run_job(process, request)
    finally:
        process.stdin.close()  # the process exits once every queued job has answered
        process.wait()

    if not answer["ok"]:
        print(answer["error"], file=sys.stderr)
        return 130 if answer["error"] == "Cancelled." else 1
    frames = answer["result"]["frames"]
    index = frames // 2 if args.frame is None else args.frame
    if not 0 <= index < frames:
        print(f"--frame must lie in 0..{frames - 1}", file=sys.stderr)
        return 1
    manifest, plane = read_plane(args.out.resolve(), index)
    write_png(args.png, manifest["width"], manifest["height"], plane)
    state = "from cache" if answer["result"]["cached"] else "matted now"
    print(f"{frames} frames ({state}); frame {index} written to {args.png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
