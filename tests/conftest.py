import subprocess
import sys
import textwrap

import numpy as np
import pytest

import qor_srm

GRID_CLASSES = [
    (qor_srm.SRM3D_u8, np.uint8, 3),
    (qor_srm.SRM3D_u16, np.uint16, 3),
    (qor_srm.SRM3D_u32, np.uint32, 3),
    (qor_srm.SRM2D_u8, np.uint8, 2),
    (qor_srm.SRM2D_u16, np.uint16, 2),
    (qor_srm.SRM2D_u32, np.uint32, 2),
]


@pytest.fixture(params=GRID_CLASSES, ids=[cls.__name__ for cls, _, _ in GRID_CLASSES])
def grid_class(request):
    """Each of the six classes, with the dtype it takes and the rank of its arrays."""
    cls, dtype, rank = request.param
    return cls, np.dtype(dtype), rank


@pytest.fixture
def run_python():
    """Runs a script in a fresh interpreter, where a crash ends only that process, and returns
    what it printed; the test fails if the script does not exit cleanly."""

    def run(script, *args, timeout):
        done = subprocess.run(
            [sys.executable, "-c", textwrap.dedent(script), *args], capture_output=True, text=True, timeout=timeout
        )
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run
