"""One benchmark case, run by bench/run.py in a fresh process so that no case inherits
another's heap, caches or imported modules.

    python bench/worker.py METHOD 2d|2d-noisy|2d-distinct|3d|3d-large|3d-crop|rgb|rgb-grey N DTYPE Q REPEATS time|mem|once

prints one JSON object: the median nanoseconds per pixel over REPEATS calls (time), or the
peak resident memory per pixel that one call needs beyond its input and output and what
stays resident per pixel while the object lives on after the call (mem), or both from a
single call (once), for inputs that take minutes a call.
"""
import gc
import json
import statistics
import sys
import time

import cv2
import numpy as np
import qor_srm
from skimage import data
from skimage.segmentation import felzenszwalb, slic
from skimage.transform import resize

SCALE = {"u8": 1, "u16": 257, "u32": 16843009}
NUMPY = {"u8": np.uint8, "u16": np.uint16, "u32": np.uint32}


def scaled(grey, dtype):
    """Rounds a 0..255 float picture to uint8, then stretches it over the whole range of dtype,
    so every type sees the same picture."""
    return np.rint(grey).clip(0, 255).astype(NUMPY[dtype]) * NUMPY[dtype](SCALE[dtype])


NOISE = 2.0  # standard deviation, in grey levels, of the noise in the volumes


def photo(name, n):
    return resize(getattr(data, name)().astype(float), (n, n), order=3, preserve_range=True)


def image(n, dtype):
    return scaled(photo("camera", n), dtype)


def noisy_image(n, dtype):
    """The camera image with the volumes' noise: resizing leaves a photograph smoother than a
    scan, and noise gives the sweep far more pairs to test, so this is the image to set the
    volumes against."""
    return scaled(photo("camera", n) + np.random.default_rng(0).normal(0, NOISE, (n, n)), dtype)


def distinct_image(n, dtype):
    """noisy_image() with nearly every value its own, as in 16- and 32-bit sensor or
    converted float data: each grey level times 257 (uint16) or 16843009 (uint32) with its
    low 8 or 16 bits random; uint8 has no bits to spare and is noisy_image()."""
    grey = noisy_image(n, dtype)
    low = NUMPY[dtype]((1 << {"u8": 0, "u16": 8, "u32": 16}[dtype]) - 1)
    return grey & ~low | np.random.default_rng(1).integers(0, int(low) + 1, grey.shape, dtype=NUMPY[dtype])


def volume(n, dtype):
    """Slices that drift sideways and fade from one bundled photograph into another, so regions
    run through the depth as they would in a scan; the noise keeps slices from repeating."""
    a, b = photo("camera", n), photo("moon", n)
    rng = np.random.default_rng(0)
    out = np.empty((n, n, n), NUMPY[dtype])
    for z in range(n):
        w = z / (n - 1)
        mix = (1 - w) * np.roll(a, z // 4, axis=1) + w * np.roll(b, z // 4, axis=0)
        out[z] = scaled(mix + rng.normal(0, NOISE, (n, n)), dtype)
    return out


LARGE = 1024  # rows and columns of the large volumes
CROP = 256


def large_volume(depth, dtype, crop=False):
    """volume() at 1024×1024 and `depth` slices; with crop, only the middle 256×256 of its
    first 256 slices, the same voxels as in the whole 1024³ volume (depth = 1024)."""
    a, b = photo("camera", LARGE), photo("moon", LARGE)
    rng = np.random.default_rng(0)
    middle = slice((LARGE - CROP) // 2, (LARGE + CROP) // 2)
    out = np.empty((CROP, CROP, CROP) if crop else (depth, LARGE, LARGE), NUMPY[dtype])
    for z in range(len(out)):
        w = z / (depth - 1)
        mix = (1 - w) * np.roll(a, z // 4, axis=1) + w * np.roll(b, z // 4, axis=0)
        picture = scaled(mix + rng.normal(0, NOISE, (LARGE, LARGE)), dtype)
        out[z] = picture[middle, middle] if crop else picture
    return out


def colour_photo(n, dtype):
    """A colour photograph, n × n × 3 in dtype, resized as the grey pictures are."""
    rgb = resize(data.astronaut().astype(float), (n, n), order=3, preserve_range=True)
    return np.stack([scaled(rgb[..., c], dtype) for c in range(3)], axis=-1)


def colour_photo_grey(n, dtype):
    """The grey levels of colour_photo(), as skimage's rgb2gray weighs the channels."""
    rgb = resize(data.astronaut().astype(float), (n, n), order=3, preserve_range=True)
    return scaled(rgb @ np.array([0.2125, 0.7154, 0.0721]), dtype)


BUILDERS = {"2d": image, "2d-noisy": noisy_image, "2d-distinct": distinct_image, "3d": volume, "3d-large": large_volume,
            "3d-crop": lambda depth, dtype: large_volume(depth, dtype, crop=True),
            "rgb": colour_photo, "rgb-grey": colour_photo_grey}


def srm(arr, dtype, q):
    """The timed part is segment() and get_result(); building the object is done first."""
    cls = getattr(qor_srm, f"SRM{arr.ndim}D_{dtype}")

    def prepare():
        obj = cls(arr, q)
        return lambda: (obj.segment(), obj.get_result())[1]

    return prepare


def function(arr, dtype, q):
    """qor_srm.segment(), colour along the last axis of a 3D array (grey images are passed
    as builds from before colour took them)."""
    if arr.ndim == 3:
        return lambda: lambda: qor_srm.segment(arr, q, channel_axis=-1)
    return lambda: lambda: qor_srm.segment(arr, q)


def peer(call):
    """Peers have nothing to build ahead, so the whole call is timed."""
    def bind(arr, dtype, q):
        return lambda: lambda: call(arr)

    return bind


def channels(arr):
    return -1 if arr.ndim == 3 else None


METHODS = {
    "qor_srm": srm,
    "function": function,
    "opencv_gs": peer(lambda a: cv2.ximgproc.segmentation.createGraphSegmentation().processImage(a)),
    "felzenszwalb": peer(lambda a: felzenszwalb(a, channel_axis=channels(a))),
    "slic": peer(lambda a: slic(a, channel_axis=channels(a))),
}


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


def time_case(prepare, repeats):
    times = []
    for _ in range(repeats):
        call = prepare()
        start = time.perf_counter_ns()
        call()
        times.append(time.perf_counter_ns() - start)
    return statistics.median(times)


def memory_case(prepare):
    """Writing 5 to clear_refs sets the high-water mark back to the current resident size,
    so the mark read afterwards is the peak of this call alone; run.py sets a fixed glibc
    mmap threshold so freed large blocks go back to the system and cannot hide new ones.
    The call is kept (for qor_srm, the object between calls) and its output dropped, and
    what is then resident beyond the baseline, less what is marked free for the kernel to
    take back, is what the object holds."""
    gc.collect()
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    base = status("VmRSS")
    call = prepare()
    out = call()
    peak = status("VmHWM") - base - np.asarray(out).nbytes
    del out
    gc.collect()
    return peak, status("VmRSS") - lazily_free() - base


def lazily_free():
    """Resident bytes that the process has marked free for the kernel to take back when it
    needs them (MADV_FREE): the working memory the process keeps for its next segmentations."""
    with open("/proc/self/smaps_rollup") as f:
        return next((int(line.split()[1]) * 1024 for line in f if line.startswith("LazyFree:")), 0)


def main():
    method, kind, n, dtype, q, repeats, mode = sys.argv[1:]
    n, q, repeats = int(n), float(q), int(repeats)
    build = BUILDERS[kind]
    # A tiny first call loads whatever the method imports or initialises lazily.
    METHODS[method](BUILDERS[kind.removesuffix("-large").removesuffix("-crop")](16, dtype), dtype, q)()()
    arr = build(n, dtype)
    prepare = METHODS[method](arr, dtype, q)
    pixels = arr.size // (3 if kind == "rgb" else 1)
    if mode == "time":
        result = {"ns_per_px": time_case(prepare, repeats) / pixels}
    elif mode == "once":
        start = time.perf_counter_ns()
        peak, held = memory_case(prepare)
        result = {"ns_per_px": (time.perf_counter_ns() - start) / pixels, "bytes_per_px": peak / pixels,
                  "held_per_px": held / pixels}
    else:
        peak, held = memory_case(prepare)
        result = {"bytes_per_px": peak / pixels, "held_per_px": held / pixels}
    print(json.dumps(result))


if __name__ == "__main__":
    main()
