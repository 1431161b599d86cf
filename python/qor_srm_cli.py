"""qor-srm: segments folders of images and volumes with qor_srm.segment, one file per task,
on the cores of this machine or on a Dask distributed cluster; zarr volumes chunk by chunk
with qor_srm_dask.segment.

    qor-srm INPUT... -o OUTDIR [--q Q] [--min-size N] [--sigma S] [--max-bound-size N] [--grey]
            [--data-range LO HI] [--channel-axis N] [--mask FILE] [--output labels|means|both]
            [--workers N] [--scheduler ADDRESS] [--overwrite]
"""

import argparse
import contextlib
import dataclasses
import logging
import math
import os
import shutil
import signal
import socket
import sys
import threading
import time
import warnings
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from pathlib import Path

import imageio.v3 as iio
import nibabel
import numpy as np
import tifffile

import qor_srm

# tifffile logs what it finds wrong in a corrupt file, which would interleave with the line
# that reports the file; here, and in the Dask workers that import this module.
logging.getLogger("tifffile").setLevel(logging.ERROR)

# Suffixes are matched on the lower-cased name; the longest match names the format.
FORMATS = {
    ".png": "PNG", ".jpg": "JPEG", ".jpeg": "JPEG", ".tif": "TIFF", ".tiff": "TIFF",
    ".nii": "NIfTI", ".nii.gz": "NIfTI", ".npy": "NumPy", ".zarr": "Zarr",
}
NOT_READ = "not a PNG, JPEG, TIFF, NIfTI (.nii, .nii.gz) or .npy file, nor a .zarr folder"
KINDS = ("labels", "means")
# tifffile's axis letters that are read: space, channels (C), colour samples (S) and time (T);
# Q and I are the letters tifffile gives axes a file does not name, such as the pages of a
# plain multi-page TIFF, which are depth unless --channel-axis names them.
READ_AXES = "ZYXCSTQI"
UNNAMED_AXES = "QI"
# scikit-image's rgb2gray, whose luminance --grey segments.
LUMINANCE = (0.2125, 0.7154, 0.0721)


def file_format(path: Path) -> str | None:
    name = path.name.lower()
    matches = [suffix for suffix in FORMATS if name.endswith(suffix)]
    return FORMATS[max(matches, key=len)] if matches else None


def output_suffix(source: Path) -> str:
    """PNG and JPEG cannot hold 32-bit labels, so images come out as TIFF; NIfTI and NumPy keep
    their own format (and a .nii stays uncompressed, a .nii.gz compressed)."""
    kind = file_format(source)
    if kind in ("PNG", "JPEG", "TIFF"):
        return ".tif"
    if kind == "Zarr":
        return ".zarr"
    return ".nii.gz" if source.name.lower().endswith(".nii.gz") else source.suffix


def stem(source: Path) -> str:
    name = source.name
    return name[: -len(".nii.gz")] if name.lower().endswith(".nii.gz") else source.stem


@dataclasses.dataclass(frozen=True)
class Job:
    """One file to segment: its name as given, for messages, absolute paths, so that a worker
    in another directory or on another machine finds the same files, and how to segment it."""

    shown: str
    source: str
    outputs: dict  # kind ("labels" or "means") -> path
    settings: dict  # keyword arguments of qor_srm.segment: Q, min_size, sigma, max_bound_size
    data_range: tuple[int | float, int | float] | None = None  # None: the file's own levels
    grey: bool = False  # colour pictures segmented by their luminance
    channel_axis: int | None = None  # for files that do not name their axes


@dataclasses.dataclass(frozen=True)
class Outcome:
    regions: int = 0
    seconds: float = 0.0
    error: str | None = None
    stopped: bool = False
    warnings: tuple[str, ...] = ()


@dataclasses.dataclass(frozen=True)
class Picture:
    """What a file holds: its pixels; the letter of each of their axes, as tifffile names them
    (S, colour, always last), for the formats that say what their axes are, None for NumPy
    and NIfTI; and the NIfTI image they came from (None for other formats)."""

    pixels: np.ndarray
    axes: str | None = None
    nifti: object = None


class Unreadable(Exception):
    pass


class Refused(Exception):
    """A file read but not segmented; the message says why, in the file's terms."""


class BadMask(Exception):
    """The file named by --mask cannot be a mask; the message says why."""


class NoScheduler(Exception):
    """The Dask scheduler named by --scheduler cannot be reached; the message says why."""


def pillow_picture(pixels: np.ndarray) -> Picture:
    """Pillow gives grey pixels as (height, width), grey with alpha as (..., 2), colour as
    (..., 3) and colour with alpha as (..., 4); alpha is left out."""
    if pixels.ndim == 2:
        return Picture(pixels, "YX")
    if pixels.shape[-1] <= 2:
        return Picture(pixels[..., 0], "YX")
    return Picture(pixels[..., :3], "YXS")


def read(source: Path) -> Picture:
    kind = file_format(source)
    try:
        if kind in ("PNG", "JPEG"):
            # Pinned to Pillow: left to guess, imageio tries every plugin on a corrupt file.
            return pillow_picture(iio.imread(source, plugin="pillow"))
        if kind == "TIFF":
            with tifffile.TiffFile(source) as tiff:
                if not tiff.series:
                    raise Unreadable("cannot read it as TIFF: no image in it; is it cut short?")
                series = tiff.series[0]
                pixels, axes = series.asarray(), series.axes
                if "S" not in axes:
                    return Picture(pixels, axes)
                samples = axes.index("S")
                photometric = series.keyframe.photometric
                if photometric != tifffile.PHOTOMETRIC.RGB:
                    raise Unreadable(
                        f"{photometric.name} TIFF of {pixels.shape[samples]} samples per pixel: "
                        "only grey TIFF of one sample and RGB or RGBA TIFF are read"
                    )
                # Colour last, as Pillow gives it; alpha, or any other extra sample, is left out.
                return Picture(np.moveaxis(pixels, samples, -1)[..., :3], axes.replace("S", "") + "S")
        if kind == "NIfTI":
            image = nibabel.load(source)
            return Picture(np.asanyarray(image.dataobj), nifti=image)
        if kind == "NumPy":
            return Picture(np.load(source, allow_pickle=False))
    except Unreadable:
        raise
    except Exception as error:
        # imageio's own error only says that no plugin could read the file; the cause says why.
        raise Unreadable(f"cannot read it as {kind}: {error.__cause__ or error}") from error
    raise Unreadable(NOT_READ)


def read_mask(path: Path) -> np.ndarray:
    """The pixels of the file named by --mask that are not 0."""
    if file_format(path) == "Zarr":
        raise BadMask("a mask is a file, not a zarr volume")
    if not path.is_file():
        raise BadMask("no such file")
    try:
        picture = read(path)
    except Unreadable as error:
        raise BadMask(str(error)) from None
    held = picture.axes and next((letter for letter in picture.axes if letter in "CST"), None)
    if held:
        raise BadMask(f"a mask has neither channels nor time points, and its axes {picture.axes} hold {held}")
    return picture.pixels != 0


def luminance(rgb: np.ndarray) -> np.ndarray:
    """The luminance of colour pixels (colour last) in their own dtype, as scikit-image makes
    it: rgb2gray, which scales integers to [0, 1] ([-1, 1] if signed) as img_as_float does,
    then, for integers, the scaling back and rounding of img_as_ubyte and its kin.  Floating
    point stays floating point, as rgb2gray leaves it."""
    if rgb.dtype.kind == "f":
        work = np.float64 if rgb.dtype.itemsize > 4 else np.float32
        return rgb.astype(work) @ np.array(LUMINANCE, work)
    info = np.iinfo(rgb.dtype)
    unit = np.multiply(rgb, 1.0 / info.max, dtype=np.float64)
    np.maximum(unit, -1.0, out=unit)
    grey = unit @ np.array(LUMINANCE)
    grey = grey * info.max if info.min == 0 else grey * ((info.max - info.min) / 2) - 0.5
    return np.clip(np.rint(grey), info.min, info.max).astype(rgb.dtype)


def write(path: Path, array: np.ndarray, axes: str | None, nifti) -> None:
    """Writes under a hidden temporary name in the same folder, then renames, so that the
    output path holds either nothing or a whole file.  A TIFF records axes (a last S: colour)
    where the input named them all."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}-{threading.get_ident()}.part{output_suffix(path)}")
    try:
        kind = file_format(path)
        if kind == "TIFF":
            named = axes is not None and not set(axes) & set(UNNAMED_AXES)
            # Without minisblack, tifffile takes a stack of 3 or 4 slices for colour planes.
            tifffile.imwrite(temporary, array, photometric="rgb" if named and axes.endswith("S") else "minisblack",
                             compression="zlib", metadata={"axes": axes} if named else {})
        elif kind == "NIfTI":
            image = type(nifti)(array, nifti.affine, nifti.header)
            image.set_data_dtype(array.dtype)
            nibabel.save(image, temporary)
        else:
            with open(temporary, "wb") as file:
                np.save(file, array, allow_pickle=False)
        os.replace(temporary, path)
    finally:
        temporary.unlink(missing_ok=True)


def segment_file(job: Job, stop=None, mask: np.ndarray | None = None) -> Outcome:
    """Reads, segments and writes one file; any failure is returned as the file's outcome, so
    that one bad file does not end the run.  A set `stop` (anything with is_set()) makes it
    return without starting, or before it starts writing.  mask: of the spatial shape of
    every file, True inside."""
    if stop is not None and stop.is_set():
        return Outcome(stopped=True)
    start = time.perf_counter()
    kept = {}
    try:
        source = Path(job.source)
        if file_format(source) == "Zarr":
            return segment_zarr(job, stop, start)
        picture = read(source)
        with warnings_kept(kept):
            results, regions = segmented(picture, job, mask)
        if stop is not None and stop.is_set():
            return Outcome(stopped=True)
        for kind, path in job.outputs.items():
            write(Path(path), *results[kind], picture.nifti)
    except (Unreadable, Refused) as error:
        return Outcome(error=str(error), warnings=tuple(kept.values()))
    except MemoryError:
        return Outcome(error="not enough memory to segment it")
    except OSError as error:
        return Outcome(error=f"cannot write the result: {error}")
    return Outcome(regions=regions, seconds=time.perf_counter() - start, warnings=tuple(kept.values()))


def segmented(picture: Picture, job: Job, mask: np.ndarray | None) -> tuple[dict, int]:
    """The labels and means of a picture, each with the axes to record for it, and the number
    of regions.  A T axis is segmented one time point at a time and kept in both outputs."""
    pixels, axes = picture.pixels, picture.axes
    if not pixels.dtype.isnative:
        pixels = pixels.astype(pixels.dtype.newbyteorder("="))
    channel, time_axis = channels_and_time(picture, job.channel_axis)
    if job.grey and channel is not None:
        pixels = grey(pixels, channel, axes)
        axes = None if axes is None else axes[:channel] + axes[channel + 1:]
        time_axis = axes.find("T") if axes is not None and "T" in axes else None
        channel = None
    spatial = tuple(n for k, n in enumerate(pixels.shape) if k not in (channel, time_axis))
    if mask is not None and mask.shape != spatial:
        raise Refused(f"the mask's shape {mask.shape} is not its spatial shape {spatial}")
    if time_axis is None:
        points = [pixels]
    else:
        points = [np.take(pixels, t, axis=time_axis) for t in range(pixels.shape[time_axis])]
    # Given always, so that a volume whose last axis has 3 or 4 voxels is not taken for colour.
    channel_axis = None if channel is None else channel - (time_axis is not None and time_axis < channel)
    done = []
    for point in points:
        try:
            done.append(qor_srm.segment(point, **job.settings, channel_axis=channel_axis, data_range=job.data_range,
                                        mask=mask, return_means=True))
        except (TypeError, ValueError) as error:
            raise Refused(f"{pixels.dtype} array of shape {pixels.shape}: {error}") from None
    regions = sum(int(labels.max(initial=0)) for labels, _ in done)
    if time_axis is None:
        labels, means = done[0]
    else:
        labels_time = time_axis - (channel is not None and channel < time_axis)
        labels = np.stack([labels for labels, _ in done], axis=labels_time)
        means = np.stack([means for _, means in done], axis=time_axis)
    label_axes = axes if axes is None or channel is None else axes[:channel] + axes[channel + 1:]
    return {"labels": (labels, label_axes), "means": (means, axes)}, regions


def channels_and_time(picture: Picture, flag: int | None) -> tuple[int | None, int | None]:
    """The axis of a picture's channels and that of its time points, None where it has none.
    Where the file names its axes, they decide, and --channel-axis must agree with them but
    for an axis it leaves unnamed; elsewhere --channel-axis decides."""
    axes, ndim = picture.axes, picture.pixels.ndim
    given = None
    if flag is not None:
        if not -ndim <= flag < ndim:
            raise Refused(f"--channel-axis {flag} is not an axis of its {ndim}D array{f' ({axes})' if axes else ''}")
        given = flag % ndim
    if axes is None:
        return given, None
    other = next((letter for letter in axes if letter not in READ_AXES), None)
    if other is not None:
        name = tifffile.TIFF.AXES_NAMES.get(other, "unknown")
        raise Refused(f"its axes {axes} hold an axis {other} ({name}): only Z, Y, X, C (channels), "
                      "S (colour) and T (time) are read")
    named = [k for k, letter in enumerate(axes) if letter in "CS"]
    if len(named) > 1:
        raise Refused(f"its axes {axes} hold channels twice, in C and S")
    if given is None:
        channel = named[0] if named else None
    elif named and given != named[0]:
        raise Refused(f"--channel-axis {flag} is its {axes[given]} axis, but its axes {axes} hold the channels "
                      f"in axis {named[0]} ({axes[named[0]]})")
    elif not named and axes[given] not in UNNAMED_AXES:
        raise Refused(f"--channel-axis {flag} is its {axes[given]} axis (axes {axes}), which holds no channels")
    else:
        channel = given
    return channel, axes.find("T") if "T" in axes else None


def grey(pixels: np.ndarray, channel: int, axes: str | None) -> np.ndarray:
    """The luminance of colour, or of three channels taken for red, green and blue."""
    if axes is None or axes[channel] != "S":
        if pixels.shape[channel] != 3:
            raise Refused(f"--grey takes the luminance of red, green and blue, and its channel axis holds "
                          f"{pixels.shape[channel]} channels")
        pixels = np.moveaxis(pixels, channel, -1)
    return luminance(pixels)


_kept_here = threading.local()
_hooking = threading.Lock()


def _keep_or_show(message, category, filename, lineno, file=None, line=None):
    kept = getattr(_kept_here, "kept", None)
    if kept is None:
        _keep_or_show.elsewhere(message, category, filename, lineno, file, line)
    else:
        kept.setdefault((category, filename, lineno), " ".join(str(message).split()))


@contextlib.contextmanager
def warnings_kept(kept: dict):
    """Within the block, warnings raised on this thread go to kept, keyed by where they are
    raised, so that each is kept once with its first text (the time points of a file raise
    it again with their own numbers), and every file keeps its own (UserWarnings are always
    raised, where the default filter would raise them once a run).  catch_warnings would
    swap the filters and the hook of the whole process under the other threads segmenting
    their files; this hook stays set and passes other threads' warnings on."""
    with _hooking:
        if warnings.showwarning is not _keep_or_show:
            _keep_or_show.elsewhere = warnings.showwarning
            warnings.showwarning = _keep_or_show
        if not warnings.filters or warnings.filters[0][:3] != ("always", None, UserWarning):
            warnings.simplefilter("always", UserWarning)
    _kept_here.kept = kept
    try:
        yield
    finally:
        _kept_here.kept = None


def segment_zarr(job: Job, stop, start: float) -> Outcome:
    """A zarr array segmented chunk by chunk, its labels written as zarr in the same chunks
    under a hidden temporary name and renamed when whole.  The chunks go to the cluster of
    the worker this runs on, or else to dask's threads: the volume and its labels never pass
    through here whole."""
    import dask.array as da
    import qor_srm_dask

    try:
        volume = da.from_zarr(job.source)
    except Exception as error:
        raise Unreadable(f"cannot read it as a zarr array: {error}") from error
    try:
        labels, regions = qor_srm_dask._segment_graph(
            volume, **job.settings, channel_axis=job.channel_axis, data_range=job.data_range
        )
    except (TypeError, ValueError) as error:
        return Outcome(error=f"{volume.dtype} array of shape {volume.shape}: {error}")
    path = Path(job.outputs["labels"])
    temporary = path.with_name(f".{path.name}.{os.getpid()}-{threading.get_ident()}.part.zarr")
    try:
        _, count = _compute(labels.to_zarr(str(temporary), compute=False), regions)
        if stop is not None and stop.is_set():
            return Outcome(stopped=True)
        shutil.rmtree(path, ignore_errors=True)
        os.replace(temporary, path)
    finally:
        shutil.rmtree(temporary, ignore_errors=True)
    return Outcome(regions=int(count), seconds=time.perf_counter() - start)


def _compute(*graphs):
    """On a Dask worker, on the worker's own cluster, the task stepping out of the worker's
    threads meanwhile; elsewhere on dask's threads."""
    import dask

    try:
        from distributed import get_worker, worker_client

        get_worker()
    except (ImportError, ValueError):
        return dask.compute(*graphs)
    with worker_client() as client:
        return client.compute(list(graphs), sync=True)


def below(folder: Path) -> list[Path]:
    """Everything below folder, in path order, but nothing inside a zarr array: that folder is
    one input as a whole, and may hold millions of chunk files."""
    found = []
    for root, folders, files in os.walk(folder):
        found += [Path(root, name) for name in folders + files]
        folders[:] = [name for name in folders if file_format(Path(name)) != "Zarr"]
    return sorted(found)


def find_inputs(inputs: list[Path], outdir: Path) -> list[tuple[Path, Path]]:
    """Each file with the folder its output goes to under OUTDIR: a folder's files keep their
    place below it; a file named on the command line goes to OUTDIR itself.  A folder is
    searched for the formats read here, leaving out OUTDIR so that a second run does not
    segment the first run's results."""
    found, outputs = [], outdir.resolve()
    for given in inputs:
        if not given.is_dir() or file_format(given) == "Zarr":
            found.append((given, outdir))
            continue
        for path in below(given):
            file_kind = file_format(path)
            wanted = file_kind and (path.is_dir() if file_kind == "Zarr" else path.is_file())
            if wanted and not path.name.startswith(".") and not path.resolve().is_relative_to(outputs):
                found.append((path, outdir / path.parent.relative_to(given)))
    return found


class Report:
    """Progress on standard error: a bar with a time estimate on a terminal, one line per
    file otherwise; failures and skips always get a line of their own."""

    def __init__(self, total: int):
        self.total, self.done, self.skipped, self.failed, self.regions = total, 0, 0, 0, 0
        self.seen = 0
        self.start = time.perf_counter()
        self.bar = None
        if sys.stderr.isatty():
            from tqdm import tqdm

            self.bar = tqdm(total=total, unit="file", file=sys.stderr, dynamic_ncols=True)

    def line(self, text: str) -> None:
        if self.bar is not None:
            self.bar.write(f"qor-srm: {text}", file=sys.stderr)
        else:
            print(f"qor-srm: {text}", file=sys.stderr, flush=True)

    def count(self, source: str, text: str, always: bool) -> None:
        self.seen += 1
        if self.bar is not None:
            self.bar.update()
            if always:
                self.line(f"{source}: {text}")
        else:
            self.line(f"[{self.seen}/{self.total}] {source}: {text}")

    def skip(self, source: str, existing: Path) -> None:
        self.skipped += 1
        self.count(source, f"skipped, {existing} exists (--overwrite replaces it)", always=True)

    def fail(self, source: str, reason: str) -> None:
        self.failed += 1
        self.count(source, f"failed: {reason}", always=True)

    def outcome(self, shown: str, outcome: Outcome) -> None:
        for text in outcome.warnings:
            self.line(f"{shown}: warning: {text}")
        if outcome.error is not None:
            self.fail(shown, outcome.error)
        elif not outcome.stopped:
            self.done += 1
            self.regions += outcome.regions
            regions = f"{outcome.regions} region{'s' * (outcome.regions != 1)}"
            self.count(shown, f"{regions} ({outcome.seconds:.2f} s)", always=False)

    def collect(self, shown: str, result, failure: str) -> None:
        """Reports what result() returns; an exception from it (one that segment_file does not
        expect, or a task the cluster lost) fails the file with `failure` before its text."""
        try:
            outcome = result()
        except Exception as error:
            self.fail(shown, f"{failure}{type(error).__name__}: {error}")
        else:
            self.outcome(shown, outcome)

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()
            self.bar = None

    def summary(self, interrupted: bool = False) -> None:
        """After an interrupt, the files left for a run to come: those not started, and those
        stopped before they were written, are "not started"."""
        self.close()
        left = f", {self.total - self.seen} not started" if interrupted else ""
        self.line(
            f"{self.done} done, {self.skipped} skipped, {self.failed} failed{left}; "
            f"{self.regions} regions ({time.perf_counter() - self.start:.1f} s)"
        )


def plan(found: list[tuple[Path, Path]], args, report: Report) -> list[Job]:
    """The jobs to run; files whose outputs exist or clash with another file's are reported
    here and left out."""
    kinds = KINDS if args.output == "both" else (args.output,)
    settings = {"Q": args.q, "min_size": args.min_size, "sigma": args.sigma, "max_bound_size": args.max_bound_size}
    data_range = tuple(args.data_range) if args.data_range is not None else None
    jobs, claimed = [], {}
    for source, folder in found:
        shown = str(source)
        file_kind = file_format(source)
        if not (source.is_dir() if file_kind == "Zarr" else source.is_file()):
            report.fail(shown, "no such file or folder")
            continue
        if file_format(source) is None:
            report.fail(shown, NOT_READ)
            continue
        if file_kind == "Zarr" and args.output != "labels":
            report.fail(shown, "a zarr volume gives labels only: run it with --output labels")
            continue
        if file_kind == "Zarr" and args.mask is not None:
            report.fail(shown, "a zarr volume is segmented without --mask: run it without")
            continue
        outputs = {kind: folder / f"{stem(source)}_{kind}{output_suffix(source)}" for kind in kinds}
        clash = next((claimed[p] for p in outputs.values() if p in claimed), None)
        if clash is not None:
            report.fail(shown, f"its output name is that of {clash}'s; rename one of them")
            continue
        claimed.update((p, shown) for p in outputs.values())
        existing = next((p for p in outputs.values() if p.exists()), None)
        if existing is not None and not args.overwrite:
            report.skip(shown, existing)
            continue
        folder.mkdir(parents=True, exist_ok=True)
        outputs = {kind: str(p.resolve()) for kind, p in outputs.items()}
        jobs.append(Job(shown, str(source.resolve()), outputs, settings, data_range, args.grey, args.channel_axis))
    return jobs


def run_threads(jobs: list[Job], workers: int, report: Report, mask: np.ndarray | None = None) -> None:
    # qor_srm.segment lets go of the interpreter lock, and so do the codecs of tifffile,
    # Pillow and zlib for most of their work: threads keep the cores busy without copying
    # any image between processes.
    stop = threading.Event()
    # Ctrl-C (or SIGTERM) only asks the loop below to wind down.  Raised wherever the loop
    # happens to be, KeyboardInterrupt could leave a lock of the pool's futures held, and the
    # pool would then wait for ever on the worker that needs it.
    with _signals_set(stop), ThreadPoolExecutor(max_workers=workers) as pool:
        pending = {pool.submit(segment_file, job, stop, mask): job.shown for job in jobs}
        while pending and not stop.is_set():
            finished, _ = wait(pending, timeout=0.1, return_when=FIRST_COMPLETED)
            for future in finished:
                report.collect(pending.pop(future), future.result, "unexpected error: ")
        if stop.is_set():
            # Files being written are finished, renamed and reported; the others not started.
            pool.shutdown(wait=True, cancel_futures=True)
            for future, shown in pending.items():
                if not future.cancelled():
                    report.collect(shown, future.result, "unexpected error: ")
            raise KeyboardInterrupt


@contextlib.contextmanager
def _signals_set(event: threading.Event):
    """Within the block, SIGINT and SIGTERM set event instead of raising; only the main thread
    can handle signals, so elsewhere nothing changes."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {number: signal.signal(number, lambda *_: event.set()) for number in (signal.SIGINT, signal.SIGTERM)}
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def scheduler_address(text: str) -> str:
    """'local', or an address that Dask can parse: a misspelt one fails before anything starts."""
    if text == "local":
        return text
    from distributed.comm import parse_address, parse_host_port
    from distributed.comm.registry import get_backend

    try:
        scheme, location = parse_address(text)
        get_backend(scheme)
        if scheme in ("tcp", "tls") and not 0 < parse_host_port(location)[1] < 65536:
            raise ValueError("the port is not in 1-65535")
    except ValueError as error:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a scheduler address ({error}): expected tcp://HOST:PORT or local"
        ) from None
    return text


def reach(address: str) -> None:
    """Raises NoScheduler at once where Dask's Client would go on retrying a refused
    connection or an unknown host for its whole connect timeout (30 s unless configured)."""
    import dask.config
    import dask.utils
    from distributed.comm import parse_address, parse_host_port

    scheme, location = parse_address(address)
    if scheme not in ("tcp", "tls"):
        return
    timeout = dask.utils.parse_timedelta(dask.config.get("distributed.comm.timeouts.connect"), default="seconds")
    try:
        socket.create_connection(parse_host_port(location), timeout=timeout).close()
        return
    except TimeoutError:
        cause = f"no answer within {timeout:g} s"
    except OSError as error:
        cause = error.strerror or str(error)
    raise NoScheduler(f"cannot reach the Dask scheduler at {address}: {cause[:1].lower()}{cause[1:]}")


def local_cluster(workers: int):
    from dask.distributed import LocalCluster

    # Worker processes that ignore Ctrl-C finish the file in hand while this process winds
    # the run down; Python keeps SIGINT ignored in a child that starts so.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        # A free port: the usual 8787 may belong to another run, and taking it then warns.
        return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0")
    finally:
        signal.signal(signal.SIGINT, previous)


def run_dask(jobs: list[Job], address: str, workers: int, report: Report, mask: np.ndarray | None = None) -> None:
    if not jobs:
        return
    from dask.distributed import Client, Event, as_completed
    from dask.distributed import wait as wait_all

    cluster = local_cluster(workers) if address == "local" else None
    try:
        try:
            client = Client(cluster if cluster is not None else address)
        except (OSError, ValueError) as error:
            raise NoScheduler(f"cannot connect to the Dask scheduler at {address}: {error}") from None
        interrupted = threading.Event()
        with client, _signals_set(interrupted):
            stop = Event(f"qor-srm-stop-{os.getpid()}-{time.time_ns()}", client=client)
            # The mask goes to the cluster once, not with every file.
            mask = None if mask is None else client.scatter(mask, broadcast=True)
            pending = {client.submit(segment_file, job, stop, mask, pure=False): job.shown for job in jobs}
            finished = as_completed(pending)
            # As in run_threads, Ctrl-C only sets `interrupted`, which this loop looks at.
            while not finished.is_empty() and not interrupted.wait(0.1):
                for future in finished.next_batch(block=False):
                    report.collect(pending.pop(future), future.result, "the task failed on the cluster: ")
            if interrupted.is_set():
                # Tasks cannot be stopped midway: those not started see the event and return
                # at once, those writing finish their files, which are reported.
                stop.set()
                wait_all(list(pending))
                for future, shown in pending.items():
                    report.collect(shown, future.result, "the task failed on the cluster: ")
                raise KeyboardInterrupt
    finally:
        if cluster is not None:
            cluster.close()


def number(text: str, accept, expected: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not accept(value):
        raise argparse.ArgumentTypeError(f"expected {expected}, not {text!r}")
    return value


def positive(text: str) -> float:
    return number(text, lambda v: 0 < v < math.inf, "a finite number above 0")


def nonnegative(text: str) -> float:
    return number(text, lambda v: 0 <= v < math.inf, "a finite number, 0 or more")


def finite(text: str) -> float:
    return number(text, math.isfinite, "a finite number")


def level(text: str) -> int | float:
    """A finite number, an int where it is whole: integer images take integer levels."""
    value = finite(text)
    return int(value) if value.is_integer() else value


def axis(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a whole number, not {text!r}") from None


def count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number, 0 or more, not {text!r}")
    return value


def size(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError(f"expected a whole number, 1 or more, not {text!r}")
    return value


class Parser(argparse.ArgumentParser):
    """Reports a wrong argument in one line, as the command's other errors; --help shows
    the usage."""

    def error(self, message: str):
        self.exit(2, f"{self.prog}: error: {message}\n")


def parser() -> argparse.ArgumentParser:
    parse = Parser(
        prog="qor-srm",
        description="Segment PNG, JPEG and TIFF images, grey or colour, multi-page or 3D TIFF stacks, "
        "ImageJ hyperstacks and OME-TIFF by the axes they name, NIfTI volumes (.nii, .nii.gz), .npy arrays and zarr arrays (.zarr folders) by Statistical Region "
        "Merging.  Each output is written to OUTDIR under the input's name: NAME_labels and NAME_means, as "
        "TIFF for images and stacks, NIfTI (with the input's affine and header) for NIfTI, .npy for .npy; "
        "zarr arrays are segmented chunk by chunk on Dask and give NAME_labels.zarr in the same chunks.",
        formatter_class=argparse.ArgumentDefaultsHelpFormatter,
    )
    parse.add_argument("inputs", nargs="+", type=Path, metavar="INPUT", help="files, and folders searched for them")
    parse.add_argument("-o", "--outdir", type=Path, required=True, metavar="OUTDIR", help="folder for the outputs")
    parse.add_argument("--q", type=positive, default=32.0, help="complexity: larger keeps more, smaller regions")
    parse.add_argument("--min-size", type=count, default=0, metavar="N",
                       help="after the merging, join each region of fewer than N pixels to a neighbour")
    parse.add_argument("--sigma", type=nonnegative, default=0.0, metavar="S",
                       help="before segmenting, smooth each channel by a Gaussian of S pixels")
    parse.add_argument("--max-bound-size", type=size, metavar="N",
                       help="regions of more than N pixels merge with the bound of a region of N pixels, so that "
                       "the background of an unevenly lit volume does not split along the shading.  None: the "
                       "bound shrinks at every size, as Statistical Region Merging defines it")
    parse.add_argument("--grey", action="store_true",
                       help="segment colour pictures by their luminance (0.2125 R + 0.7154 G + 0.0721 B, "
                       "as scikit-image's rgb2gray) instead of their colour; a channel axis of 3 channels is "
                       "taken for R, G, B, one of any other count fails its file")
    parse.add_argument("--data-range", type=level, nargs=2, metavar=("LO", "HI"),
                       help="floating-point pixels: map LO..HI onto the 256 levels of 8-bit pictures; integer "
                       "pixels: clip to the whole numbers LO..HI and segment with HI-LO+1 levels (0 4095 for "
                       "12-bit data in uint16).  None: floating point over each file's minimum and maximum, "
                       "integers with all the levels of their type")
    parse.add_argument("--channel-axis", type=axis, metavar="N",
                       help="the axis of the channels of .npy, NIfTI and TIFF files that do not name their axes "
                       "(negative counts from the end).  TIFF files that do (ImageJ hyperstacks, OME-TIFF) are "
                       "read by their axes: C channels, S colour, Z, Y, X space, T time points segmented one by "
                       "one; there N must name their C or S axis.  None: channels only where a file names them")
    parse.add_argument("--mask", type=Path, metavar="FILE",
                       help="an image or volume of the spatial shape of every input, in any format read here: "
                       "only the pixels where it is not 0 are segmented, the others get label 0 and mean 0; "
                       "a file of another spatial shape fails.  Not for zarr arrays")
    parse.add_argument("--output", choices=("labels", "means", "both"), default="labels",
                       help="region labels 1..R, each pixel's region mean (in the input's type, float64 "
                       "for floating point), or both")
    parse.add_argument("--workers", type=int, default=os.process_cpu_count() or 1, metavar="N",
                       help="files segmented at once on this machine (worker processes with --scheduler local)")
    parse.add_argument("--scheduler", type=scheduler_address, metavar="ADDRESS",
                       help="a Dask distributed scheduler (tcp://host:port) to run the files on, or 'local' "
                       "for a LocalCluster of --workers processes; the workers must see the same paths")
    parse.add_argument("--overwrite", action="store_true", help="replace existing outputs instead of skipping their files")
    return parse


def main(argv: list[str] | None = None) -> int:
    parse = parser()
    args = parse.parse_args(argv)
    if args.workers < 1:
        parse.error("argument --workers: expected at least 1")
    if args.data_range is not None and not args.data_range[0] <= args.data_range[1]:
        parse.error(f"argument --data-range: expected LO at most HI, not {args.data_range[0]:g} {args.data_range[1]:g}")
    try:
        mask = None if args.mask is None else read_mask(args.mask)
    except BadMask as error:
        parse.error(f"argument --mask: {args.mask}: {error}")
    # A batch system stops a job with SIGTERM: wind down as for Ctrl-C.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    report = None
    try:
        if args.scheduler not in (None, "local"):
            reach(args.scheduler)
        args.outdir.mkdir(parents=True, exist_ok=True)
        found = find_inputs(args.inputs, args.outdir)
        report = Report(len(found))
        jobs = plan(found, args, report)
        if args.scheduler is None:
            run_threads(jobs, args.workers, report, mask)
        else:
            run_dask(jobs, args.scheduler, args.workers, report, mask)
    except NoScheduler as error:
        if report is not None:
            report.close()
        print(f"qor-srm: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        if report is not None:
            report.line("interrupted")
            report.summary(interrupted=True)
        return 128 + signal.SIGINT
    report.summary()
    return 1 if report.failed else 0


if __name__ == "__main__":
    # Run as the module qor_srm_cli, not as __main__: the functions that go to Dask workers are
    # then sent by name, not pickled by value with the module's globals, locks among them.
    import qor_srm_cli

    sys.exit(qor_srm_cli.main())
