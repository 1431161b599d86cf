"""Arrays of the wrong rank: the exception, its message, the diagnostic line on standard
error, and what is left of an instance whose construction failed."""

import numpy as np
import pytest

import qor_srm

CLASSES_2D = [qor_srm.SRM2D_u8, qor_srm.SRM2D_u16, qor_srm.SRM2D_u32]
CLASSES_3D = [qor_srm.SRM3D_u8, qor_srm.SRM3D_u16, qor_srm.SRM3D_u32]

SHAPES = {0: (), 1: (4,), 2: (2, 3), 3: (2, 2, 3), 4: (1, 2, 2, 3), 5: (1, 1, 2, 1, 3)}


def class_id(cls):
    return cls.__name__


def rank_cases(classes, missing_axis, rank):
    """(class, array rank, expected exception, message, standard error) for every rank but the right one."""
    cases = []
    for cls in classes:
        for ndim in SHAPES:
            if ndim < rank:
                cases.append((cls, ndim, IndexError, f"invalid axis: {missing_axis} (ndim = {ndim})", ""))
            elif ndim > rank:
                diagnostic = f"Expected {rank}D array, but got {ndim}\n"
                cases.append((cls, ndim, RuntimeError, f"Error: Expected {rank}D array", diagnostic))
    return cases


RANK_CASES = rank_cases(CLASSES_2D, 1, 2) + rank_cases(CLASSES_3D, 2, 3)


@pytest.mark.parametrize(
    "cls, ndim, error, message, diagnostic",
    RANK_CASES,
    ids=[f"{cls.__name__}-{ndim}d" for cls, ndim, *_ in RANK_CASES],
)
@pytest.mark.parametrize("as_list", [False, True], ids=["array", "nested list"])
def test_wrong_rank(capfd, cls, ndim, error, message, diagnostic, as_list):
    image = np.arange(np.prod(SHAPES[ndim], dtype=int)).reshape(SHAPES[ndim]).astype(np.uint8)
    with pytest.raises(error) as failure:
        cls(image.tolist() if as_list else image, 1.0)
    assert type(failure.value) is error
    assert str(failure.value) == message
    assert capfd.readouterr() == ("", diagnostic)


@pytest.mark.parametrize(
    "cls, shape, diagnostic, message",
    [
        (qor_srm.SRM2D_u8, (0,), None, "invalid axis: 1 (ndim = 1)"),
        (qor_srm.SRM2D_u16, (0, 3, 3), "Expected 2D array, but got 3\n", "Error: Expected 2D array"),
        (qor_srm.SRM3D_u32, (0, 0), None, "invalid axis: 2 (ndim = 2)"),
        (qor_srm.SRM3D_u8, (2, 0, 3, 3), "Expected 3D array, but got 4\n", "Error: Expected 3D array"),
    ],
    ids=["2D-empty-1d", "2D-empty-3d", "3D-empty-2d", "3D-empty-4d"],
)
def test_rank_is_checked_before_extents_matter(capfd, cls, shape, diagnostic, message):
    with pytest.raises(IndexError if diagnostic is None else RuntimeError) as failure:
        cls(np.zeros(shape, np.uint8), 1.0)
    assert str(failure.value) == message
    assert capfd.readouterr().err == (diagnostic or "")


def test_each_failure_writes_its_own_line(capfd):
    for ndim in (3, 4, 3):
        with pytest.raises(RuntimeError):
            qor_srm.SRM2D_u8(np.zeros(SHAPES[ndim], np.uint8), 1.0)
    lines = ["Expected 2D array, but got 3\n", "Expected 2D array, but got 4\n", "Expected 2D array, but got 3\n"]
    assert capfd.readouterr() == ("", "".join(lines))


def test_valid_arrays_write_nothing(capfd):
    for cls in CLASSES_2D:
        obj = cls(np.zeros((2, 3), np.uint8), 1.0)
        obj.segment()
        obj.get_result()
    for cls in CLASSES_3D:
        obj = cls(np.zeros((2, 2, 3), np.uint8), 1.0)
        obj.segment()
        obj.get_result()
    assert capfd.readouterr() == ("", "")


def test_a_failed_construction_binds_no_object():
    obj = None
    with pytest.raises(RuntimeError):
        obj = qor_srm.SRM2D_u8(np.zeros((2, 2, 2), np.uint8), 1.0)
    assert obj is None


def test_the_same_class_constructs_after_a_failure(capfd):
    with pytest.raises(IndexError):
        qor_srm.SRM3D_u16(np.zeros((3, 3), np.uint16), 1.0)
    obj = qor_srm.SRM3D_u16(np.array([[[0, 30, 60]]], np.uint16), 1e300)
    obj.segment()
    assert obj.get_result().tolist() == [[[0, 30, 60]]]


UNCONSTRUCTED = """
import numpy as np
import qor_srm
obj = qor_srm.{cls}.__new__(qor_srm.{cls})
{prepare}
try:
    obj.{method}()
except Exception as error:
    print(type(error).__name__)
else:
    print("returned")
"""


@pytest.mark.parametrize("method", ["segment", "get_result"])
@pytest.mark.parametrize(
    "prepare",
    [
        "",
        "try:\n    obj.__init__(np.zeros(3, np.uint8), 1.0)\nexcept IndexError:\n    pass",
    ],
    ids=["never initialised", "after a failed __init__"],
)
@pytest.mark.parametrize("cls", ["SRM2D_u8", "SRM3D_u32"])
def test_an_instance_without_a_grid_object_refuses_methods_without_crashing(run_python, cls, prepare, method):
    """Run apart: a call on an instance that owns no grid object must not reach the engine."""
    script = UNCONSTRUCTED.format(cls=cls, prepare=prepare, method=method)
    assert run_python(script, timeout=120).strip() == "TypeError"
