"""Progress, failures and the summary, on standard error."""

import sys
import time
from pathlib import Path

from .jobs import Outcome


class Report:
    """Progress on standard error: a bar with a time estimate on a terminal, one line per
    file otherwise; failures and skips always get a line of their own."""

    def __init__(self, total: int):
        self.total, self.done, self.skipped, self.failed, self.interrupted, self.regions = total, 0, 0, 0, 0, 0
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
        elif outcome.interrupted:
            self.interrupted += 1
            self.count(shown, "interrupted, nothing written", always=True)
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
        """After an interrupt, the files left for a run to come: those interrupted (started,
        and stopped before they were written), and those not started."""
        self.close()
        left = f", {self.interrupted} interrupted, {self.total - self.seen} not started" if interrupted else ""
        self.line(
            f"{self.done} done, {self.skipped} skipped, {self.failed} failed{left}; "
            f"{self.regions} regions ({time.perf_counter() - self.start:.1f} s)"
        )
