"""print_align_map: the three-line block on file descriptor 1, and its failures."""

from __future__ import annotations

import contextlib
import io
import os

import pytest

import tessaly


def diagonal(row, col, a, b=None, relation="|"):
    return ("diagonal", row, col, a, a if b is None else b, relation)


ACGT = [diagonal(k, k, c) for k, c in enumerate("ACGT", 1)]

# (max_score, align_map, expected output)
BLOCKS = [
    pytest.param(4, ACGT, "1     ACGT     4\tScore:4\n      ||||      \n1     ACGT     4\n", id="worked-example"),
    pytest.param(
        9,
        [diagonal(12, 3, "A"), ("up", 200, 3, "C", "-", " "), diagonal(345, 40, "G", "T", "*")],
        "12    ACG   345\tScore:9\n      | *      \n3     A-T    40\n",
        id="widths",
    ),
    pytest.param(1, [diagonal(7, 9, "A")], "7     A     7\tScore:1\n      |      \n9     A     9\n", id="one-entry"),
    pytest.param(
        -12,
        [diagonal(123456, 99999, "A"), diagonal(1234567, 100000, "C")],
        "123456 AC 1234567\tScore:-12\n      ||      \n99999 AC 100000\n",
        id="six-digits-and-negative-score",
    ),
    pytest.param(
        -(2**63),
        [diagonal(2**64 - 1, 0, "A"), diagonal(2**64 - 1, 0, "A")],
        f"{2**64 - 1} AA {2**64 - 1}\tScore:{-(2**63)}\n      ||      \n0     AA     0\n",
        id="extreme-values",
    ),
    pytest.param(
        0,
        [diagonal(1, 1, "é", "ü", "*"), diagonal(2, 2, "漢", "😀", "≠")],
        "1     é漢     2\tScore:0\n      *≠      \n1     ü😀     2\n",
        id="non-ascii",
    ),
    pytest.param(
        2,
        [diagonal(5, 5, "A"), diagonal(900, 0, "C"), diagonal(5, 5, "G")],
        "5     ACG     5\tScore:2\n      |||      \n5     ACG     5\n",
        id="middle-entries-out-of-range",
    ),
]


@pytest.mark.parametrize("max_score, align_map, expected", BLOCKS)
def test_block(max_score, align_map, expected, capfdbinary):
    assert tessaly.print_align_map(max_score, align_map) is None
    out, err = capfdbinary.readouterr()
    assert out == expected.encode("utf-8")
    assert err == b""


def test_prints_an_alignment_returned_by_an_aligner(capfd):
    score, alignments = tessaly.gotoh_local_align("TTACGTTT", "GGACGAGG", 1, -1, -2, -1)
    tessaly.print_align_map(score, alignments[0][0])
    assert capfd.readouterr().out == "3     ACG     5\tScore:3\n      |||      \n3     ACG     5\n"


def test_sys_stdout_redirection_does_not_capture_the_block(capfd):
    with contextlib.redirect_stdout(io.StringIO()) as redirected:
        tessaly.print_align_map(4, ACGT)
    assert redirected.getvalue() == ""
    assert capfd.readouterr().out.startswith("1     ACGT     4")


def test_text_buffered_in_sys_stdout_is_not_flushed_first(run_python):
    # sys.stdout of the child is block-buffered (a pipe, and no -u)
    env = {k: v for k, v in os.environ.items() if k != "PYTHONUNBUFFERED"}
    result = run_python(
        """
        import sys, tessaly
        sys.stdout.write("before|")
        tessaly.print_align_map(1, [("diagonal", 1, 1, "A", "A", "|")])
        sys.stdout.write("after\\n")
        """,
        env=env,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout == "1     A     1\tScore:1\n      |      \n1     A     1\nbefore|after\n"


@pytest.mark.parametrize(
    "align_map, message",
    [
        ([], "called `Option::unwrap()` on a `None` value"),
        ([diagonal(3, 1, "A"), diagonal(2, 2, "C")], "assertion failed: seq1_start <= seq1_end"),
        ([diagonal(1, 3, "A"), diagonal(2, 2, "C")], "assertion failed: (seq2_start <= seq2_end)"),
        # the seq1 check comes first
        ([diagonal(3, 3, "A"), diagonal(2, 2, "C")], "assertion failed: seq1_start <= seq1_end"),
    ],
)
def test_inconsistent_maps_fail_and_print_nothing(align_map, message, panic_type, capfd):
    with pytest.raises(panic_type) as info:
        tessaly.print_align_map(1, align_map)
    assert info.value.args == (message,)
    out, err = capfd.readouterr()
    assert out == ""
    assert message in err


@pytest.mark.parametrize(
    "align_map",
    [
        [diagonal(1, 1, "A"), ("diagonal", 2, 2, "C", "C")],
        [diagonal(1, 1, "A"), diagonal(2, 2, "CG")],
        [diagonal(1, 1, "A"), diagonal(2, -2, "C")],
    ],
)
def test_conversion_failure_prints_nothing(align_map, capfd):
    with pytest.raises((ValueError, OverflowError)):
        tessaly.print_align_map(1, align_map)
    assert capfd.readouterr() == ("", "")


def test_failed_write_is_an_internal_failure(run_python):
    result = run_python(
        """
        import os, tessaly
        os.close(1)
        try:
            tessaly.print_align_map(1, [("diagonal", 1, 1, "A", "A", "|")])
        except BaseException as exc:
            print(type(exc).__module__, type(exc).__name__, repr(str(exc)), file=__import__("sys").stderr)
        """
    )
    assert result.returncode == 0, result.stderr
    last = result.stderr.strip().splitlines()[-1]
    assert last.startswith("native_runtime PanicException 'failed printing to stdout: ")
    assert "Bad file descriptor" in last
