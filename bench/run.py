"""Times qor_srm against its peers on real images and volumes, each case in a fresh process.

    python bench/run.py [--quick] [--out DIR] [--rounds N]
    python bench/run.py --memory [--quick]
    python bench/run.py --large

writes DIR/results.md (the tables) and DIR/results.png (ns per pixel against pixel count);
--memory measures only qor_srm's memory, in a minute or two, and prints its table; --large
times uint8 volumes of 1024×1024×512 and 1024³ voxels against a 256³ crop (needs about 20 GiB
free and ten minutes) and prints their table.
See bench/README.md for what is measured and how.
"""
import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import cv2
import matplotlib.pyplot as plt
import numpy as np
import skimage

HERE = Path(__file__).resolve().parent
PEERS = {"opencv_gs": "OpenCV graph segm.", "felzenszwalb": "skimage felzenszwalb", "slic": "skimage slic"}
# At 4096² felzenszwalb takes about 40 s a call and slic about 10 s, ten calls a case; they stop at 2048².
PEER_SIZES = {"opencv_gs": (512, 2048, 4096), "felzenszwalb": (512, 2048), "slic": (512, 2048)}
DTYPES = ("u8", "u16", "u32")
Q = 32


def worker(case, mode, extra_env=None):
    method, kind, n, dtype, repeats = case
    args = [sys.executable, str(HERE / "worker.py"), method, kind, str(n), dtype, str(Q), str(repeats), mode]
    out = subprocess.run(args, env=os.environ | (extra_env or {}), stdout=subprocess.PIPE, text=True,
                         check=True)
    return json.loads(out.stdout)


def measure_memory(cases):
    """A fixed mmap threshold makes glibc return every freed large block at once, so the
    high-water mark is not lowered by blocks reused from earlier frees."""
    results = {}
    for case in cases:
        results[case] = worker(case, "mem", {"MALLOC_MMAP_THRESHOLD_": "131072"})
        print(f"  {case[0]:13} {label(*case[1:4]):26} {results[case]['bytes_per_px']:7.1f} B/px", file=sys.stderr)
    return results


def measure(cases, rounds):
    """Every case is timed once per round, the rounds one after another, so that a spell of
    load from elsewhere on a shared machine falls on one round of every case rather than on
    all the runs of one case: a case's time is the median over its rounds.  A fixed mmap
    threshold makes glibc return every freed large block at once, so the memory worker's
    high-water mark is not lowered by blocks reused from earlier frees; the timing worker
    keeps the default allocator, as users have it."""
    times = {case: [] for case in cases}
    for r in range(rounds):
        for case in cases:
            times[case].append(worker(case, "time")["ns_per_px"])
            print(f"  round {r + 1}/{rounds} {case[0]:13} {label(*case[1:4]):26} "
                  f"{times[case][-1]:9.1f} ns/px", file=sys.stderr)
    memory = measure_memory(cases)
    return {case: {"ns_per_px": statistics.median(times[case])} | memory[case] for case in cases}


KINDS = {"2d": ("camera {n}² {dtype}", "o", ""), "2d-noisy": ("camera {n}² + noise {dtype}", "x", ", noisy"),
         "3d": ("volume {n}³ {dtype}", "^", "")}


def pixels(kind, n):
    return n ** (3 if kind == "3d" else 2)


def label(kind, n, dtype):
    return KINDS[kind][0].format(n=n, dtype=dtype)


def tables(srm, peers):
    """Ratios are the peer's time over qor_srm's on the same picture, so above 1 means
    qor_srm is faster; peers see the uint8 version, as they work in floating point anyway."""
    lines = ["| input | pixels | ns/pixel | extra bytes/pixel | held bytes/pixel | "
             + " | ".join(f"{name} ÷ qor_srm" for name in PEERS.values()) + " |",
             "|---|---:|---:|---:|---:|" + "---:|" * len(PEERS)]
    for (kind, n, dtype), r in srm.items():
        ratios = [f"{peers[m, n]['ns_per_px'] / r['ns_per_px']:.1f}"
                  if kind == "2d" and (m, n) in peers else "–" for m in PEERS]
        lines.append(f"| {label(kind, n, dtype)} | {pixels(kind, n)} | {r['ns_per_px']:.1f} | "
                     f"{r['bytes_per_px']:.1f} | {r['held_per_px']:.1f} | " + " | ".join(ratios) + " |")
    lines += ["", "| peer | input | pixels | ns/pixel | extra bytes/pixel |", "|---|---|---:|---:|---:|"]
    for (m, n), r in peers.items():
        lines.append(f"| {PEERS[m]} | {label('2d', n, 'u8')} | {n * n} | "
                     f"{r['ns_per_px']:.1f} | {r['bytes_per_px']:.1f} |")
    return "\n".join(lines)


def memory_table(srm):
    lines = ["| input | pixels | extra bytes/pixel | held bytes/pixel |", "|---|---:|---:|---:|"]
    for (kind, n, dtype), r in srm.items():
        lines.append(f"| {label(kind, n, dtype)} | {pixels(kind, n)} | {r['bytes_per_px']:.1f} | "
                     f"{r['held_per_px']:.1f} |")
    return "\n".join(lines)


def plot(srm, peers, path):
    """One colour per pixel type and one marker per kind of input for qor_srm; peers dashed."""
    fig, ax = plt.subplots(figsize=(9, 5))
    colours = dict(zip(DTYPES, ("tab:blue", "tab:orange", "tab:green")))
    for kind, (_, marker, note) in KINDS.items():
        for dtype in DTYPES:
            cases = [(pixels(kind, n), r["ns_per_px"])
                     for (k, n, d), r in srm.items() if (k, d) == (kind, dtype)]
            ax.plot(*zip(*cases), marker=marker, color=colours[dtype], linestyle=":" if kind == "3d" else "-",
                    label=f"SRM{kind[:2].upper()}_{dtype}{note}")
    for (m, name), colour in zip(PEERS.items(), ("tab:red", "tab:purple", "tab:brown")):
        cases = [(n * n, r["ns_per_px"]) for (p, n), r in peers.items() if p == m]
        if cases:
            ax.plot(*zip(*cases), marker="s", linestyle="--", color=colour, label=name)
    ax.set(xscale="log", yscale="log", xlabel="pixels (voxels)",
           ylabel="ns per pixel (lower is better)",
           title=f"qor_srm (Q = {Q}) and peers, median time per pixel")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize="small", loc="upper left", bbox_to_anchor=(1.01, 1))
    fig.tight_layout()
    fig.savefig(path, dpi=120)


def cpu_name():
    """The processor's name, with its family and model: in a virtual machine the name may be
    only the vendor's line ("AMD EPYC"), and the peers' ratios move with the generation."""
    fields = {}
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        key, _, value = line.partition(":")
        fields.setdefault(key.strip(), value.strip())
    name = fields.get("model name", platform.machine())
    if "cpu family" in fields and "model" in fields:
        name += f" (family {fields['cpu family']}, model {fields['model']})"
    return name


def large_table():
    """One call each, timed and measured at once: the 256³ crop of the 1024³ volume, then the
    volumes of 512 and 1024 slices; each per voxel, and its time against the crop's."""
    cases = [("qor_srm", "3d-crop", 1024, "u8", 1), ("qor_srm", "3d-large", 512, "u8", 1),
             ("qor_srm", "3d-large", 1024, "u8", 1)]
    names = ["256³ crop of the 1024³ volume", "1024×1024×512", "1024³"]
    lines = ["| uint8 volume | voxels | ns/voxel | ÷ crop | extra bytes/voxel | held bytes/voxel |",
             "|---|---:|---:|---:|---:|---:|"]
    crop = None
    for case, name in zip(cases, names):
        r = worker(case, "once", {"MALLOC_MMAP_THRESHOLD_": "131072"})
        crop = crop or r["ns_per_px"]
        voxels = 256 ** 3 if case[1] == "3d-crop" else 1024 * 1024 * case[2]
        lines.append(f"| {name} | {voxels} | {r['ns_per_px']:.1f} | {r['ns_per_px'] / crop:.2f} | "
                     f"{r['bytes_per_px']:.1f} | {r['held_per_px']:.1f} |")
        print(lines[-1], file=sys.stderr)
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="only 512² and 128³, few runs: checks the script in under a minute")
    parser.add_argument("--out", type=Path,
                        help="where results go (default: bench/, or build/bench-quick with --quick)")
    parser.add_argument("--memory", action="store_true",
                        help="measure only qor_srm's memory, peak and held between calls, and print the table")
    parser.add_argument("--large", action="store_true",
                        help="time and measure uint8 volumes of 1024×1024×512 and 1024³ voxels against a 256³ crop")
    parser.add_argument("--rounds", type=int,
                        help="rounds of timing, each about 4 minutes (default 3, or 1 with --quick)")
    args = parser.parse_args()
    if args.rounds is not None and args.rounds < 1:
        parser.error("--rounds must be at least 1")
    if args.large:
        print(large_table())
        return
    out = args.out or (HERE.parent / "build" / "bench-quick" if args.quick else HERE)
    sizes = ({"2d": (512,), "2d-noisy": (512,), "3d": (128,)} if args.quick
             else {"2d": (512, 2048, 4096), "2d-noisy": (2048,), "3d": (128, 256)})
    srm_repeats, peer_repeats, rounds = (3, 1, 1) if args.quick else (7, 3, 3)
    rounds = args.rounds if args.rounds is not None else rounds

    srm_cases = [("qor_srm", kind, n, dtype, srm_repeats) for kind in sizes for n in sizes[kind] for dtype in DTYPES]
    if args.memory:
        memory = measure_memory(srm_cases)
        print(memory_table({case[1:4]: memory[case] for case in srm_cases}))
        return
    peer_cases = [(m, "2d", n, "u8", peer_repeats) for m in PEERS for n in PEER_SIZES[m] if n in sizes["2d"]]
    results = measure(srm_cases + peer_cases, rounds)
    srm = {case[1:4]: results[case] for case in srm_cases}
    peers = {(case[0], case[2]): results[case] for case in peer_cases}

    report = (f"{cpu_name()}, {os.cpu_count()} logical CPUs; Python {platform.python_version()}, "
              f"NumPy {np.__version__}, scikit-image {skimage.__version__}, OpenCV {cv2.__version__}; "
              f"qor_srm Q = {Q}; median over {rounds} round{'s' * (rounds > 1)} of the median of {srm_repeats} calls "
              f"(qor_srm) or {peer_repeats} (peers) in a fresh process."
              f"\n\n{tables(srm, peers)}\n")
    out.mkdir(parents=True, exist_ok=True)
    (out / "results.md").write_text(report)
    plot(srm, peers, out / "results.png")
    print(report)
    print(f"written: {out / 'results.md'}, {out / 'results.png'}")


if __name__ == "__main__":
    main()
