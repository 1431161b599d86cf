"""qor_srm.pyi must describe the module that is actually built: the same classes, methods
and function, the same parameters with the same types and defaults as pybind11 renders them."""

import ast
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
    return {name for name in vars(cls) if name == "__init__" or not name.startswith("_")}


def rendered_signature(cls: type, method: str) -> ast.FunctionDef:
    """pybind11's signature line, 'name(a: T, ...) -> R', parsed as a Python def."""
    line = getattr(cls, method).__doc__.splitlines()[0]
    return ast.parse(f"def {line}: ...").body[0]


def parameters(fn: ast.FunctionDef) -> list[tuple[str, str | None]]:
    args = fn.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg or args.defaults)
    # self is annotated with the class at run time and left bare in the stub.
    return [(a.arg, None if i == 0 else ast.unparse(a.annotation)) for i, a in enumerate(args.args)]


def test_stub_function_matches_its_rendered_signature():
    (stubbed,) = [node for node in ast.parse(STUB.read_text()).body if isinstance(node, ast.FunctionDef)]
    rendered = ast.parse(f"def {qor_srm.segment.__doc__.splitlines()[0]}: ...").body[0]
    assert stubbed.name == rendered.name == "segment"
    assert ast.unparse(stubbed.args) == ast.unparse(rendered.args)
    assert ast.unparse(stubbed.returns) == ast.unparse(rendered.returns)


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
