#!/usr/bin/python3
"""The Debian packages of scripts/package, unpacked into scratch roots (dpkg -x) and run there.

With the program's package alone, "hello" answers and a still picture fails naming the ISNet
package; with both packages the same still request gives its text and cut-outs. The launcher
/usr/bin/quillet-vision needs no library beyond the C and C++ runtimes (it is started to avoid
loading the program's libraries twice). Usage:
installed_check.py PACKAGE_DIR FIXTURES_DIR
"""
import glob
import json
import os
import subprocess
import sys
import tempfile


def unpack(debs, root):
    for deb in debs:
        subprocess.run(["dpkg", "-x", deb, root], check=True)


def ask(root, requests):
    exe = os.path.join(root, "usr", "bin", "quillet-vision")
    lines = "".join(json.dumps(r) + "\n" for r in requests)
    done = subprocess.run([exe], input=lines, capture_output=True, text=True, timeout=600)
    if done.returncode != 0 or done.stderr:
        sys.exit(f"{exe} ended with {done.returncode}, stderr {done.stderr!r}")
    answers = {}
    for line in done.stdout.splitlines():
        reply = json.loads(line)
        if "progress" not in reply:
            answers[reply["id"]] = reply
    return answers


# What the launcher may need: the C and C++ runtimes, and a sanitizer's runtime in such builds.
RUNTIMES = ("libc.so", "libm.so", "libstdc++.so", "libgcc_s.so", "libasan.so", "libubsan.so",
            "libtsan.so")


def launcher_libraries(root):
    exe = os.path.join(root, "usr", "bin", "quillet-vision")
    dynamic = subprocess.run(["readelf", "-d", exe], capture_output=True, text=True, check=True)
    return [line.split("[", 1)[1].rstrip("]") for line in dynamic.stdout.splitlines()
            if "(NEEDED)" in line]


def main():
    package_dir, fixtures = sys.argv[1], sys.argv[2]
    program = glob.glob(os.path.join(package_dir, "quillet-vision_*.deb"))
    isnet = glob.glob(os.path.join(package_dir, "quillet-vision-isnet_*.deb"))
    if len(program) != 1 or len(isnet) != 1:
        sys.exit(f"expected one package of each kind in {package_dir}")
    photo = os.path.join(fixtures, "photos", "person.jpg")
    with tempfile.TemporaryDirectory() as scratch:
        alone, both = os.path.join(scratch, "alone"), os.path.join(scratch, "both")
        unpack(program, alone)
        unpack(program + isnet, both)
        if not os.access(os.path.join(alone, "usr", "lib", "quillet-vision", "quillet-vision"),
                         os.X_OK):
            sys.exit("the package lacks the program /usr/lib/quillet-vision/quillet-vision")
        extra = [lib for lib in launcher_libraries(alone) if not lib.startswith(RUNTIMES)]
        if extra:
            sys.exit(f"the launcher /usr/bin/quillet-vision links {extra}")

        answers = ask(alone, [
            {"id": "h", "op": "hello"},
            {"id": "s", "op": "still", "source": photo, "out": os.path.join(scratch, "s1")},
        ])
        if answers["h"].get("result") != {"version": 1}:
            sys.exit(f"hello: {answers['h']}")
        error = answers["s"].get("error", "")
        if "quillet-vision-isnet" not in error:
            sys.exit(f"a still without the ISNet package should name it: {answers['s']}")

        out = os.path.join(scratch, "s2")
        answers = ask(both, [{"id": "s", "op": "still", "source": photo, "out": out}])
        result = answers["s"].get("result")
        if not answers["s"].get("ok") or not result:
            sys.exit(f"still with both packages: {answers['s']}")
        cutouts = glob.glob(os.path.join(out, "cutout-*.png"))
        if not os.path.isfile(os.path.join(out, "still.json")) or not cutouts:
            sys.exit(f"still with both packages wrote {os.listdir(out)}")
    print(f"installed packages: hello, still ({len(cutouts)} cut-outs), missing ISNet named")


if __name__ == "__main__":
    main()
