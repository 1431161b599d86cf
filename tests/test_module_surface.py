"""What Python sees of qor_srm: the module, its six classes and its function, their
signatures, and how the arguments of the constructor and the methods are bound and
converted."""

import inspect
import os
import re
import subprocess
import sys
import sysconfig

import numpy as np
import pytest

import qor_srm

# (class name, dtype, rank of the image), in the order the module registers them.
CLASSES = [
    ("SRM3D_u8", np.uint8, 3),
    ("SRM3D_u16", np.uint16, 3),
    ("SRM3D_u32", np.uint32, 3),
    ("SRM2D_u8", np.uint8, 2),
    ("SRM2D_u16", np.uint16, 2),
    ("SRM2D_u32", np.uint32, 2),
]

# pybind11 renders a double parameter as SupportsFloat; 3.1 adds SupportsIndex.
Q_TYPE = r"typing\.SupportsFloat(?: \| typing\.SupportsIndex)?"


@pytest.fixture(params=CLASSES, ids=[name for name, _, _ in CLASSES])
def grid_class(request):
    name, dtype, rank = request.param
    return getattr(qor_srm, name), np.dtype(dtype), rank


def sample(dtype, rank):
    """A small image of the rank the class wants, with runs of equal and of distinct values,
    stretched to the range of the dtype so that Q acts alike on all three."""
    values = np.array([[0, 0, 7, 9], [3, 0, 7, 200], [3, 3, 50, 60]], dtype) * dtype.type(np.iinfo(dtype).max // 255)
    return values.reshape((1,) * (rank - 2) + values.shape)


def segmented(cls, image, Q):
    obj = cls(image, Q)
    obj.segment()
    return obj.get_result()


def test_module_docstring():
    assert qor_srm.__doc__ == "Statistical Region Merging (SRM) Segmentation module"


def test_module_offers_the_six_classes_in_registration_order_then_the_functions():
    public = [name for name in vars(qor_srm) if not name.startswith("_")]
    assert public == [name for name, _, _ in CLASSES] + ["segment", "hierarchy", "Hierarchy"]


def test_function_signature():
    assert str(inspect.signature(qor_srm.segment)) == (
        "(image, Q=32.0, *, channel_axis=None, min_size=0, sigma=0.0, spacing=None, data_range=None, mask=None, "
        "max_bound_size=None, workers=1, "
        "return_means=False)"
    )
    assert qor_srm.segment.__module__ == "qor_srm"


IMPORT_WARNINGS = """
import warnings
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import qor_srm
for warning in caught:
    print(warning.category.__name__, warning.message)
"""


@pytest.mark.skipif(not sysconfig.get_config_var("Py_GIL_DISABLED"), reason="only a free-threaded interpreter warns")
@pytest.mark.parametrize("gil", ["default", "0"])
def test_free_threaded_interpreter_turns_the_lock_on_with_a_warning(gil):
    # The module declares nothing about the lock, so the interpreter turns it on for it and
    # says so, unless PYTHON_GIL=0 forbids that.
    env = {key: value for key, value in os.environ.items() if key != "PYTHON_GIL"}
    if gil == "0":
        env["PYTHON_GIL"] = "0"
    done = subprocess.run([sys.executable, "-c", IMPORT_WARNINGS], capture_output=True, text=True, env=env, check=True)
    if gil == "0":
        assert done.stdout == ""
    else:
        assert done.stdout.startswith(
            "RuntimeWarning The global interpreter lock (GIL) has been enabled to load module 'qor_srm'"
        )


def test_classes_are_unrelated_pybind11_classes_of_this_module(grid_class):
    cls, _, _ = grid_class
    name = cls.__name__
    assert cls.__qualname__ == name
    assert cls.__module__ == "qor_srm"
    assert cls.__doc__ is None
    (base,) = cls.__bases__
    assert base.__name__ == "pybind11_object"
    assert type(cls) is type(qor_srm.SRM2D_u8)
    others = [getattr(qor_srm, other) for other, _, _ in CLASSES if other != name]
    assert not any(issubclass(cls, other) or issubclass(other, cls) for other in others)
    assert set(vars(cls)) == {
        "__doc__", "__module__", "_pybind11_conduit_v1_", "__init__", "segment", "get_result", "get_labels",
        "region_count",
    }


def test_method_docstrings_are_the_rendered_signatures(grid_class):
    cls, dtype, _ = grid_class
    this = re.escape(f"qor_srm.{cls.__name__}")
    array = re.escape(f"typing.Annotated[numpy.typing.ArrayLike, numpy.{dtype.name}]")
    assert re.fullmatch(rf"__init__\(self: {this}, image: {array}, Q: {Q_TYPE}\) -> None\n", cls.__init__.__doc__)
    assert cls.segment.__doc__ == f"segment(self: qor_srm.{cls.__name__}) -> None\n"
    assert cls.get_result.__doc__ == (
        f"get_result(self: qor_srm.{cls.__name__}) -> numpy.typing.NDArray[numpy.{dtype.name}]\n"
    )
    assert cls.get_labels.__doc__ == f"get_labels(self: qor_srm.{cls.__name__}) -> numpy.ndarray\n"
    assert cls.region_count.__doc__ == f"region_count(self: qor_srm.{cls.__name__}) -> int\n"


def test_image_and_Q_bind_by_position_or_keyword(grid_class):
    cls, dtype, rank = grid_class
    image = sample(dtype, rank)
    expected = segmented(cls, image, 32.0)
    for obj in (cls(image=image, Q=32.0), cls(image, Q=32.0), cls(Q=32.0, image=image)):
        obj.segment()
        np.testing.assert_array_equal(obj.get_result(), expected)


@pytest.mark.parametrize(
    "args, kwargs, invoked",
    [
        ((), {}, "Invoked with: "),
        (("image",), {}, "Invoked with: array("),
        (("image", 20.0, 1), {}, ", 20.0, 1"),
        (("image",), {"q": 20.0}, "kwargs: q=20.0"),
        (("image", 20.0), {"image": "image"}, "kwargs: image="),
        (("image", 20.0), {"extra": 1}, "kwargs: extra=1"),
        ((), {"Q": 20.0}, "kwargs: Q=20.0"),
    ],
    ids=["nothing", "missing Q", "surplus", "unknown keyword", "image twice", "extra keyword", "missing image"],
)
def test_constructor_refuses_arguments_that_do_not_bind(grid_class, args, kwargs, invoked):
    cls, dtype, rank = grid_class
    image = sample(dtype, rank)
    args = tuple(image if a == "image" else a for a in args)
    kwargs = {k: image if v == "image" else v for k, v in kwargs.items()}
    with pytest.raises(TypeError) as failure:
        cls(*args, **kwargs)
    message = str(failure.value)
    assert message.startswith("__init__(): incompatible constructor arguments. The following argument types")
    accepted = rf"\n    1\. qor_srm\.{cls.__name__}\(image: .*numpy\.{dtype.name}\], Q: {Q_TYPE}\)\n"
    assert re.search(accepted, message)
    assert invoked in message


# The worked row 0, 30, 60 has three regimes in Q: everything merges below about 16.9, the
# first pair alone up to about 47.1, nothing above.
ROW = np.array([[0, 30, 60]], np.uint8)
ALL_MERGED, FIRST_PAIR, UNMERGED = [[30, 30, 30]], [[15, 15, 60]], [[0, 30, 60]]


@pytest.mark.parametrize(
    "Q, expected",
    [
        (16, ALL_MERGED),
        (20, FIRST_PAIR),
        (64, UNMERGED),
        (True, ALL_MERGED),
        (False, ALL_MERGED),
        (np.float32(16.5), ALL_MERGED),
        (np.float64(40.0), FIRST_PAIR),
        (np.int64(100), UNMERGED),
        (np.uint8(17), FIRST_PAIR),
    ],
    ids=repr,
)
def test_Q_converts_as_its_float_value(Q, expected):
    assert segmented(qor_srm.SRM2D_u8, ROW, Q).tolist() == expected
    assert segmented(qor_srm.SRM2D_u8, ROW, float(Q)).tolist() == expected


@pytest.mark.parametrize(
    "Q",
    ["20", "20.0", None, 10**400, 1j, [20.0], object()],
    ids=["str int", "str float", "None", "10**400", "complex", "list", "object"],
)
def test_Q_that_is_no_real_number_is_refused(grid_class, Q):
    cls, dtype, rank = grid_class
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        cls(sample(dtype, rank), Q)


def test_image_from_nested_lists_and_other_dtypes_is_cast(grid_class):
    cls, dtype, rank = grid_class
    image = sample(dtype, rank)
    expected = segmented(cls, image, 32.0)
    for converted in (
        image.tolist(),
        image.astype(np.float64) + 0.75,
        image.astype(np.int64),
        image.astype(dtype.newbyteorder()),
    ):
        np.testing.assert_array_equal(segmented(cls, converted, 32.0), expected)


def test_image_cast_is_unsafe_and_wraps():
    """Forced casting: -1 and 256 become 255 and 0 for 8-bit pixels."""
    wrapped = segmented(qor_srm.SRM2D_u8, np.array([[-1, 256]], np.int64), 1e300)
    assert wrapped.tolist() == [[255, 0]]


@pytest.mark.parametrize(
    "image", [None, "abc", object(), {1: 2}, [[1, 2], [3]]], ids=["None", "str", "object", "dict", "ragged"]
)
def test_image_that_numpy_cannot_convert_is_refused(grid_class, image):
    cls, _, _ = grid_class
    with pytest.raises(TypeError, match=r"^__init__\(\): incompatible constructor arguments"):
        cls(image, 1.0)


def test_instances_take_no_new_attributes(grid_class):
    cls, dtype, rank = grid_class
    obj = cls(sample(dtype, rank), 1.0)
    with pytest.raises(AttributeError):
        obj.x = 1
    assert not hasattr(obj, "__dict__")


def test_subclass_must_call_the_base_constructor(grid_class):
    cls, dtype, rank = grid_class

    class Skipping(cls):
        def __init__(self, image, Q):
            pass

    with pytest.raises(TypeError) as failure:
        Skipping(sample(dtype, rank), 1.0)
    assert str(failure.value) == f"qor_srm.{cls.__name__}.__init__() must be called when overriding __init__"


def test_subclass_that_calls_the_base_constructor_behaves_like_it(grid_class):
    cls, dtype, rank = grid_class

    class Calling(cls):
        def __init__(self, image, Q):
            super().__init__(image, Q)
            self.note = "subclasses have a dictionary"

    image = sample(dtype, rank)
    obj = Calling(image, 32.0)
    obj.segment()
    np.testing.assert_array_equal(obj.get_result(), segmented(cls, image, 32.0))
    assert obj.get_result().dtype == dtype


def test_second_init_changes_nothing():
    first = np.array([[0, 30, 60]], np.uint8)
    obj = qor_srm.SRM2D_u8(first, 32.0)
    assert obj.__init__(np.array([[9, 9], [9, 9], [9, 9]], np.uint8), 1e300) is None
    obj.segment()
    assert obj.get_result().tolist() == [[15, 15, 60]]
    first[0, 0] = 90
    obj.segment()
    assert obj.get_result().tolist() == [[90, 45, 45]]


@pytest.mark.parametrize("other", [object(), 1.0, "SRM2D_u16 instance"], ids=["object", "float", "other class"])
def test_init_refuses_a_self_of_another_class(other):
    if other == "SRM2D_u16 instance":
        other = qor_srm.SRM2D_u16(np.zeros((2, 2), np.uint16), 1.0)
    with pytest.raises(TypeError) as failure:
        qor_srm.SRM2D_u8.__init__(other, np.zeros((2, 2), np.uint8), 1.0)
    assert str(failure.value) == "__init__(self, ...) called with invalid or missing `self` argument"


@pytest.mark.parametrize("method", ["segment", "get_result", "get_labels", "region_count"])
def test_methods_take_self_alone(grid_class, method):
    cls, dtype, rank = grid_class
    obj = cls(sample(dtype, rank), 1.0)
    bound = getattr(obj, method)
    for args, kwargs in [((1,), {}), ((), {"x": 1})]:
        with pytest.raises(TypeError) as failure:
            bound(*args, **kwargs)
        assert str(failure.value).startswith(
            f"{method}(): incompatible function arguments. The following argument types are supported:\n"
            f"    1. (self: qor_srm.{cls.__name__}) -> "
        )
    with pytest.raises(TypeError):
        getattr(cls, method)(object())


def test_get_result_is_a_new_array_of_the_class_dtype_each_call(grid_class):
    cls, dtype, rank = grid_class
    image = sample(dtype, rank)
    obj = cls(image, 32.0)
    obj.segment()
    first = obj.get_result()
    second = obj.get_result()
    assert first is not second
    assert not np.shares_memory(first, second)
    for result in (first, second):
        assert type(result) is np.ndarray
        assert result.dtype == dtype
        assert result.shape == image.shape
        assert result.flags.c_contiguous and result.flags.writeable and result.flags.owndata
    first[...] = 1
    np.testing.assert_array_equal(obj.get_result(), second)
