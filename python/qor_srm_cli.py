"""qor-srm: segments folders of images and volumes with qor_srm.segment, one file per task,
on the cores of this machine or on a Dask distributed cluster; zarr volumes chunk by chunk
with qor_srm_dask.segment.

    qor-srm INPUT... -o OUTDIR [--q Q] [--min-size N] [--sigma S] [--grey] [--data-range LO HI]
            [--output labels|means|both] [--workers N] [--scheduler ADDRESS] [--overwrite]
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
    settings: dict  # keyword arguments of qor_srm.segment: Q, min_size, sigma
    data_range: tuple[float, float] | None = None  # for floating-point pixels; None: the file's own
    grey: bool = False  # colour pictures segmented by their luminance


@dataclasses.dataclass(frozen=True)
class Outcome:
    regions: int = 0
    seconds: float = 0.0
    error: str | None = None
    stopped: bool = False


@dataclasses.dataclass(frozen=True)
class Picture:
    """What a file holds: its pixels, with the colour in the last axis when colour is set, and
    the NIfTI image they came from (None for other formats)."""

    pixels: np.ndarray
    colour: bool = False
    nifti: object = None


class Unreadable(Exception):
    pass


class NoScheduler(Exception):
    """The Dask scheduler named by --scheduler cannot be reached; the message says why."""


def pillow_picture(pixels: np.ndarray) -> Picture:
    """Pillow gives grey pixels as (height, width), grey with alpha as (..., 2), colour as
    (..., 3) and colour with alpha as (..., 4); alpha is left out."""
    if pixels.ndim == 2:
        return Picture(pixels)
    if pixels.shape[-1] <= 2:
        return Picture(pixels[..., 0])
    return Picture(pixels[..., :3], colour=True)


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
                pixels = series.asarray()
                if "S" not in series.axes:
                    return Picture(pixels)
                samples = series.axes.index("S")
                photometric = series.keyframe.photometric
                if photometric != tifffile.PHOTOMETRIC.RGB:
                    raise Unreadable(
                        f"{photometric.name} TIFF of {pixels.shape[samples]} samples per pixel: "
                        "only grey TIFF of one sample and RGB or RGBA TIFF are read"
                    )
                # Colour last, as Pillow gives it; alpha, or any other extra sample, is left out.
                return Picture(np.moveaxis(pixels, samples, -1)[..., :3], colour=True)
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


def write(path: Path, array: np.ndarray, rgb: bool, nifti) -> None:
    """Writes under a hidden temporary name in the same folder, then renames, so that the
    output path holds either nothing or a whole file.  rgb: the last axis holds colour."""
    temporary = path.with_name(f".{path.name}.{os.getpid()}-{threading.get_ident()}.part{output_suffix(path)}")
    try:
        kind = file_format(path)
        if kind == "TIFF":
            # Without minisblack, tifffile takes a stack of 3 or 4 slices for colour planes.
            tifffile.imwrite(temporary, array, photometric="rgb" if rgb else "minisblack", compression="zlib")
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


def segment_file(job: Job, stop=None) -> Outcome:
    """Reads, segments and writes one file; any failure is returned as the file's outcome, so
    that one bad file does not end the run.  A set `stop` (anything with is_set()) makes it
    return without starting, or before it starts writing."""
    if stop is not None and stop.is_set():
        return Outcome(stopped=True)
    start = time.perf_counter()
    try:
        source = Path(job.source)
        if file_format(source) == "Zarr":
            return segment_zarr(job, stop, start)
        picture = read(source)
        pixels = picture.pixels
        if not pixels.dtype.isnative:
            pixels = pixels.astype(pixels.dtype.newbyteorder("="))
        # Given always, so that a volume whose last axis has 3 or 4 voxels is not taken for colour.
        channel_axis = -1 if picture.colour and not job.grey else None
        if picture.colour and job.grey:
            pixels = luminance(pixels)
        data_range = job.data_range if pixels.dtype.kind == "f" else None
        try:
            labels, means = qor_srm.segment(
                pixels, **job.settings, channel_axis=channel_axis, data_range=data_range, return_means=True
            )
        except (TypeError, ValueError) as error:
            return Outcome(error=f"{pixels.dtype} array of shape {pixels.shape}: {error}")
        if stop is not None and stop.is_set():
            return Outcome(stopped=True)
        results = {"labels": (labels, False), "means": (means, channel_axis is not None)}
        for kind, path in job.outputs.items():
            write(Path(path), *results[kind], picture.nifti)
    except Unreadable as error:
        return Outcome(error=str(error))
    except MemoryError:
        return Outcome(error="not enough memory to segment it")
    except OSError as error:
        return Outcome(error=f"cannot write the result: {error}")
    return Outcome(regions=int(labels.max(initial=0)), seconds=time.perf_counter() - start)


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
        data_range = job.data_range if volume.dtype.kind == "f" else None
        labels, regions = qor_srm_dask._segment_graph(volume, **job.settings, data_range=data_range)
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

    def summary(self) -> None:
        self.close()
        self.line(
            f"{self.done} done, {self.skipped} skipped, {self.failed} failed; "
            f"{self.regions} regions ({time.perf_counter() - self.start:.1f} s)"
        )


def plan(found: list[tuple[Path, Path]], args, report: Report) -> list[Job]:
    """The jobs to run; files whose outputs exist or clash with another file's are reported
    here and left out."""
    kinds = KINDS if args.output == "both" else (args.output,)
    settings = {"Q": args.q, "min_size": args.min_size, "sigma": args.sigma}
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
        jobs.append(Job(shown, str(source.resolve()), outputs, settings, data_range, args.grey))
    return jobs


def run_threads(jobs: list[Job], workers: int, report: Report) -> None:
    # qor_srm.segment lets go of the interpreter lock, and so do the codecs of tifffile,
    # Pillow and zlib for most of their work: threads keep the cores busy without copying
    # any image between processes.
    stop = threading.Event()
    # Ctrl-C (or SIGTERM) only asks the loop below to wind down.  Raised wherever the loop
    # happens to be, KeyboardInterrupt could leave a lock of the pool's futures held, and the
    # pool would then wait for ever on the worker that needs it.
    with _signals_set(stop), ThreadPoolExecutor(max_workers=workers) as pool:
        pending = {pool.submit(segment_file, job, stop): job.shown for job in jobs}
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


def run_dask(jobs: list[Job], address: str, workers: int, report: Report) -> None:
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
            pending = {client.submit(segment_file, job, stop, pure=False): job.shown for job in jobs}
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


def count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number, 0 or more, not {text!r}")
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
        "NIfTI volumes (.nii, .nii.gz), .npy arrays and zarr arrays (.zarr folders) by Statistical Region "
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
    parse.add_argument("--grey", action="store_true",
                       help="segment colour pictures by their luminance (0.2125 R + 0.7154 G + 0.0721 B, "
                       "as scikit-image's rgb2gray) instead of their colour")
    parse.add_argument("--data-range", type=finite, nargs=2, metavar=("LO", "HI"),
                       help="map floating-point pixels from LO..HI onto the 256 levels of 8-bit pictures; "
                       "None: each file's minimum and maximum")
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
            run_threads(jobs, args.workers, report)
        else:
            run_dask(jobs, args.scheduler, args.workers, report)
    except NoScheduler as error:
        if report is not None:
            report.close()
        print(f"qor-srm: error: {error}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        if report is not None:
            report.line("interrupted")
            report.summary()
        return 128 + signal.SIGINT
    report.summary()
    return 1 if report.failed else 0


if __name__ == "__main__":
    sys.exit(main())
