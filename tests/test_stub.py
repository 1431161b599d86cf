"""qor_srm.pyi must describe the module that is actually built: the same classes, methods
and function, the same parameters with the same types and defaults as pybind11 renders them."""

import ast
import inspect
from pathlib import Path

import pytest
import qor_srm

STUB = Path(__file__).resolve().parents[1] / "qor_srm.pyi"


def stub_classes() -> dict[str, dict[str, ast.FunctionDef]]:
    tree = ast.parse(STUB.read_text(), str(STUB))
    return {
        node.name: {f.name: f for f in node.body if isinstance(f, ast.FunctionDef)}
        for node in tree.body
        if isinstance(node, ast.ClassDef)
    }


def runtime_classes() -> dict[str, type]:
    return {name: value for name, value in vars(qor_srm).items() if isinstance(value, type)}


def runtime_methods(cls: type) -> set[str]:
    # pybind11 adds its own private helpers (_pybind11_conduit_v1_) that users never call.
    return {name for name in vars(cls) if name in ("__init__", "__enter__", "__exit__") or not name.startswith("_")}


def rendered_signature(cls: type, method: str) -> ast.FunctionDef:
    """pybind11's signature line, 'name(a: T, ...) -> R', parsed as a Python def."""
    line = getattr(cls, method).__doc__.splitlines()[0]
    return ast.parse(f"def {line}: ...").body[0]


def parameters(fn: ast.FunctionDef) -> list[tuple[str, str | None]]:
    args = fn.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg or args.defaults)
    # self is annotated with the class at run time and left bare in the stub.
    return [(a.arg, None if i == 0 else ast.unparse(a.annotation)) for i, a in enumerate(args.args)]


def test_stub_function_overloads_match_its_signature():
    overloads = [node for node in ast.parse(STUB.read_text()).body if isinstance(node, ast.FunctionDef)]
    assert {fn.name for fn in overloads} == {"segment"} and len(overloads) == 3
    runtime = inspect.signature(qor_srm.segment).parameters
    for fn in overloads:
        args = fn.args
        stubbed = [a.arg for a in args.args] + ["*"] + [a.arg for a in args.kwonlyargs]
        assert stubbed == list(runtime)[:2] + ["*"] + list(runtime)[2:]
        defaults = [ast.literal_eval(d) for d in args.defaults] + [
            None if d is None else ast.literal_eval(d) for d in args.kw_defaults
        ]
        assert defaults[:-1] == [p.default for p in runtime.values()][1:-1]
    assert [ast.unparse(fn.args.kwonlyargs[-1].annotation) for fn in overloads] == [
        "typing.Literal[False]", "typing.Literal[True]", "bool"
    ]


TYPICAL_USE = """
import numpy as np
import qor_srm

image = np.zeros((4, 5), np.uint8)
labels = qor_srm.segment(image, 32)
labels2, means = qor_srm.segment(image, Q=8.0, channel_axis=-1, min_size=20, sigma=0.8, return_means=True)
stack = qor_srm.segment(np.zeros((3, 4, 5), np.uint16), sigma=(0.5, 1.0, 1.0), mask=np.ones((3, 4, 5), bool))
spaced = qor_srm.segment(image, sigma=1.5, spacing=[3, 1], data_range=(0, 4095))
flag: bool = bool(len(labels))
either = qor_srm.segment(image, return_means=flag)
reveal_type(labels)
reveal_type(means)
reveal_type(either)
version: str = qor_srm.__version__
"""


def test_mypy_tells_labels_from_labels_and_means(tmp_path):
    pytest.importorskip("mypy", reason="needs mypy")
    from mypy import api

    script = tmp_path / "use.py"
    script.write_text(TYPICAL_USE)
    out, err, status = api.run([str(script), "--no-incremental", "--cache-dir", str(tmp_path / "cache")])
    revealed = [line.split("Revealed type is ")[1] for line in out.splitlines() if "Revealed type is" in line]
    assert status == 0 and len(revealed) == 3, out + err
    array = "numpy.ndarray[tuple[Any, ...], numpy.dtype[numpy.signedinteger[Any]]]"
    assert revealed[0] == f'"{array}"'
    assert revealed[1] == '"numpy.ndarray[tuple[Any, ...], numpy.dtype[Any]]"'
    assert revealed[2].startswith(f'"Union[{array}, tuple[') or revealed[2].startswith(f'"{array} | tuple[')
    assert " error: " not in out, out


def test_stub_names_exactly_the_module_classes():
    assert sorted(stub_classes()) == sorted(runtime_classes())


def test_stub_docstring_is_the_module_docstring():
    assert ast.get_docstring(ast.parse(STUB.read_text())) == qor_srm.__doc__


@pytest.mark.parametrize("name", sorted(runtime_classes()))
def test_stub_methods_match_rendered_signatures(name):
    cls = runtime_classes()[name]
    stubbed = stub_classes()[name]
    assert sorted(stubbed) == sorted(runtime_methods(cls))
    for method, fn in stubbed.items():
        rendered = rendered_signature(cls, method)
        assert parameters(fn) == parameters(rendered), method
        assert ast.unparse(fn.returns) == ast.unparse(rendered.returns), method
