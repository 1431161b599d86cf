"""qor-srm: segments folders of images and volumes with qor_srm.segment, one file per task,
on the cores of this machine or on a Dask distributed cluster; zarr volumes chunk by chunk
with qor_srm_dask.segment.

    qor-srm INPUT... -o OUTDIR [--q Q] [--min-size N] [--sigma S...] [--spacing D...]
            [--max-bound-size N] [--grey] [--data-range LO HI] [--channel-axis N] [--mask FILE] [--output labels|means|both]
            [--workers N] [--scheduler ADDRESS] [--overwrite]
"""

import signal
import sys

from .arguments import parser
from .plan import find_inputs, plan
from .readers import BadMask, read_mask
from .report import Report
from .run import run_dask, run_threads
from .scheduler import NoScheduler, reach

__all__ = ["main", "parser"]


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
