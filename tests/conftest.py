"""Fixtures shared by the test modules."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

import tessaly


@pytest.fixture(scope="session")
def panic_type():
    """The module's internal-error exception type, taken from a failing call
    (the module does not expose it)."""
    try:
        tessaly.print_align_map(0, [])
    except BaseException as exc:  # noqa: BLE001 - the type is what we are after
        return type(exc)
    pytest.fail("an empty alignment map did not fail")


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter (same executable and environment
    unless `env` is given) and returns the completed process with text stdout
    and stderr."""

    def run(code: str, timeout: float = 120, **kwargs) -> subprocess.CompletedProcess:
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=timeout,
            **kwargs,
        )

    return run
