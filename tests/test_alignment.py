"""Worked examples of the six aligners: scores, end-cell orders, alignments,
CIGAR texts, enumeration orders, letters and their failures.

The tables run against the module and against the reference model, so the
model that the randomized tests trust is itself held to the same examples.
"""

import subprocess
import sys
import textwrap

import pytest

import reference
import tessaly

INT64_MIN = -(2**63)

IMPLEMENTATIONS = {"tessaly": tessaly, "reference": reference}

SHORT_NAMES = {
    "L": "gotoh_local_align",
    "L*": "gotoh_local_align_all",
    "LG": "gotoh_local_global_align",
    "LG*": "gotoh_local_global_align_all",
    "SG": "gotoh_semi_global_align",
    "SG*": "gotoh_semi_global_align_all",
}
ALL_SIX = tuple(SHORT_NAMES)


@pytest.fixture(params=sorted(IMPLEMENTATIONS))
def impl(request):
    return IMPLEMENTATIONS[request.param]


def run(impl, short, *args):
    return getattr(impl, SHORT_NAMES[short])(*args)


def failure_message(call):
    """The message of the internal failure that `call` must raise."""
    try:
        call()
    except reference.AlignmentFailure as e:
        return str(e)
    except BaseException as e:  # the module's internal-error type derives from BaseException
        assert type(e).__name__ == "PanicException", repr(e)
        assert not isinstance(e, Exception)
        return str(e)
    pytest.fail("the call did not fail")


# Alignment columns.
def M(i, j, a, b):
    return ("diagonal", i, j, a, b, "|")


def X(i, j, a, b):
    return ("diagonal", i, j, a, b, "*")


def D(i, j, a):
    return ("up", i, j, a, "-", " ")


def I(i, j, b):  # noqa: E743
    return ("left", i, j, "-", b, " ")


EMPTY = ([], "")
S1 = (1, -1, -2, -1)

ACGT_4 = ([M(1, 1, "A", "A"), M(2, 2, "C", "C"), M(3, 3, "G", "G"), M(4, 4, "T", "T")], "4=")
TCGGAT_FIRST = ([M(1, 3, "T", "T"), D(2, 3, "C"), M(3, 4, "G", "G")], "1=1D1=")
TCGGAT_SECOND = ([M(2, 2, "C", "C"), I(2, 3, "T"), M(3, 4, "G", "G")], "1=1I1=")
TCGGAT_THIRD = ([M(5, 1, "A", "A"), I(5, 2, "C"), M(6, 3, "T", "T")], "1=1I1=")
LG_AC_CA = [([I(0, 1, "C"), M(1, 2, "A", "A")], "1I1="),
            ([X(1, 1, "A", "C"), X(2, 2, "C", "A")], "2X")]

LG_A_AAAAA = [([I(0, 1, "A"), I(0, 2, "A"), I(0, 3, "A"), I(0, 4, "A"), M(1, 5, "A", "A")], "4I1="),
              ([M(1, 1, "A", "A"), I(1, 2, "A"), I(1, 3, "A"), I(1, 4, "A"), I(1, 5, "A")], "1=4I")]

# (functions, seq1, seq2, scores, complete result)
EXACT = [
    # local
    (("L", "L*"), "ACG", "ACG", S1,
     (3, [([M(1, 1, "A", "A"), M(2, 2, "C", "C"), M(3, 3, "G", "G")], "3=")])),
    (("L", "L*"), "A", "C", S1, (0, [EMPTY])),
    (("L", "L*"), "AC", "GT", S1, (0, [EMPTY] * 4)),
    (("L", "L*"), "N", "G", (5, -1, -2, -1), (5, [([M(1, 1, "N", "G")], "1=")])),
    (("L", "L*"), "N", "a", S1, (1, [([M(1, 1, "N", "a")], "1=")])),
    (("L", "L*"), "acgu", "ACGT", S1,
     (4, [([M(1, 1, "a", "A"), M(2, 2, "c", "C"), M(3, 3, "g", "G"), M(4, 4, "u", "T")], "4=")])),
    (("L", "L*"), "ACA", "AGA", (2, -1, -2, -1),
     (3, [([M(1, 1, "A", "A"), X(2, 2, "C", "G"), M(3, 3, "A", "A")], "1=1X1=")])),
    (("L",), "ACGTT", "ACTT", (2, -1, -2, -1),
     (5, [([M(1, 1, "A", "A"), M(2, 2, "C", "C"), X(3, 3, "G", "T"), M(4, 4, "T", "T")], "2=1X1="),
          ([M(1, 1, "A", "A"), M(2, 2, "C", "C"), D(3, 2, "G"), M(4, 3, "T", "T"), M(5, 4, "T", "T")],
           "2=1D2=")])),
    (("L",), "TCGGAT", "ACTG", (2, -3, 0, -1), (3, [TCGGAT_FIRST, TCGGAT_THIRD])),
    (("L*",), "TCGGAT", "ACTG", (2, -3, 0, -1), (3, [TCGGAT_FIRST, TCGGAT_SECOND, TCGGAT_THIRD])),
    # local-global
    (("LG", "LG*"), "ACGT", "ACGT", S1, (4, [ACGT_4])),
    (("LG",), "AC", "CA", S1, (-2, LG_AC_CA)),
    (("LG*",), "AC", "CA", S1, (-2, LG_AC_CA + [([M(2, 1, "C", "C"), I(2, 2, "A")], "1=1I")])),
    (("LG", "LG*"), "", "ACG", S1, (-5, [([I(0, 1, "A"), I(0, 2, "C"), I(0, 3, "G")], "3I")])),
    (("LG", "LG*"), "ACG", "", S1, (0, [EMPTY] * 4)),
    (("LG", "LG*"), "", "", S1, (0, [EMPTY])),
    # the Vertical border of row 0 stays out of reach: only real alignments
    (("LG",), "T", "ACG", (1, -1, 0, -1),
     (-3, [([I(0, 1, "A"), I(0, 2, "C"), I(0, 3, "G")], "3I"),
           ([I(0, 1, "A"), I(0, 2, "C"), X(1, 3, "T", "G")], "2I1X")])),
    (("LG",), "A", "AAAAA", (1, -1, -10, -1), (-13, [LG_A_AAAAA[0]])),
    (("LG*",), "A", "AAAAA", (1, -1, -10, -1), (-13, LG_A_AAAAA)),
    # semi-global: the bottom-right cell is an end cell twice
    (("SG", "SG*"), "ACGT", "ACGT", S1, (4, [ACGT_4, ACGT_4])),
    (("SG", "SG*"), "A", "AAAAA", (1, -1, -10, -1),
     (1, [([M(1, j, "A", "A")], "1=") for j in (5, 1, 2, 3, 4, 5)])),
    (("SG", "SG*"), "AC", "CA", S1, (1, [([M(1, 2, "A", "A")], "1="), ([M(2, 1, "C", "C")], "1=")])),
    (("SG", "SG*"), "", "ACG", S1, (0, [EMPTY] * 5)),
    (("SG", "SG*"), "ACG", "", S1, (0, [EMPTY] * 5)),
    (("SG", "SG*"), "", "", S1, (0, [EMPTY] * 2)),
    # an empty sequence in the local flavour
    (("L", "L*"), "", "ACG", S1, (INT64_MIN, [])),
    (("L", "L*"), "ACG", "", S1, (INT64_MIN, [])),
    (("L", "L*"), "", "", S1, (INT64_MIN, [])),
    # a letter that is never compared is never examined
    (("L", "L*"), "Z", "", S1, (INT64_MIN, [])),
    (("L", "L*"), "", "Z", S1, (INT64_MIN, [])),
    (("LG", "LG*"), "Z", "", S1, (0, [EMPTY] * 2)),
    (("LG", "LG*"), "", "Z", S1, (-3, [([I(0, 1, "Z")], "1I")])),
    (("SG", "SG*"), "Z", "", S1, (0, [EMPTY] * 3)),
    (("SG", "SG*"), "", "Z", S1, (0, [EMPTY] * 3)),
]


@pytest.mark.parametrize(
    "short, seq1, seq2, scores, expected",
    [(f, *rest) for fs, *rest in EXACT for f in fs],
    ids=lambda v: repr(v) if isinstance(v, str) else None,
)
def test_worked_examples(impl, short, seq1, seq2, scores, expected):
    assert run(impl, short, seq1, seq2, *scores) == expected


def end_cell(alignment):
    align_map, _ = alignment
    return align_map[-1][1:3] if align_map else None


# (function, seq1, seq2, scores, max_score, CIGAR texts, end cells) where the
# Parts give less than the whole result.
PARTIAL = [
    ("L*", "AAAGCGG", "CACTTGT", (3, -1, 0, -1), 6,
     ["1=1D1=2I1=", "1=1D1=2I1=", "1=1D1=1I1X1=", "1=1D1=1X1I1="], [(6, 6), (6, 6), (7, 6), (7, 6)]),
    ("L", "AAAGCGG", "CACTTGT", (3, -1, 0, -1), 6, ["1=1D1=2I1=", "1=1D1=1I1X1="], [(6, 6), (7, 6)]),
    # a positive gap_extend lets the Vertical border enter row 1
    ("L", "AAAA", "CA", (2, -1, -1, 1), 8, None, [(4, 2)]),
    ("L", "TCGGAT", "ACTG", (2, -3, 0, -1), 3, None, [(3, 4), (6, 3)]),
]


@pytest.mark.parametrize("short, seq1, seq2, scores, score, cigars, ends", PARTIAL)
def test_partly_given_examples(impl, short, seq1, seq2, scores, score, cigars, ends):
    max_score, alignments = run(impl, short, seq1, seq2, *scores)
    assert max_score == score
    if cigars is not None:
        assert [c for _, c in alignments] == cigars
    assert [end_cell(a) for a in alignments] == ends


def test_identical_paths_are_all_returned(impl):
    # With gap_open 0 two "left" steps read as one gap extended or as a gap
    # opened again: both paths are returned, with identical records.
    _, alignments = run(impl, "L*", "AAAGCGG", "CACTTGT", 3, -1, 0, -1)
    assert alignments[0] == alignments[1]
    best = run(impl, "L", "AAAGCGG", "CACTTGT", 3, -1, 0, -1)[1]
    assert best == [alignments[0], alignments[2]]


@pytest.mark.parametrize("short", ["LG", "LG*"])
@pytest.mark.parametrize("seq1, seq2, scores, score", [
    ("T", "ACG", (1, -1, 0, -1), -3),
    ("A", "AAAAA", (1, -1, -10, -1), -13),
])
def test_local_global_scores_belong_to_real_alignments(impl, short, seq1, seq2, scores, score):
    max_score, alignments = run(impl, short, seq1, seq2, *scores)
    assert max_score == score
    assert alignments
    for align_map, _ in alignments:
        assert "".join(c[4] for c in align_map if c[0] != "up") == seq2
        assert reference.rescore(align_map, *scores) == score


class TestModelMatrices:
    """End cells and border values the Parts state for the fill itself."""

    @pytest.mark.parametrize("flavour, seq1, seq2, scores, max_score, max_cells", [
        ("local", "A", "C", S1, 0, [(1, 1)]),
        ("local", "AC", "GT", S1, 0, [(1, 1), (1, 2), (2, 1), (2, 2)]),
        ("local", "ACG", "ACG", S1, 3, [(3, 3)]),
        ("local", "TCGGAT", "ACTG", (2, -3, 0, -1), 3, [(3, 4), (6, 3)]),
        ("local", "AAAA", "CA", (2, -1, -1, 1), 8, [(4, 2)]),
        ("local", "", "AC", S1, INT64_MIN, []),
        ("local_global", "AC", "CA", S1, -2, [(1, 2), (2, 2)]),
        ("local_global", "ACG", "", S1, 0, [(0, 0), (1, 0), (2, 0), (3, 0)]),
        ("local_global", "", "ACG", S1, -5, [(0, 3)]),
        ("semi_global", "ACGT", "ACGT", S1, 4, [(4, 4), (4, 4)]),
        ("semi_global", "A", "AAAAA", (1, -1, -10, -1), 1, [(1, 5), (1, 1), (1, 2), (1, 3), (1, 4), (1, 5)]),
        ("semi_global", "AC", "CA", S1, 1, [(1, 2), (2, 1)]),
        ("semi_global", "", "ACG", S1, 0, [(0, 3), (0, 0), (0, 1), (0, 2), (0, 3)]),
        ("semi_global", "ACG", "", S1, 0, [(0, 0), (1, 0), (2, 0), (3, 0), (3, 0)]),
        ("semi_global", "", "", S1, 0, [(0, 0), (0, 0)]),
    ])
    def test_end_cells(self, flavour, seq1, seq2, scores, max_score, max_cells):
        st = reference.fill(flavour, seq1, seq2, *scores)
        assert (st.max_score, st.max_cells) == (max_score, max_cells)

    def test_borders(self):
        st = reference.fill("local", "TCGGAT", "ACTG", 2, -3, 0, -1)
        assert st.vertical[0][1:] == [-6] * 4
        assert [row[0] for row in st.horizontal[1:]] == [-4] * 6
        st = reference.fill("local", "AAAA", "CA", 2, -1, -1, 1)
        assert st.vertical[1][1:] == [4, 4]


# ---------------------------------------------------------------------------
# IUPAC comparison, one pair of letters at a time


@pytest.mark.parametrize("a, b, matches", [
    ("A", "a", True), ("T", "u", True), ("N", "c", True), ("u", "U", True),
    ("R", "Y", False), ("R", "S", True), ("B", "A", False), ("K", "G", True),
    ("W", "S", False), ("V", "T", False), ("H", "G", False), ("D", "C", False),
    ("M", "K", False), ("y", "u", True), ("N", "N", True),
    ("-", ".", True), ("X", "-", True), (".", "x", True),
    ("-", "N", False), ("N", "-", False), ("x", "A", False),
])
def test_letter_comparison(impl, a, b, matches):
    # In the local-global flavour a 1x1 alignment is always one diagonal column.
    expected = ((1, [([M(1, 1, a, b)], "1=")]) if matches
                else (-1, [([X(1, 1, a, b)], "1X")]))
    assert run(impl, "LG", a, b, *S1) == expected


def invalid(text):
    return "called `Result::unwrap()` on an `Err` value: \"Base " + text + " is not a IUPAC nucleotide code.\""


@pytest.mark.parametrize("seq1, seq2, message", [
    ("ZA", "AC", invalid("Z")),
    ("AZ", "E", invalid("E")),       # the first pair is A against E
    ("AZ", "AC", invalid("Z")),
    ("AZ", "ACE", invalid("E")),     # row 1 meets E before row 2 meets Z
    ("ZE", "EZ", invalid("Z")),      # the seq1 letter of a pair comes first
    ("A", "Aj", invalid("j")),
    ("A", "A*", invalid("*")),
    ("Aé", "A", invalid("é")),
    ("A", "A ", invalid(" ")),
    ('A"', "A", invalid('\\"')),
    ("A\\", "A", invalid("\\\\")),
    ("A\t", "A", invalid("\\t")),
    ("A\x85", "A", invalid("\\u{85}")),  # C1 controls are escaped too
])
@pytest.mark.parametrize("short", ALL_SIX)
def test_invalid_letter(impl, short, seq1, seq2, message):
    assert failure_message(lambda: run(impl, short, seq1, seq2, *S1)) == message


# ---------------------------------------------------------------------------
# Sizes: long paths, results that cannot fit, many end cells. Each runs in a
# child interpreter so that a crash or a hang fails the test instead of the run.


def run_child(code, timeout):
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)],
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


def test_long_path_on_a_small_stack():
    # Two related sequences of several thousand letters, aligned on a thread
    # whose stack is far too small for a native recursion over the path.
    out = run_child("""
        import random, threading, tessaly
        rng = random.Random(20)
        s = [rng.choice("ACGT") for _ in range(5000)]
        s[1999], s[2009] = "A", "C"     # the 10-letter gap has one place only
        s[2000], s[2010] = "G", "T"
        seq1 = "".join(s)
        seq2 = seq1[:2000] + seq1[2010:]
        expected_map = (
            [("diagonal", k, k, seq1[k - 1], seq1[k - 1], "|") for k in range(1, 2001)]
            + [("up", k, 2000, seq1[k - 1], "-", " ") for k in range(2001, 2011)]
            + [("diagonal", k + 10, k, seq2[k - 1], seq2[k - 1], "|") for k in range(2001, 4991)])
        one = (4978, [(expected_map, "2000=10D2990=")])
        two = (4978, [(expected_map, "2000=10D2990=")] * 2)
        expected = {
            "gotoh_local_align": one, "gotoh_local_align_all": one,
            "gotoh_local_global_align": one, "gotoh_local_global_align_all": one,
            "gotoh_semi_global_align": two, "gotoh_semi_global_align_all": two,
        }
        outcome = {}
        def work():
            for name in expected:
                try:
                    outcome[name] = getattr(tessaly, name)(seq1, seq2, 1, -1, -2, -1) == expected[name]
                except BaseException as e:
                    outcome[name] = repr(e)
        threading.stack_size(256 * 1024)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        print(outcome)
    """, timeout=600)
    outcome = eval(out)
    assert outcome == {name: True for name in SHORT_NAMES.values()}


def test_too_many_optimal_alignments_raise_memory_error():
    # Every one of these has far more than 2^64 optimal alignments; the best
    # functions on the same inputs stay cheap.
    out = run_child("""
        import tessaly
        a = "A" * 300
        cases = [
            ("gotoh_local_global_align_all", a, a, 0, 0, 0, 0),
            ("gotoh_semi_global_align_all", a, a, 0, 0, 0, 0),
            ("gotoh_local_align_all", a, "AC" * 150, 1, -1, 0, 0),
        ]
        for name, *args in cases:
            try:
                getattr(tessaly, name)(*args)
                print(name, "returned")
            except MemoryError as e:
                print(name, "MemoryError", "2^64" in str(e))
        print(len(tessaly.gotoh_semi_global_align(a, a, 0, 0, 0, 0)[1]))
        print(len(tessaly.gotoh_local_global_align(a, a, 0, 0, 0, 0)[1]))
    """, timeout=300)
    assert out.split("\n") == [
        "gotoh_local_global_align_all MemoryError True",
        "gotoh_semi_global_align_all MemoryError True",
        "gotoh_local_align_all MemoryError True",
        "602",
        "301",
        "",
    ]


def test_local_alignment_without_a_common_letter():
    # 3000 x 3000 interior cells, all of them end cells of an empty alignment.
    out = run_child("""
        import tessaly
        try:
            score, alignments = tessaly.gotoh_local_align("A" * 3000, "C" * 3000, 1, -1, -2, -1)
        except MemoryError:
            print("MemoryError")
        else:
            print(score, len(alignments), all(a == ([], "") for a in alignments))
    """, timeout=600)
    assert out.strip() in ("0 9000000 True", "MemoryError")


def test_all_end_cells_of_a_zero_local_score():
    # Match 0: every interior cell holds 0 and each gives one empty alignment.
    assert tessaly.gotoh_local_align_all("A" * 300, "A" * 300, 0, 0, 0, 0) == (0, [EMPTY] * 90000)


def test_inputs_that_cannot_fit():
    # A million letters on each side: the _all functions need about 10^12
    # bytes of table, and the local alignment 10^12 empty alignments, one per
    # end cell, on any machine. With free gaps, 30,000 letters of A give
    # 60,002 best semi-global alignments of up to 30,000 columns each.
    out = run_child("""
        import tessaly
        a, c = "A" * 10**6, "C" * 10**6
        cases = [
            ("gotoh_local_align", a, c, 1, -1, -2, -1),
            ("gotoh_local_global_align_all", a, c, 1, -1, -2, -1),
            ("gotoh_semi_global_align_all", a, c, 1, -1, -2, -1),
            ("gotoh_semi_global_align", "A" * 30000, "A" * 30000, 0, 0, 0, 0),
        ]
        for name, *args in cases:
            try:
                getattr(tessaly, name)(*args)
                print("returned")
            except MemoryError as e:
                print("MemoryError", "bytes" in str(e))
    """, timeout=300)
    assert out.split("\n") == ["MemoryError True"] * 4 + [""]
