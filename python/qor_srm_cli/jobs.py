"""What goes to a worker, what comes back, and the failures of one file."""

import dataclasses

from .geo_options import GeoOptions


@dataclasses.dataclass(frozen=True)
class Job:
    """One file to segment: its name as given, for messages, absolute paths, so that a worker
    in another directory or on another machine finds the same files, and how to segment it."""

    shown: str
    source: str
    outputs: dict  # kind ("labels", "means" or "contours") -> path
    settings: dict  # keyword arguments of qor_srm.segment: Q, min_size, sigma (a number or one per axis), max_bound_size
    data_range: tuple[int | float, int | float] | None = None  # None: the file's own levels
    grey: bool = False  # colour pictures segmented by their luminance
    channel_axis: int | None = None  # for files that do not name their axes
    spacing: tuple[float, ...] | None = None  # None: the file's own voxel size, if it records one
    geo: GeoOptions = GeoOptions()  # how a GeoTIFF is read, and its segments' outputs
    regions: int | None = None  # labels cut from the hierarchy with this many regions
    hierarchy: bool = False  # labels (and contours) from qor_srm.hierarchy rather than segment
    threads: int = 1  # of each segmentation in memory; the pool's files share its threads out otherwise


@dataclasses.dataclass(frozen=True)
class Outcome:
    regions: int = 0
    seconds: float = 0.0
    error: str | None = None
    stopped: bool = False
    interrupted: bool = False  # stopped once started: its segmentation ended, or was not written
    warnings: tuple[str, ...] = ()


class Unreadable(Exception):
    pass


class Refused(Exception):
    """A file read but not segmented; the message says why, in the file's terms."""
