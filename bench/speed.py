"""Times qor_srm.segment on the pictures that set its speed targets, each case in a fresh
process, in interleaved rounds; with --before, the same cases on another build as well.

    python bench/speed.py [--before PYTHON|SOURCE|REVISION] [--rounds N] [--quick]

--before takes an interpreter that imports another build of qor_srm, a source tree of one
inside this checkout (git worktree add build/before REV), or, where git is installed, a
revision of this repository; the last two are built once and imported by this interpreter.  Prints a table: ns per pixel of each case, and the ratios the targets
name: a full-range uint32 picture over the same picture in uint8, the noisy picture with
distinct values in uint16 and uint32 over its uint8 grey levels, a colour photo over its
grey levels, and the other build over this one.
"""
import argparse
import json
import os
import shutil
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
    "camera 2048² + noise uint8": ("2d-noisy", "u8"),
    "camera 2048² + noise, distinct uint16": ("2d-distinct", "u16"),
    "camera 2048² + noise, distinct uint32": ("2d-distinct", "u32"),
    "astronaut 2048² grey levels uint8": ("rgb-grey", "u8"),
    "astronaut 2048² colour uint8": ("rgb", "u8"),
}


def time_case(build, kind, n, dtype, repeats):
    python, path = build
    args = [python, str(HERE / "worker.py"), "function", kind, str(n), dtype, "32", str(repeats), "time"]
    env = os.environ | ({"PYTHONPATH": os.pathsep.join(filter(None, [path, os.environ.get("PYTHONPATH")]))}
                        if path else {})
    out = subprocess.run(args, env=env, stdout=subprocess.PIPE, text=True, check=True)
    return json.loads(out.stdout)["ns_per_px"]


def build_of(before):
    """(interpreter, import path) of the other build: an interpreter as it is; a source tree
    of qor_srm (say, a git worktree of an earlier commit inside this checkout), installed once
    into its own lib/ folder; or a git revision of this repository, unpacked into
    build/before-<commit>/ and installed likewise.  The installed build goes first on this
    interpreter's path."""
    if Path(before).is_file() and os.access(before, os.X_OK):
        return before, None
    if (Path(before) / "pyproject.toml").is_file():
        source = Path(before).resolve()
        place = source.parent / f"{source.name}-build"
    else:
        root = HERE.parent
        if shutil.which("git") is None:
            sys.exit(f"speed.py: {before} is neither an interpreter nor a source tree, and without git it cannot be "
                     f"read as a revision; make a source tree of it first: git worktree add build/before {before}")
        commit = subprocess.run(["git", "-C", str(root), "rev-parse", "--verify", before + "^{commit}"],
                                stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
        place = root / "build" / f"before-{commit[:12]}"
        source = place / "src"
        if not (source / "pyproject.toml").exists():
            source.mkdir(parents=True, exist_ok=True)
            archive = subprocess.run(["git", "-C", str(root), "archive", commit], stdout=subprocess.PIPE, check=True)
            subprocess.run(["tar", "-x", "-C", str(source)], input=archive.stdout, check=True)
    lib = place / "lib"
    if not (lib / "qor_srm_function.py").exists():
        print(f"  building {before} into {lib}", file=sys.stderr)
        subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps",
                        "--disable-pip-version-check", f"--config-settings=build-dir={place / 'cmake'}",
                        "--target", str(lib), str(source)], check=True, stdout=sys.stderr)
    return sys.executable, str(lib)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--before", help="an interpreter that imports another build of qor_srm, a source tree or a "
                        "git revision to build, timed beside this one")
    parser.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default: %(default)s)")
    parser.add_argument("--quick", action="store_true", help="512² pictures and one round: checks the script")
    args = parser.parse_args()
    n, rounds, repeats = (512, 1, 3) if args.quick else (2048, args.rounds, 7)
    builds = {"now": (sys.executable, None)} | ({"before": build_of(args.before)} if args.before else {})
    times = {(build, name): [] for build in builds for name in CASES}
    for r in range(rounds):
        for name, (kind, dtype) in CASES.items():
            for build, where in builds.items():
                if build == "before" and kind == "rgb":
                    continue  # builds before colour take no channel_axis
                times[build, name].append(time_case(where, kind, n, dtype, repeats))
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
    noisy = median["now", "camera 2048² + noise uint8"]
    d16, d32 = (median["now", f"camera 2048² + noise, distinct uint{b}"] for b in (16, 32))
    print(f"\nfull-range uint32 ÷ uint8: {u32 / u8:.2f}; distinct uint16 ÷ noisy uint8: {d16 / noisy:.2f}; "
          f"distinct uint32 ÷ noisy uint8: {d32 / noisy:.2f}; colour ÷ grey levels: {colour / grey:.2f}")


if __name__ == "__main__":
    main()
