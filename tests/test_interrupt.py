"""Ctrl-C stops a long segmentation with KeyboardInterrupt, in the function and in segment(),
and an interrupted instance stays usable: each case runs in a child process that the test
sends SIGINT once the call is under way.  A cancellation does the same on other threads."""

import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import qor_srm

# A volume whose segmentation takes seconds, long enough for the signal to land inside it.
CHILD = """
import sys, time
import numpy as np
import qor_srm

volume = np.random.default_rng(0).integers(0, 256, (320, 320, 320), dtype=np.uint8)
small = np.array([[0, 30, 60]], np.uint8)
grid = qor_srm.SRM3D_u8(volume, 32.0)
# Smoothing with a kernel far wider than the image: minutes of work even folded, all of it
# within one line for the long one.
line = np.random.default_rng(1).integers(0, 256, (1, 10**6), dtype=np.uint8)
square = np.random.default_rng(2).integers(0, 256, (3000, 3000), dtype=np.uint8)
# Every pixel a region of its own: millions of merges for the hierarchy's loop alone.
ids = np.arange(1, square.size + 1, dtype=np.int32).reshape(square.shape)
call = {
    "function": lambda: qor_srm.segment(volume),
    "method": grid.segment,
    "large sigma, long line": lambda: qor_srm.segment(line, sigma=1e6),
    "large sigma, square": lambda: qor_srm.segment(square, sigma=(1e6, 1e6)),
    # The caller's thread alone sees the signal, and it looks while the others work.
    "function on 4 threads": lambda: qor_srm.segment(volume, workers=4),
    "large sigma, square, on 4 threads": lambda: qor_srm.segment(square, sigma=(1e6, 1e6), workers=4),
    "hierarchy": lambda: qor_srm.hierarchy(square, Q=1e9, sigma=0, min_size=0),
    "hierarchy merges": lambda: qor_srm._hierarchy_core(
        ids, square.size, square.reshape(-1, 1).astype(float), square[..., None], 256, square.size, 0, 0.75, 1.0, 0.0
    ),
}[sys.argv[1]]
print("started", flush=True)
try:
    call()
except KeyboardInterrupt:
    print("interrupted")
else:
    print("finished")
print(qor_srm.segment(small).tolist())
if sys.argv[1] == "method":
    # An interrupted segment() leaves every voxel its own region, as a failed one does, and
    # the next one runs to the end.
    print(grid.region_count() == volume.size, np.array_equal(grid.get_result(), volume))
    grid.segment()
    print(np.array_equal(grid.get_labels(), qor_srm.segment(volume)))
"""

# The interrupted call is given this long to end; an uninterrupted one takes several times
# as long under the sanitizers, and this bounds a hang rather than timing anything.
GRACE_SECONDS = 60


@pytest.mark.slow
@pytest.mark.parametrize(
    "call",
    [
        "function",
        "method",
        "large sigma, long line",
        "large sigma, square",
        "function on 4 threads",
        "large sigma, square, on 4 threads",
        "hierarchy",
        "hierarchy merges",
    ],
)
def test_sigint_interrupts_a_long_call(call):
    child = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(CHILD), call], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    try:
        assert child.stdout.readline() == "started\n"
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=GRACE_SECONDS)
    finally:
        child.kill()
    assert child.returncode == 0, err
    lines = out.splitlines()
    assert lines[:2] == ["interrupted", "[[1, 1, 2]]"]
    assert lines[2:] == (["True True", "True"] if call == "method" else [])


def test_a_cancellation_ends_the_segmentations_started_inside_it_on_another_thread():
    # Worker threads never see SIGINT: the command cancels their segmentations this way.
    volume = np.random.default_rng(0).integers(0, 256, (200, 200, 200), dtype=np.uint8)
    small = np.random.default_rng(1).integers(0, 256, (40, 40, 40), dtype=np.uint8)
    cancellation, entered, ended = qor_srm._Cancellation(), threading.Event(), {}

    def inside():
        with cancellation:
            entered.set()
            try:
                qor_srm.segment(volume, sigma=1.0)
            except KeyboardInterrupt:
                ended["inside"] = "interrupted"
        # Outside the block again, this thread's segmentations run to the end.
        ended["after"] = qor_srm.segment(small)

    def outside():
        entered.wait()
        ended["outside"] = qor_srm.segment(small)

    threads = [threading.Thread(target=inside), threading.Thread(target=outside)]
    for thread in threads:
        thread.start()
    entered.wait()
    cancellation.cancel()
    for thread in threads:
        thread.join(GRACE_SECONDS)
    assert ended["inside"] == "interrupted"
    np.testing.assert_array_equal(ended["after"], qor_srm.segment(small))
    np.testing.assert_array_equal(ended["outside"], ended["after"])
