"""The shipped type stubs describe the module as it is: the same names in
`__all__`, the same parameters in the same order."""

from __future__ import annotations

import ast
import re
import subprocess
import sys
import textwrap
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


def stub_docstrings() -> dict[str, str]:
    """Each function's docstring, dedented with its tabs kept (the printer's
    example prints one)."""
    tree = ast.parse(STUBS.read_text(encoding="utf-8"))
    docs = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            first, _, rest = (ast.get_docstring(node, clean=False) or "").partition("\n")
            docs[node.name] = first + "\n" + textwrap.dedent(rest)
    return docs


@pytest.mark.parametrize("name", tessaly.__all__)
def test_stub_docstrings_give_the_failures_the_scores_and_an_example(name):
    doc = stub_docstrings()[name]
    assert doc, name
    assert "PanicException" in doc and "BaseException" in doc
    assert "penalties negative" in doc
    if name != "print_align_map":
        assert "gap_open + k * gap_extend" in doc and "Returns" in doc
    assert "\n>>> " in doc and f"tessaly.{name}(" in doc


# Replays the `>>>` lines of a docstring in a fresh interpreter, echoing
# results as the interactive prompt does; the printer writes to descriptor 1,
# so standard output is flushed after every line to keep the order.
REPLAY = """
import sys, tessaly
namespace = {"tessaly": tessaly}
for line in sys.stdin.read().split("\\0"):
    exec(compile(line, "<docstring>", "single"), namespace)
    sys.stdout.flush()
"""


@pytest.mark.parametrize("name", tessaly.__all__)
def test_stub_docstring_examples_print_what_they_show(name, tmp_path):
    lines = stub_docstrings()[name].splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(">>> "))
    source, expected = [], []
    for line in lines[start:]:
        if line.startswith(">>> "):
            source.append(line[4:])
        else:
            expected.append(line.rstrip())
    done = subprocess.run([sys.executable, "-c", REPLAY], input="\0".join(source), capture_output=True,
                          text=True, cwd=tmp_path, check=True)
    assert [line.rstrip() for line in done.stdout.splitlines()] == expected


def test_pydoc_shows_the_stub_docstrings_on_this_python():
    # Editors read the stubs as they are; pydoc imports them, so they must
    # also run on the oldest Python claimed (annotations are not evaluated).
    done = subprocess.run([sys.executable, "-m", "pydoc", str(STUBS)], capture_output=True, text=True, check=True)
    for name, doc in stub_docstrings().items():
        assert name in done.stdout
        assert doc.splitlines()[0] in done.stdout
