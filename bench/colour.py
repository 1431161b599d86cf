"""Times qor_srm.segment on a colour photograph against the same photograph's grey levels,
and scikit-image's felzenszwalb and slic on the colour photograph, in the same run, each
case in a fresh process.

    python bench/colour.py [--quick] [--rounds N]

prints a table: time per pixel, the colour time over the grey time, peak memory per pixel
beyond input and output, and each peer's time over qor_srm's on the colour photograph.
"""
import argparse
import statistics
import sys

from run import cpu_name, worker

Q = 32


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a 512² photo and one round: checks the script")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of timing, interleaved (default: %(default)s)")
    args = parser.parse_args()
    n, rounds = (512, 1) if args.quick else (2048, args.rounds)
    cases = {
        "qor_srm colour": ("function", "rgb", n, "u8", 7),
        "qor_srm grey levels": ("function", "rgb-grey", n, "u8", 7),
        "skimage felzenszwalb colour": ("felzenszwalb", "rgb", n, "u8", 1),
        "skimage slic colour": ("slic", "rgb", n, "u8", 1),
    }
    times = {name: [] for name in cases}
    for r in range(rounds):
        for name, case in cases.items():
            times[name].append(worker(case, "time")["ns_per_px"])
            print(f"  round {r + 1}/{rounds} {name:28} {times[name][-1]:9.1f} ns/px", file=sys.stderr)
    median = {name: statistics.median(t) for name, t in times.items()}
    memory = {name: worker(case, "mem", {"MALLOC_MMAP_THRESHOLD_": "131072"})["bytes_per_px"]
              for name, case in cases.items() if name.startswith("qor_srm")}
    colour = median["qor_srm colour"]
    print(f"{cpu_name()}; the astronaut photo resized to {n}² (uint8, 3 channels), Q = {Q}; "
          f"median over {rounds} round{'s' * (rounds > 1)}.\n")
    print("| method | ns/pixel | ÷ qor_srm colour | extra bytes/pixel |")
    print("|---|---:|---:|---:|")
    for name in cases:
        extra = f"{memory[name]:.1f}" if name in memory else "–"
        print(f"| {name} | {median[name]:.1f} | {median[name] / colour:.2f} | {extra} |")


if __name__ == "__main__":
    main()
