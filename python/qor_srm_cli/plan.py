"""The inputs found in the folders given and the jobs made of them."""

import os
from pathlib import Path

from . import geo_options
from .formats import KINDS, NOT_READ, file_format, output_suffix, stem
from .jobs import Job
from .report import Report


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


def plan(found: list[tuple[Path, Path]], args, report: Report) -> list[Job]:
    """The jobs to run; files whose outputs exist or clash with another file's are reported
    here and left out."""
    kinds = (KINDS if args.output == "both" else (args.output,)) + (("contours",) if args.contours else ())
    hierarchy = args.contours or args.regions is not None
    sigma = args.sigma[0] if len(args.sigma) == 1 else tuple(args.sigma)
    settings = {"Q": args.q, "min_size": args.min_size, "sigma": sigma, "max_bound_size": args.max_bound_size}
    data_range = tuple(args.data_range) if args.data_range is not None else None
    geo = geo_options.options(args)
    spacing = tuple(args.spacing) if args.spacing is not None else None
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
        if hierarchy and file_kind == "Zarr":
            report.fail(shown, "a zarr volume has no hierarchy: run it without --regions and --contours")
            continue
        if hierarchy and args.output != "labels":
            report.fail(shown, "--regions and --contours give labels only: run them with --output labels")
            continue
        if file_kind != "Zarr" and args.mask is not None and file_format(args.mask) == "Zarr":
            report.fail(shown, "a zarr mask is for zarr volumes: give this file a mask file")
            continue
        if file_kind != "TIFF" and geo.rasterio_only:
            report.fail(shown, f"{geo.rasterio_only} is for GeoTIFF: run it without")
            continue
        outputs = {kind: folder / f"{stem(source)}_{kind}{output_suffix(source)}" for kind in kinds}
        outputs |= geo_options.outputs(source, folder, geo)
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
        jobs.append(Job(shown, str(source.resolve()), outputs, settings, data_range, args.grey, args.channel_axis,
                        spacing, geo, args.regions, hierarchy))
    return jobs
