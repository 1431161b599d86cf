"""The time of qor_srm.hierarchy against the flat segment() call it starts from and against
scikit-image's felzenszwalb, in one run, and its peak memory beside segment()'s.

    python bench/hierarchy.py [--rounds N] [--quick]

Cases: three colour photos of BSDS500's size (scikit-image's astronaut, coffee and chelsea,
resized to 321 × 481), each method on each; a 2048² colour photo (astronaut, resized) and
a 256³ volume (bench/worker.py's), hierarchy and segment.  Every case runs in a fresh
process, once per round, the rounds one after another so that load from elsewhere falls on
one round of every case; a case's time is its median over the rounds.  Peak memory is the
resident high-water mark of one call beyond its input and output, as bench/worker.py
measures it.  --quick: one round, 512² and 64³ in place of 2048² and 256³, for checking
the script.
"""
import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

# The settings: the hierarchy's defaults, and the flat call they start from.
HIERARCHY = {}
FLAT = {"Q": 128.0, "sigma": 0.5, "min_size": 20}
# felzenszwalb at the scale of its best covering on BSDS500 (bench/quality.md).
FELZENSZWALB = {"scale": 600, "sigma": 0.8, "min_size": 100}
PHOTOS = ("astronaut", "coffee", "chelsea")


def photo(name, shape):
    from skimage import data
    from skimage.transform import resize

    picture = getattr(data, name)()
    return np.round(resize(picture, shape, order=3, anti_aliasing=True) * 255).astype(np.uint8)


def build(kind, n):
    if kind == "volume":
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from worker import volume

        return volume(n, "u8")
    if kind == "large":
        return photo("astronaut", (n, n))
    return photo(kind, (321, 481))


def call(method, image):
    import qor_srm

    colour = image.ndim == 3 and image.shape[-1] == 3
    axis = {"channel_axis": -1} if colour else {}
    if method == "hierarchy":
        return lambda: qor_srm.hierarchy(image, **HIERARCHY, **axis).labels
    if method == "segment":
        return lambda: qor_srm.segment(image, **FLAT, **axis)
    from skimage.segmentation import felzenszwalb

    return lambda: felzenszwalb(image, **FELZENSZWALB, channel_axis=-1)


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


def one(method, kind, n, mode):
    """In a fresh process: the seconds of one call (after a small one that loads what the
    method loads lazily), or its peak bytes beyond its input and output."""
    call(method, build(kind, 16))()
    image = build(kind, n)
    run = call(method, image)
    if mode == "time":
        start = time.perf_counter()
        run()
        return {"seconds": time.perf_counter() - start}
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = status("VmRSS")
    out = run()
    return {"bytes": status("VmHWM") - base - out.nbytes, "pixels": out.size}


def worker(method, kind, n, mode):
    env = os.environ | ({"MALLOC_MMAP_THRESHOLD_": "131072"} if mode == "mem" else {})
    out = subprocess.run([sys.executable, __file__, "--one", method, kind, str(n), mode], env=env,
                         stdout=subprocess.PIPE, text=True, check=True)
    return json.loads(out.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5, help="rounds of every case (default 5)")
    parser.add_argument("--quick", action="store_true", help="one round, small sizes: checks the script")
    parser.add_argument("--one", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        method, kind, n, mode = args.one
        print(json.dumps(one(method, kind, int(n), mode)))
        return
    rounds = 1 if args.quick else args.rounds
    large, cube = (512, 64) if args.quick else (2048, 256)
    cases = [(m, p, 0) for p in PHOTOS for m in ("hierarchy", "segment", "felzenszwalb")]
    cases += [(m, "large", large) for m in ("hierarchy", "segment")]
    cases += [(m, "volume", cube) for m in ("hierarchy", "segment")]
    times = {case: [] for case in cases}
    for r in range(rounds):
        for case in cases:
            times[case].append(worker(*case, "time")["seconds"])
            print(f"  round {r + 1}/{rounds} {case[0]:12} {case[1]:9} {times[case][-1]:8.4f} s", file=sys.stderr)
    seconds = {case: statistics.median(t) for case, t in times.items()}

    print("| photo (321 × 481 RGB) | hierarchy s | segment s | felzenszwalb s | hierarchy / segment "
          "| felzenszwalb / hierarchy |\n|---|---:|---:|---:|---:|---:|")
    for p in PHOTOS:
        h, s, f = (seconds[(m, p, 0)] for m in ("hierarchy", "segment", "felzenszwalb"))
        print(f"| {p} | {h:.4f} | {s:.4f} | {f:.4f} | {h / s:.2f} | {f / h:.1f} |")
    print("\n| input | hierarchy s | segment s | hierarchy / segment | hierarchy peak B/px | segment peak B/px |"
          "\n|---|---:|---:|---:|---:|---:|")
    for kind, n, shown in (("large", large, f"{large}² RGB photo"), ("volume", cube, f"{cube}³ uint8 volume")):
        memory = {m: worker(m, kind, n, "mem") for m in ("hierarchy", "segment")}
        h, s = seconds[("hierarchy", kind, n)], seconds[("segment", kind, n)]
        per = {m: memory[m]["bytes"] / memory[m]["pixels"] for m in memory}
        print(f"| {shown} | {h:.3f} | {s:.3f} | {h / s:.2f} | {per['hierarchy']:.1f} | {per['segment']:.1f} |")


if __name__ == "__main__":
    main()
