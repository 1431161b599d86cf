"""Times qor_srm.segment on the pictures that set its speed targets, each case in a fresh
process, in interleaved rounds; with --before, the same cases on another build as well.

    python bench/speed.py [--before PYTHON] [--rounds N] [--quick]

PYTHON is an interpreter that imports another build of qor_srm (for example one installed
from an earlier commit into a venv of its own).  Prints a table: ns per pixel of each case,
and the ratios the targets name: a full-range uint32 picture over the same picture in uint8,
a colour photo over its grey levels, and the other build over this one.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

from run import cpu_name

HERE = Path(__file__).resolve().parent

CASES = {
    "camera 2048² uint8": ("2d", "u8"),
    "camera 2048² uint32, full range": ("2d", "u32"),
    "camera 2048² + noise uint32": ("2d-noisy", "u32"),
    "astronaut 2048² grey levels uint8": ("rgb-grey", "u8"),
    "astronaut 2048² colour uint8": ("rgb", "u8"),
}


def time_case(python, kind, n, dtype, repeats):
    args = [python, str(HERE / "worker.py"), "function", kind, str(n), dtype, "32", str(repeats), "time"]
    out = subprocess.run(args, env=os.environ, stdout=subprocess.PIPE, text=True, check=True)
    return json.loads(out.stdout)["ns_per_px"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", help="an interpreter that imports another build of qor_srm, timed beside this one")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default: %(default)s)")
    parser.add_argument("--quick", action="store_true", help="512² pictures and one round: checks the script")
    args = parser.parse_args()
    n, rounds, repeats = (512, 1, 3) if args.quick else (2048, args.rounds, 7)
    builds = {"now": sys.executable} | ({"before": args.before} if args.before else {})
    times = {(build, name): [] for build in builds for name in CASES}
    for r in range(rounds):
        for name, (kind, dtype) in CASES.items():
            for build, python in builds.items():
                if build == "before" and kind == "rgb":
                    continue  # builds before colour take no channel_axis
                times[build, name].append(time_case(python, kind, n, dtype, repeats))
                print(f"  round {r + 1}/{rounds} {build:6} {name:36} {times[build, name][-1]:7.1f} ns/px",
                      file=sys.stderr)
    median = {key: statistics.median(t) for key, t in times.items() if t}
    print(f"{cpu_name()}; qor_srm.segment, Q = 32, median over {rounds} interleaved round{'s' * (rounds > 1)} "
          f"of the median of {repeats} calls in a fresh process.\n")
    head = "| picture | ns/pixel |" + (" ns/pixel before | before ÷ now |" if args.before else "")
    print(head + "\n|---|---:|" + ("---:|---:|" if args.before else ""))
    for name in CASES:
        row = f"| {name.replace(str(2048), str(n))} | {median['now', name]:.1f} |"
        if args.before:
            before = median.get(("before", name))
            row += f" {before:.1f} | {before / median['now', name]:.2f} |" if before else " – | – |"
        print(row)
    u8, u32 = median["now", "camera 2048² uint8"], median["now", "camera 2048² uint32, full range"]
    grey, colour = median["now", "astronaut 2048² grey levels uint8"], median["now", "astronaut 2048² colour uint8"]
    print(f"\nfull-range uint32 ÷ uint8: {u32 / u8:.2f}; colour ÷ grey levels: {colour / grey:.2f}")


if __name__ == "__main__":
    main()
