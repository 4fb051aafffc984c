"""A plain, slow, literal model of the tessaly aligners, for the tests.

Three full matrices (Score, Vertical, Horizontal) as lists of lists of Python
ints, wrapped to signed 64 bits after every addition and multiplication, so
that the values equal those of the native engine's wrapping arithmetic. The
walks read the matrices directly. Nothing here is clever on purpose: it is
meant to be read next to the engine and trusted.

The six public functions take and return exactly what the module's functions
of the same names do: (max_score, [(align_map, cigar), ...]) with align_map a
list of (direction, row, col, seq1_char, seq2_char, relation) tuples. An
invalid letter raises AlignmentFailure with the engine's message. printed()
gives the text print_align_map writes for an alignment map.
"""

from __future__ import annotations

import sys
from typing import NamedTuple, Optional

INT64_MIN = -(2**63)

LOCAL = "local"
LOCAL_GLOBAL = "local_global"
SEMI_GLOBAL = "semi_global"
FLAVOURS = (LOCAL, LOCAL_GLOBAL, SEMI_GLOBAL)

VERTICAL = "Vertical"
HORIZONTAL = "Horizontal"
SCORE = "Score"


def wrap(x: int) -> int:
    """x reduced to a signed 64-bit integer, as two's complement wraps it."""
    return (x + 2**63) % 2**64 - 2**63


def add(*terms: Optional[int]) -> Optional[int]:
    """Wrapping sum; None (a cell out of reach) absorbs everything."""
    total = 0
    for t in terms:
        if t is None:
            return None
        total = wrap(total + t)
    return total


def best_of(*values: Optional[int]) -> int:
    return max(v for v in values if v is not None)


# ---------------------------------------------------------------------------
# IUPAC letters

_SETS = {"-": 0, ".": 0, "X": 0,
         "A": 1, "G": 2, "R": 3, "C": 4, "M": 5, "S": 6, "V": 7,
         "T": 8, "U": 8, "W": 9, "K": 10, "D": 11, "Y": 12, "H": 13, "B": 14, "N": 15}
IUPAC_SETS = {**_SETS, **{k.lower(): v for k, v in _SETS.items()}}


class AlignmentFailure(Exception):
    """The model's stand-in for the module's internal-error exception."""


def debug_quoted(text: str) -> str:
    out = ['"']
    for c in text:
        if c in '"\\':
            out.append("\\" + c)
        elif c == "\n":
            out.append("\\n")
        elif c == "\r":
            out.append("\\r")
        elif c == "\t":
            out.append("\\t")
        elif c == "\0":
            out.append("\\0")
        elif ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F:  # every control character
            out.append("\\u{%x}" % ord(c))
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def invalid_letter_message(letter: str) -> str:
    return ("called `Result::unwrap()` on an `Err` value: "
            + debug_quoted(f"Base {letter} is not a IUPAC nucleotide code."))


def iupac_set(letter: str) -> int:
    if letter not in IUPAC_SETS:
        raise AlignmentFailure(invalid_letter_message(letter))
    return IUPAC_SETS[letter]


def bases_match(a: str, b: str) -> bool:
    sa = iupac_set(a)
    sb = iupac_set(b)
    if sa | sb == 0:
        return True
    return sa & sb != 0


# ---------------------------------------------------------------------------
# The fill


class State:
    """The filled matrices of one call. Rows index seq1, columns seq2."""

    def __init__(self, flavour, seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend):
        assert flavour in FLAVOURS
        self.flavour = flavour
        self.seq1 = list(seq1)
        self.seq2 = list(seq2)
        self.chr_match = chr_match
        self.chr_mismatch = chr_mismatch
        self.gap_open = gap_open
        self.gap_extend = gap_extend
        self.score: list[list[int]] = []
        self.vertical: list[list[Optional[int]]] = []
        self.horizontal: list[list[int]] = []
        self.max_score = INT64_MIN
        self.max_cells: list[tuple[int, int]] = []

    def diagonal_score(self, i: int, j: int) -> int:
        a, b = self.seq1[i - 1], self.seq2[j - 1]
        return self.chr_match if bases_match(a, b) else self.chr_mismatch

    def note_end_cell(self, i: int, j: int) -> None:
        v = self.score[i][j]
        if v > self.max_score:
            self.max_score = v
            self.max_cells = []
        if v == self.max_score:
            self.max_cells.append((i, j))


def fill(flavour, seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend) -> State:
    st = State(flavour, seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend)
    n, m = len(st.seq1), len(st.seq2)
    go, ge = gap_open, gap_extend
    S, V, H = st.score, st.vertical, st.horizontal

    # Row 0.
    S.append([0] * (m + 1))
    V.append([0] * (m + 1))
    H.append([0] * (m + 1))
    for j in range(1, m + 1):
        S[0][j] = add(wrap(ge * j), go) if flavour == LOCAL_GLOBAL else 0
        if flavour == LOCAL_GLOBAL:
            # Kept out of reach: row 1 may only open a gap from Score row 0,
            # so every score belongs to a real alignment.
            V[0][j] = None
        else:
            V[0][j] = add(wrap(ge * n), go)
        H[0][j] = S[0][j]

    for i in range(1, n + 1):
        S.append([0] * (m + 1))
        H.append([0] * (m + 1))
        V.append([0] * (m + 1))
        # Column 0.
        S[i][0] = 0
        V[i][0] = S[i][0]
        H[i][0] = add(wrap(ge * m), go)
        for j in range(1, m + 1):
            # Vertical(i,j)   = max(Score(i-1,j) + open + extend, Vertical(i-1,j) + extend)
            # Horizontal(i,j) = max(Score(i,j-1) + open + extend, Horizontal(i,j-1) + extend)
            # Score(i,j)      = max(Vertical(i,j), Horizontal(i,j), Score(i-1,j-1) + s(i,j))
            V[i][j] = best_of(add(S[i - 1][j], go, ge), add(V[i - 1][j], ge))
            H[i][j] = best_of(add(S[i][j - 1], go, ge), add(H[i][j - 1], ge))
            d = add(S[i - 1][j - 1], st.diagonal_score(i, j))
            if flavour == LOCAL and d < 0:
                d = 0
            S[i][j] = best_of(V[i][j], H[i][j], d)
            if flavour == LOCAL:
                st.note_end_cell(i, j)

    if flavour == LOCAL_GLOBAL:
        for i in range(n + 1):
            st.note_end_cell(i, m)
    elif flavour == SEMI_GLOBAL:
        for i in range(n + 1):
            st.note_end_cell(i, m)
        for j in range(m + 1):
            st.note_end_cell(n, j)
    return st


# ---------------------------------------------------------------------------
# Candidates and walks


class TraceStep(NamedTuple):
    from_row: int
    from_col: int
    row: int
    col: int
    seq1_char: Optional[str]
    seq2_char: Optional[str]
    from_matrix: str
    direction: str  # "up", "left" or "diagonal"
    op: str  # "Match", "Mismatch", "Insertion" or "Deletion"


def vertical_candidates(st: State, i: int, j: int) -> list[TraceStep]:
    out = []
    here = st.vertical[i][j]

    def step(from_matrix):
        return TraceStep(i - 1, j, i, j, st.seq1[i - 1], None, from_matrix, "up", "Deletion")

    if here == add(st.vertical[i - 1][j], st.gap_extend):
        out.append(step(VERTICAL))
    if here == add(st.score[i - 1][j], st.gap_extend, st.gap_open):
        out.append(step(SCORE))
    return out


def horizontal_candidates(st: State, i: int, j: int) -> list[TraceStep]:
    out = []
    here = st.horizontal[i][j]

    def step(from_matrix):
        return TraceStep(i, j - 1, i, j, None, st.seq2[j - 1], from_matrix, "left", "Insertion")

    if here == add(st.horizontal[i][j - 1], st.gap_extend):
        out.append(step(HORIZONTAL))
    if here == add(st.score[i][j - 1], st.gap_extend, st.gap_open):
        out.append(step(SCORE))
    return out


def trace_candidates(st: State, i: int, j: int, kind: str) -> list[TraceStep]:
    if kind == VERTICAL:
        return vertical_candidates(st, i, j)
    if kind == HORIZONTAL:
        return horizontal_candidates(st, i, j)
    out = []
    here = st.score[i][j]
    if i >= 1 and j >= 1:
        a, b = st.seq1[i - 1], st.seq2[j - 1]
        if bases_match(a, b):
            if here == add(st.score[i - 1][j - 1], st.chr_match):
                out.append(TraceStep(i - 1, j - 1, i, j, a, b, SCORE, "diagonal", "Match"))
        elif here == add(st.score[i - 1][j - 1], st.chr_mismatch):
            out.append(TraceStep(i - 1, j - 1, i, j, a, b, SCORE, "diagonal", "Mismatch"))
    if i >= 1 and here == st.vertical[i][j]:
        out.extend(vertical_candidates(st, i, j))
    if j >= 1 and here == st.horizontal[i][j]:
        out.extend(horizontal_candidates(st, i, j))
    return out


def walk_is_done(st: State, i: int, j: int) -> bool:
    """Where a walk back stops, whatever matrix it is in."""
    if st.flavour == LOCAL:
        return (i, j) == (0, 0) or st.score[i][j] == 0
    if st.flavour == LOCAL_GLOBAL:
        return j == 0
    return i == 0 or j == 0


def _letter_text(c: Optional[str]) -> str:
    return "None" if c is None else f"Some('{c}')"


def trace_best(st: State, i: int, j: int) -> list[TraceStep]:
    path: list[TraceStep] = []
    kind = SCORE
    while not walk_is_done(st, i, j):
        cands = trace_candidates(st, i, j, kind)
        if not cands:
            S = st.score
            raise AlignmentFailure(
                f"Can't get neighboured i:{i} {j} {kind} "
                f"{_letter_text(st.seq1[i - 1] if i else None)} "
                f"{_letter_text(st.seq2[j - 1] if j else None)} "
                f"{S[i][j]} {S[i - 1][j]} {S[i][j - 1]} {S[i - 1][j - 1]} "
                f"{st.vertical[i - 1][j]} {st.horizontal[i][j - 1]}")
        first = cands[0]
        path.insert(0, first)
        i, j, kind = first.from_row, first.from_col, first.from_matrix
    return path


def enumerate_paths(st: State, i: int, j: int, kind: str, memo=None) -> list[tuple[TraceStep, ...]]:
    """Every path into (i, j) of matrix `kind`, depth first in candidate order.

    Memoised per call: a cell's list of paths does not depend on how the
    enumeration reached it, so this changes the work, not the result.
    """
    if memo is None:
        memo = {}
    key = (i, j, kind)
    if key in memo:
        return memo[key]
    if walk_is_done(st, i, j):
        result = [()]
    else:
        cands = trace_candidates(st, i, j, kind)
        if not cands and st.flavour != LOCAL:
            raise AlignmentFailure(f"Neighboureds is zero: {i} {j} {kind}")
        result = []
        for c in cands:
            for p in enumerate_paths(st, c.from_row, c.from_col, c.from_matrix, memo):
                result.append(p + (c,))
    memo[key] = result
    return result


def count_paths(st: State, i: int, j: int, kind: str = SCORE, memo=None) -> int:
    """The number of paths enumerate_paths would give, without building them."""
    if memo is None:
        memo = {}
    key = (i, j, kind)
    if key not in memo:
        if walk_is_done(st, i, j):
            memo[key] = 1
        else:
            memo[key] = sum(count_paths(st, c.from_row, c.from_col, c.from_matrix, memo)
                            for c in trace_candidates(st, i, j, kind))
    return memo[key]


def total_paths(st: State) -> int:
    memo: dict = {}
    return sum(count_paths(st, i, j, SCORE, memo) for i, j in st.max_cells)


# ---------------------------------------------------------------------------
# Alignment records

CIGAR_LETTER = {"Match": "=", "Mismatch": "X", "Insertion": "I", "Deletion": "D"}
RELATION = {"Match": "|", "Mismatch": "*", "Insertion": " ", "Deletion": " "}


def build_alignment(path) -> tuple[list[tuple], str]:
    align_map = []
    pieces = []
    run_op, run_len = None, 0
    for step in path:
        if run_op == step.op:
            run_len += 1
        else:
            if run_op is not None:
                pieces.append(f"{run_len}{CIGAR_LETTER[run_op]}")
            run_op, run_len = step.op, 1
        align_map.append((step.direction, step.row, step.col,
                          step.seq1_char if step.seq1_char is not None else "-",
                          step.seq2_char if step.seq2_char is not None else "-",
                          RELATION[step.op]))
    if run_op is not None:
        pieces.append(f"{run_len}{CIGAR_LETTER[run_op]}")
    return align_map, "".join(pieces)


# ---------------------------------------------------------------------------
# The six aligners, named and shaped as the module's


def align_best(flavour, seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend):
    st = fill(flavour, seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend)
    return st.max_score, [build_alignment(trace_best(st, i, j)) for i, j in st.max_cells]


def align_all(flavour, seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend):
    st = fill(flavour, seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend)
    memo: dict = {}
    alignments = []
    for i, j in st.max_cells:
        for path in enumerate_paths(st, i, j, SCORE, memo):
            alignments.append(build_alignment(path))
    return st.max_score, alignments


def gotoh_local_align(seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend):
    return align_best(LOCAL, seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend)


def gotoh_local_align_all(seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend):
    return align_all(LOCAL, seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend)


def gotoh_local_global_align(seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend):
    return align_best(LOCAL_GLOBAL, seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend)


def gotoh_local_global_align_all(seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend):
    return align_all(LOCAL_GLOBAL, seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend)


def gotoh_semi_global_align(seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend):
    return align_best(SEMI_GLOBAL, seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend)


def gotoh_semi_global_align_all(seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend):
    return align_all(SEMI_GLOBAL, seq1, seq2, chr_match, chr_mismatch, gap_open, gap_extend)


ALIGNERS = {
    "gotoh_local_align": gotoh_local_align,
    "gotoh_local_align_all": gotoh_local_align_all,
    "gotoh_local_global_align": gotoh_local_global_align,
    "gotoh_local_global_align_all": gotoh_local_global_align_all,
    "gotoh_semi_global_align": gotoh_semi_global_align,
    "gotoh_semi_global_align_all": gotoh_semi_global_align_all,
}

FLAVOUR_OF = {
    "gotoh_local_align": LOCAL, "gotoh_local_align_all": LOCAL,
    "gotoh_local_global_align": LOCAL_GLOBAL, "gotoh_local_global_align_all": LOCAL_GLOBAL,
    "gotoh_semi_global_align": SEMI_GLOBAL, "gotoh_semi_global_align_all": SEMI_GLOBAL,
}


# ---------------------------------------------------------------------------
# Re-scoring: an independent check of a returned alignment


def rescore(align_map, chr_match, chr_mismatch, gap_open, gap_extend) -> int:
    """The score of an alignment map, gaps charged per run of one direction."""
    total = 0
    previous = None
    for direction, _row, _col, a, b, _relation in align_map:
        if direction == "diagonal":
            total += chr_match if bases_match(a, b) else chr_mismatch
        else:
            if direction != previous:
                total += gap_open
            total += gap_extend
        previous = direction
    return total


# ---------------------------------------------------------------------------
# The printer


def printed(max_score, align_map) -> str:
    """The three lines print_align_map writes for a map of at least one column
    whose rows and columns do not run backwards."""
    (_, row1, col1, *_), (_, row2, col2, *_) = align_map[0], align_map[-1]
    top, bottom, middle = ("".join(column[k] for column in align_map) for k in (3, 4, 5))
    return (f"{row1:<5} {top} {row2:>5}\tScore:{max_score}\n"
            f"      {middle}      \n"
            f"{col1:<5} {bottom} {col2:>5}\n")


if __name__ == "__main__":
    # The road of one request, and a local alignment with two end cells.
    assert gotoh_local_align("ACG", "ACG", 1, -1, -2, -1) == (3, [(
        [("diagonal", 1, 1, "A", "A", "|"), ("diagonal", 2, 2, "C", "C", "|"),
         ("diagonal", 3, 3, "G", "G", "|")], "3=")])
    score, alignments = gotoh_local_align_all("TCGGAT", "ACTG", 2, -3, 0, -1)
    assert score == 3 and [c for _, c in alignments] == ["1=1D1=", "1=1I1=", "1=1I1="]
    assert gotoh_local_global_align("T", "ACG", 1, -1, 0, -1)[0] == -3
    assert gotoh_local_global_align("A", "AAAAA", 1, -1, -10, -1)[0] == -13
    print("reference model self-check passed", file=sys.stderr)
