"""The floating-point path of qor_srm.segment beside the same call on the same data quantised
to uint8 beforehand: time and peak memory as ratios, float over uint8, with the labels
checked to be the same.

    python bench/float_path.py [--quick] [--rounds 5]

Every measurement runs in a fresh process (this script with --one), so that neither call
inherits the other's heap or kept working memory; the rounds interleave the two, float then
uint8, so that a spell of load from elsewhere falls on both.  Time: the median of 5 calls
in a process, then the median over the rounds.  Peak memory: the high-water mark of one
call beyond its input and its labels (clear_refs, as bench/worker.py measures it), with
glibc's mmap threshold fixed so that freed large blocks go back to the system.  The inputs
are those of bench/scenes.py: the 6-band reflectance scene as float32 reflectance (0 … 1),
its first band alone, and the 12-bit nuclei stack as float32; the uint8 input is the levels
the float path maps them onto, over the same data_range.
"""

import argparse
import gc
import hashlib
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

CASES = {
    # name: (the scene, its data_range, the call's channel_axis, Q)
    "reflectance 6 bands": ("reflectance", (0.0, 1.0), -1, 256.0),
    "reflectance band 1": ("reflectance band", (0.0, 1.0), None, 256.0),
    "nuclei stack": ("nuclei", (0.0, 1.0), None, 16.0),
}


def scene(kind, quick):
    """The floating-point input of a case."""
    sys.path.insert(0, str(Path(__file__).parent))
    import scenes

    if kind.startswith("reflectance"):
        values = scenes.reflectance(256 if quick else 1024, 40 if quick else 400)[0].astype(np.float32) / 10000
        return values[..., 0].copy() if kind.endswith("band") else values
    return scenes.nuclei((16, 128, 128) if quick else (48, 384, 384), 30 if quick else 400)[0].astype(np.float32) / 4095


def as_levels(values, data_range):
    """The uint8 levels that the float path maps values onto."""
    low, high = data_range
    return np.clip(np.round((values.astype(np.float64) - low) / (high - low) * 255), 0, 255).astype(np.uint8)


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


def one(case, kind, quick):
    """In a fresh process: the time (median of 5 calls) or the peak memory of one call."""
    import qor_srm

    name, data_range, axis, Q = CASES[case]
    values = scene(name, quick)
    image = values if kind == "float" else as_levels(values, data_range)
    arguments = {"channel_axis": axis, "data_range": data_range if kind == "float" else None}
    qor_srm.segment(image[tuple(slice(0, 4) for _ in image.shape[:2])], Q, **arguments)
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = status("VmRSS")
    labels = qor_srm.segment(image, Q, **arguments)
    peak = status("VmHWM") - base - labels.nbytes
    times = []
    for _ in range(5):
        start = time.perf_counter()
        qor_srm.segment(image, Q, **arguments)
        times.append(time.perf_counter() - start)
    digest = hashlib.sha256(labels.tobytes()).hexdigest()
    return {"seconds": statistics.median(times), "peak": peak, "labels": digest, "pixels": int(labels.size)}


def run_one(case, kind, quick):
    env = os.environ | {"MALLOC_MMAP_THRESHOLD_": "131072"}
    command = [sys.executable, __file__, "--one", case, kind] + (["--quick"] if quick else [])
    done = subprocess.run(command, capture_output=True, text=True, env=env, check=True)
    return json.loads(done.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small inputs and 1 round, to check the script")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--one", nargs=2, metavar=("CASE", "KIND"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.one:
        print(json.dumps(one(*args.one, args.quick)))
        return
    rounds = 1 if args.quick else args.rounds
    print(f"{'case':<22} {'pixels':>10} {'time float/uint8':>17} {'peak float/uint8':>17} "
          f"{'peak B/pixel float, uint8':>26}  labels")
    for case in CASES:
        measured = {"float": [], "uint8": []}
        for _ in range(rounds):
            for kind in measured:
                measured[kind].append(run_one(case, kind, args.quick))
        f, u = measured["float"], measured["uint8"]
        same = all(r["labels"] == f[0]["labels"] for r in f + u)
        time_ratio = statistics.median(r["seconds"] for r in f) / statistics.median(r["seconds"] for r in u)
        peak_f, peak_u = (statistics.median(r["peak"] for r in m) for m in (f, u))
        pixels = f[0]["pixels"]
        print(f"{case:<22} {pixels:>10} {time_ratio:>17.2f} {peak_f / peak_u:>17.2f} "
              f"{peak_f / pixels:>12.1f}, {peak_u / pixels:>11.1f}  {'same' if same else 'DIFFER'}")


if __name__ == "__main__":
    main()
