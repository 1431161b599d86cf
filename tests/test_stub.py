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


def compiled_classes() -> dict[str, type]:
    """The classes whose signatures pybind11 renders."""
    return {name: cls for name, cls in runtime_classes().items() if cls.__module__ == "qor_srm" and "pybind11" in
            type(cls).__name__}


def stub_functions(name: str) -> list[ast.FunctionDef]:
    return [node for node in ast.parse(STUB.read_text()).body if isinstance(node, ast.FunctionDef) and node.name == name]


def stubbed_parameters(fn: ast.FunctionDef) -> list[tuple[str, object]]:
    """Each parameter's name and default (or None), a "*" marking where keyword-only ones start."""
    args = fn.args
    positional = [a.arg for a in args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    keyword = [(a.arg, None if d is None else ast.literal_eval(d)) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    return [*zip(positional, defaults), *([("*", None)] if keyword else []), *keyword]


def runtime_parameters(fn) -> list[tuple[str, object]]:
    out, star = [], False
    for p in inspect.signature(fn).parameters.values():
        if p.kind is p.KEYWORD_ONLY and not star:
            out.append(("*", None))
            star = True
        out.append((p.name, None if p.default is p.empty else p.default))
    return out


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
    functions = {node.name for node in ast.parse(STUB.read_text()).body if isinstance(node, ast.FunctionDef)}
    assert functions == {"segment", "hierarchy"}
    overloads = stub_functions("segment")
    assert len(overloads) == 3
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


def test_stub_hierarchy_matches_its_signatures():
    (fn,) = stub_functions("hierarchy")
    assert stubbed_parameters(fn) == runtime_parameters(qor_srm.hierarchy)
    stubbed = stub_classes()["Hierarchy"]
    cls = qor_srm.Hierarchy
    public = {name for name in vars(cls) if name == "__init__" or not name.startswith("_")}
    assert sorted(stubbed) == sorted(public)
    for name, method in stubbed.items():
        if isinstance(vars(cls)[name], property):
            assert [ast.unparse(d) for d in method.decorator_list] == ["property"], name
        else:
            assert stubbed_parameters(method)[1:] == runtime_parameters(getattr(cls, name))[1:], name


@pytest.mark.parametrize("name", sorted(compiled_classes()))
def test_stub_methods_match_rendered_signatures(name):
    cls = runtime_classes()[name]
    stubbed = stub_classes()[name]
    assert sorted(stubbed) == sorted(runtime_methods(cls))
    for method, fn in stubbed.items():
        rendered = rendered_signature(cls, method)
        assert parameters(fn) == parameters(rendered), method
        assert ast.unparse(fn.returns) == ast.unparse(rendered.returns), method
