import pytest

import qor_srm


@pytest.fixture
def module_segment():
    """Segments an array with the qor_srm class that matches its dimension count and dtype."""

    def run(image, Q):
        grid = getattr(qor_srm, f"SRM{image.ndim}D_u{8 * image.dtype.itemsize}")(image, Q)
        grid.segment()
        return grid.get_result()

    return run
