"""Exact Gotoh affine-gap alignment of nucleotide sequences under IUPAC codes.

Scores are added: pass penalties as negative numbers. A gap of k letters
scores gap_open + k * gap_extend (others charge open + (k - 1) * extend).
Letters are IUPAC nucleotide codes in either case ("N" matches any base, "U"
equals "T"; "-", "." and "X" are gap-like letters that match each other
only).

Every aligner returns (max_score, alignments); an alignment is
(align_map, cigar); a column of an align_map is
(direction, row, col, seq1_char, seq2_char, relation), with row and col the
1-based positions of the last letters used so far, direction "diagonal", "up"
(a seq1 letter against a gap) or "left" (a seq2 letter against a gap), and
relation "|" (match), "*" (mismatch) or " " (gap). The CIGAR reads seq1 as the
reference: "=" match, "X" mismatch, "D" a seq1 letter against a gap, "I" a
seq2 letter against a gap.

Failures inside the native code (a letter that is not an IUPAC code, an
unreadable or malformed feature file, a worker thread that cannot start)
raise PanicException with a message that says what went wrong, and write a
short report to standard error. It derives from BaseException, so
``except Exception`` does not catch it; it is not an attribute of the module
(compare ``type(error).__name__``). The module stays usable afterwards.
MemoryError, with the bytes needed, means the working memory or the result
would not fit. Wrong arguments raise TypeError, OverflowError, ValueError or
UnicodeEncodeError before any work starts.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex

__all__ = [
    "print_align_map",
    "gotoh_local_align",
    "gotoh_local_align_all",
    "gotoh_local_global_align",
    "gotoh_local_global_align_all",
    "gotoh_semi_global_align",
    "gotoh_semi_global_align_all",
    "gene_feature_detector",
]

# One column of an alignment map:
# (direction, row, col, seq1_char, seq2_char, relation).
_Column = tuple[str, int, int, str, str, str]
# A column as print_align_map takes it: positions may be any integer-like object.
_ColumnArg = tuple[str, SupportsIndex, SupportsIndex, str, str, str]
# One alignment: (align_map, cigar).
_Alignment = tuple[list[_Column], str]
# An alignment result: (max_score, alignments).
_AlignResult = tuple[int, list[_Alignment]]
# One detected feature:
# (name, feature_len, forward, max_score, align_map, cigar).
_FeatureHit = tuple[str, int, bool, int, list[_Column], str]

def print_align_map(max_score: SupportsIndex, align_map: Sequence[_ColumnArg]) -> None:
    """Prints an alignment as three lines and returns None.

    The lines are the seq1 letters with their first and last positions (a tab
    and "Score:" with max_score end the first line), the relations, and the
    seq2 letters with theirs. They go to file descriptor 1 directly, not
    through sys.stdout: flush sys.stdout first when mixing with print(), and
    redirecting sys.stdout does not capture them. max_score is only printed,
    so any integer does; scores are added, penalties negative.

    Raises ValueError for a column that is not a 6-tuple or a letter or
    relation that is not one character, OverflowError for a negative
    position, and PanicException (derived from BaseException, not Exception)
    for an empty map or one whose last positions come before its first; the
    message says why and the module stays usable.

    >>> tessaly.print_align_map(8, [("diagonal", 3, 1, "A", "A", "|"), ("diagonal", 4, 2, "C", "C", "|")])
    3     AC     4\tScore:8
          ||
    1     AC     2
    """

def gotoh_local_align(
    seq1: str,
    seq2: str,
    chr_match: SupportsIndex,
    chr_mismatch: SupportsIndex,
    gap_open: SupportsIndex,
    gap_extend: SupportsIndex,
) -> _AlignResult:
    """Best local alignments of seq1 (rows) and seq2 (columns).

    Returns (max_score, alignments): one alignment (align_map, cigar) per end
    cell that holds the best score, in row-major order of the end cells.

    Scores are added (penalties negative): chr_match for two letters whose
    IUPAC sets overlap, chr_mismatch otherwise, and a gap of k letters scores
    gap_open + k * gap_extend.

    Raises PanicException (derived from BaseException, not Exception) when a
    letter of either sequence is not an IUPAC nucleotide code: the message
    names the letter, a short report goes to standard error, and the module
    stays usable. MemoryError when the working memory or the result would not
    fit.

    >>> tessaly.gotoh_local_align("TTACGTAA", "ACGT", 2, -3, -5, -2)
    (8, [([('diagonal', 3, 1, 'A', 'A', '|'), ('diagonal', 4, 2, 'C', 'C', '|'), ('diagonal', 5, 3, 'G', 'G', '|'), ('diagonal', 6, 4, 'T', 'T', '|')], '4=')])
    """

def gotoh_local_align_all(
    seq1: str,
    seq2: str,
    chr_match: SupportsIndex,
    chr_mismatch: SupportsIndex,
    gap_open: SupportsIndex,
    gap_extend: SupportsIndex,
) -> _AlignResult:
    """Every optimal local alignment of seq1 (rows) and seq2 (columns).

    Returns (max_score, alignments) as gotoh_local_align does, but with every
    walk back from every best end cell, not only the first. Their number can
    grow exponentially: it is counted first, and MemoryError is raised when
    the result could not fit.

    Scores are added (penalties negative): chr_match for two letters whose
    IUPAC sets overlap, chr_mismatch otherwise, and a gap of k letters scores
    gap_open + k * gap_extend.

    Raises PanicException (derived from BaseException, not Exception) when a
    letter of either sequence is not an IUPAC nucleotide code: the message
    names the letter, a short report goes to standard error, and the module
    stays usable. MemoryError when the working memory or the result would not
    fit.

    >>> [cigar for _, cigar in tessaly.gotoh_local_align_all("TTGCAACCGTACTT", "GCAACGTAC", 2, -3, -5, -2)[1]]
    ['4=1D5=', '5=1D4=']
    """

def gotoh_local_global_align(
    seq1: str,
    seq2: str,
    chr_match: SupportsIndex,
    chr_mismatch: SupportsIndex,
    gap_open: SupportsIndex,
    gap_extend: SupportsIndex,
) -> _AlignResult:
    """All of seq2 against the best-fitting stretch of seq1.

    The ends of seq1 are free and every letter of seq2 is aligned, so the
    score may be negative. Returns (max_score, alignments), one alignment per
    best end cell in the last row.

    Scores are added (penalties negative): chr_match for two letters whose
    IUPAC sets overlap, chr_mismatch otherwise, and a gap of k letters scores
    gap_open + k * gap_extend.

    Raises PanicException (derived from BaseException, not Exception) when a
    letter of either sequence is not an IUPAC nucleotide code: the message
    names the letter, a short report goes to standard error, and the module
    stays usable. MemoryError when the working memory or the result would not
    fit.

    >>> tessaly.gotoh_local_global_align("GGACGTGG", "ACGT", 2, -3, -5, -2)
    (8, [([('diagonal', 3, 1, 'A', 'A', '|'), ('diagonal', 4, 2, 'C', 'C', '|'), ('diagonal', 5, 3, 'G', 'G', '|'), ('diagonal', 6, 4, 'T', 'T', '|')], '4=')])
    """

def gotoh_local_global_align_all(
    seq1: str,
    seq2: str,
    chr_match: SupportsIndex,
    chr_mismatch: SupportsIndex,
    gap_open: SupportsIndex,
    gap_extend: SupportsIndex,
) -> _AlignResult:
    """Every optimal alignment of all of seq2 against a stretch of seq1.

    Returns (max_score, alignments) as gotoh_local_global_align does, with
    every walk back from every best end cell. Their number is counted first,
    and MemoryError is raised when the result could not fit.

    Scores are added (penalties negative): chr_match for two letters whose
    IUPAC sets overlap, chr_mismatch otherwise, and a gap of k letters scores
    gap_open + k * gap_extend.

    Raises PanicException (derived from BaseException, not Exception) when a
    letter of either sequence is not an IUPAC nucleotide code: the message
    names the letter, a short report goes to standard error, and the module
    stays usable. MemoryError when the working memory or the result would not
    fit.

    >>> [cigar for _, cigar in tessaly.gotoh_local_global_align_all("GGGACGTACGGG", "CGTTACG", 2, -3, -5, -2)[1]]
    ['2=1I4=', '3=1I3=']
    """

def gotoh_semi_global_align(
    seq1: str,
    seq2: str,
    chr_match: SupportsIndex,
    chr_mismatch: SupportsIndex,
    gap_open: SupportsIndex,
    gap_extend: SupportsIndex,
) -> _AlignResult:
    """End-to-end alignment of seq1 and seq2 with free overhangs.

    Letters of either sequence before the other starts or after it ends cost
    nothing. Returns (max_score, alignments), one alignment per best end cell:
    those of the last column, then those of the last row (the bottom-right
    cell belongs to both and is reported twice when it is one).

    Scores are added (penalties negative): chr_match for two letters whose
    IUPAC sets overlap, chr_mismatch otherwise, and a gap of k letters scores
    gap_open + k * gap_extend.

    Raises PanicException (derived from BaseException, not Exception) when a
    letter of either sequence is not an IUPAC nucleotide code: the message
    names the letter, a short report goes to standard error, and the module
    stays usable. MemoryError when the working memory or the result would not
    fit.

    >>> tessaly.gotoh_semi_global_align("GGACGT", "ACGTCC", 2, -3, -5, -2)
    (8, [([('diagonal', 3, 1, 'A', 'A', '|'), ('diagonal', 4, 2, 'C', 'C', '|'), ('diagonal', 5, 3, 'G', 'G', '|'), ('diagonal', 6, 4, 'T', 'T', '|')], '4=')])
    """

def gotoh_semi_global_align_all(
    seq1: str,
    seq2: str,
    chr_match: SupportsIndex,
    chr_mismatch: SupportsIndex,
    gap_open: SupportsIndex,
    gap_extend: SupportsIndex,
) -> _AlignResult:
    """Every optimal end-to-end alignment with free overhangs.

    Returns (max_score, alignments) as gotoh_semi_global_align does, with
    every walk back from every best end cell. Their number is counted first,
    and MemoryError is raised when the result could not fit.

    Scores are added (penalties negative): chr_match for two letters whose
    IUPAC sets overlap, chr_mismatch otherwise, and a gap of k letters scores
    gap_open + k * gap_extend.

    Raises PanicException (derived from BaseException, not Exception) when a
    letter of either sequence is not an IUPAC nucleotide code: the message
    names the letter, a short report goes to standard error, and the module
    stays usable. MemoryError when the working memory or the result would not
    fit.

    >>> [cigar for _, cigar in tessaly.gotoh_semi_global_align_all("ACGT", "ACGT", 2, -3, -5, -2)[1]]
    ['4=', '4=']
    """

def gene_feature_detector(
    seq: str,
    feature_file: str,
    thread: SupportsIndex,
    chr_match: SupportsIndex,
    chr_mismatch: SupportsIndex,
    gap_open: SupportsIndex,
    gap_extend: SupportsIndex,
    min_similarity: SupportsFloat | SupportsIndex,
) -> list[_FeatureHit]:
    r"""Finds the features of a feature file in seq, on `thread` worker threads.

    feature_file is a comma-separated UTF-8 file with a header row and a
    column named "seq" (other columns are ignored). Every feature and its
    reverse complement are aligned locally against seq; the better
    orientation is kept, and the feature is a hit when the share of matching
    columns of its first best alignment (matches / feature length) is
    strictly greater than min_similarity. Returns a list of hits
    (name, feature_len, forward, max_score, align_map, cigar), name being the
    feature's data-row index ("0", "1", ...): in file order with one thread,
    in the order the workers were started with several.

    Scores are added (penalties negative): chr_match for two letters whose
    IUPAC sets overlap, chr_mismatch otherwise, and a gap of k letters scores
    gap_open + k * gap_extend.

    Raises PanicException (derived from BaseException, not Exception) for a
    letter of seq or of a feature that is not an IUPAC nucleotide code, an
    unreadable or malformed feature file, thread = 0 with features to align,
    or a worker thread that cannot start; the message says which, a short
    report goes to standard error, and the module stays usable. MemoryError
    when the workers' memory would not fit.

    >>> _ = open("features.csv", "w").write("name,seq\nT7 promoter,TAATACGACTCACTATAGGG\n")
    >>> [hit[:4] for hit in tessaly.gene_feature_detector("GATC" + "TAATACGACTCACTATAGGG" + "GAGA", "features.csv", 2, 2, -3, -5, -2, 0.9)]
    [('0', 20, True, 40)]
    """
