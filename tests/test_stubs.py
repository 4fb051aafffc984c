"""The shipped type stubs describe the module as it is: the same names in
`__all__`, the same parameters in the same order."""

from __future__ import annotations

import ast
import re
from pathlib import Path

import pytest

import tessaly

STUBS = Path(__file__).resolve().parent.parent / "stubs" / "tessaly-stubs" / "__init__.pyi"


def stub_functions() -> dict[str, list[str]]:
    tree = ast.parse(STUBS.read_text(encoding="utf-8"))
    return {
        node.name: [arg.arg for arg in node.args.args]
        for node in tree.body
        if isinstance(node, ast.FunctionDef)
    }


def stub_all() -> list[str]:
    tree = ast.parse(STUBS.read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(getattr(t, "id", None) == "__all__" for t in node.targets):
            return list(ast.literal_eval(node.value))
    raise AssertionError("the stubs define no __all__")


def test_stubs_list_the_module_functions_in_order():
    assert stub_all() == tessaly.__all__
    assert list(stub_functions()) == tessaly.__all__


@pytest.mark.parametrize("name", tessaly.__all__)
def test_stub_parameters_match_the_module(name):
    # A call without arguments names every parameter, in order, in its message.
    with pytest.raises(TypeError) as caught:
        getattr(tessaly, name)()
    named = re.findall(r"'([a-z_0-9]+)'", str(caught.value).split(":", 1)[1])
    assert stub_functions()[name] == named


def test_stub_parameters_are_positional_or_keyword():
    tree = ast.parse(STUBS.read_text(encoding="utf-8"))
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            args = node.args
            assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg or args.defaults), node.name
