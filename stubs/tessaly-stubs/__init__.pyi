"""Type stubs for the tessaly extension module."""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex

from typing_extensions import TypeAlias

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
_Column: TypeAlias = tuple[str, int, int, str, str, str]
# A column as print_align_map takes it: positions may be any integer-like object.
_ColumnArg: TypeAlias = tuple[str, SupportsIndex, SupportsIndex, str, str, str]
# One alignment: (align_map, cigar).
_Alignment: TypeAlias = tuple[list[_Column], str]
# An alignment result: (max_score, alignments).
_AlignResult: TypeAlias = tuple[int, list[_Alignment]]
# One detected feature:
# (name, feature_len, forward, max_score, align_map, cigar).
_FeatureHit: TypeAlias = tuple[str, int, bool, int, list[_Column], str]

def print_align_map(max_score: SupportsIndex, align_map: Sequence[_ColumnArg]) -> None: ...
def gotoh_local_align(
    seq1: str,
    seq2: str,
    chr_match: SupportsIndex,
    chr_mismatch: SupportsIndex,
    gap_open: SupportsIndex,
    gap_extend: SupportsIndex,
) -> _AlignResult: ...
def gotoh_local_align_all(
    seq1: str,
    seq2: str,
    chr_match: SupportsIndex,
    chr_mismatch: SupportsIndex,
    gap_open: SupportsIndex,
    gap_extend: SupportsIndex,
) -> _AlignResult: ...
def gotoh_local_global_align(
    seq1: str,
    seq2: str,
    chr_match: SupportsIndex,
    chr_mismatch: SupportsIndex,
    gap_open: SupportsIndex,
    gap_extend: SupportsIndex,
) -> _AlignResult: ...
def gotoh_local_global_align_all(
    seq1: str,
    seq2: str,
    chr_match: SupportsIndex,
    chr_mismatch: SupportsIndex,
    gap_open: SupportsIndex,
    gap_extend: SupportsIndex,
) -> _AlignResult: ...
def gotoh_semi_global_align(
    seq1: str,
    seq2: str,
    chr_match: SupportsIndex,
    chr_mismatch: SupportsIndex,
    gap_open: SupportsIndex,
    gap_extend: SupportsIndex,
) -> _AlignResult: ...
def gotoh_semi_global_align_all(
    seq1: str,
    seq2: str,
    chr_match: SupportsIndex,
    chr_mismatch: SupportsIndex,
    gap_open: SupportsIndex,
    gap_extend: SupportsIndex,
) -> _AlignResult: ...
def gene_feature_detector(
    seq: str,
    feature_file: str,
    thread: SupportsIndex,
    chr_match: SupportsIndex,
    chr_mismatch: SupportsIndex,
    gap_open: SupportsIndex,
    gap_extend: SupportsIndex,
    min_similarity: SupportsFloat | SupportsIndex,
) -> list[_FeatureHit]: ...
