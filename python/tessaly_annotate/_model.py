"""The values that the annotator reads, finds and writes."""

from __future__ import annotations

import re
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Tuple, Union

if TYPE_CHECKING:
    from Bio.SeqFeature import CompoundLocation, SeqFeature, SimpleLocation


class AnnotateError(Exception):
    """A problem with the user's input: a file that cannot be read, a record
    that is not nucleotide text, a feature database without sequences.

    The message is one line that names the file and the record; the command
    line prints it and exits with status 2."""


# IUPAC nucleotide codes, U included, either case. Gap and placeholder letters
# ("-", ".", "X") are not sequence letters of a record or a feature.
_NOT_IUPAC = re.compile("[^ACGTURYSWKMBDHVNacgturyswkmbdhvn]")
# Letters that occur in protein sequences but are no nucleotide code.
_PROTEIN_ONLY = frozenset("EFILPQZJOefilpqzjo*")


def check_letters(text: str, where: str) -> None:
    """Raise AnnotateError naming `where`, the first letter of `text` that is
    not an IUPAC nucleotide code and its 1-based position."""
    bad = _NOT_IUPAC.search(text)
    if bad is None:
        return
    letter = bad.group()
    hint = " (is it a protein sequence?)" if letter in _PROTEIN_ONLY else ""
    shown = repr(letter) if letter.isprintable() and not letter.isspace() else f"U+{ord(letter):04X}"
    raise AnnotateError(f"{where}: letter {shown} at position {bad.start() + 1} is not an IUPAC nucleotide code{hint}")


def feature_letters(text: str) -> str:
    """A feature's letters as the detector takes them: upper case, U as T."""
    return text.upper().replace("U", "T")


@dataclass(frozen=True)
class Scores:
    """Alignment scores, added as the module adds them: penalties are
    negative, and a gap of k letters costs gap_open + k * gap_extend."""

    match: int = 2
    mismatch: int = -3
    gap_open: int = -5
    gap_extend: int = -2


# How far apart, by default, the parts of a spliced feature on one strand may
# be found: longer than the introns of most organelle and bacterial genes.
DEFAULT_MAX_INTRON = 5000


@dataclass(frozen=True)
class Feature:
    """One entry of a feature database.

    `seq` holds IUPAC letters in upper case (U written as T). `qualifiers`
    are the entry's other fields (the columns of a CSV file besides name,
    type and seq; the note of a GenBank feature), kept in their order and
    copied onto every hit. `origin` says where the entry was read.

    A spliced feature (a GenBank `join` of several parts) has its parts'
    letters in `parts`, in the feature's own order and orientation, `seq`
    being their concatenation; `part_strands` says, for each part, whether
    it lies on the strand of the first part (1) or on the other (-1) in the
    record it was read from, and `introns` the letters between each part
    and the next there (-1 where that says nothing: trans-splicing).
    `trans_spliced` parts may lie anywhere on a record; the others lie in
    order on one strand.
    """

    name: str
    seq: str
    type: str = "misc_feature"
    qualifiers: Tuple[Tuple[str, str], ...] = ()
    origin: str = ""
    parts: Tuple[str, ...] = ()
    part_strands: Tuple[int, ...] = ()
    introns: Tuple[int, ...] = ()
    trans_spliced: bool = False

    @property
    def spliced(self) -> bool:
        return len(self.parts) > 1


@dataclass(frozen=True)
class Hit:
    """A feature found on a record.

    `start` and `end` are 1-based and inclusive, the first and last position
    of the hit on the record read along its + strand. A hit on a circular
    record that runs across the origin has `end < start`: it covers
    start..record_length, then 1..end. `strand` is "+" when the feature was
    found as given, "-" when its reverse complement was. `similarity` is
    `matches / len(feature.seq)`; `aligned_length` counts the alignment's
    columns; `cigar` reads the record as the reference (`=` match, `X`
    mismatch, `D` a record letter against a gap, `I` a feature letter
    against a gap), along the record's + strand.
    """

    record_id: str
    record_index: int
    record_length: int
    feature: Feature
    start: int
    end: int
    strand: str
    score: int
    similarity: float
    matches: int
    aligned_length: int
    cigar: str
    feature_index: int = field(default=0, compare=False)
    exons: Tuple[Tuple[int, int, str], ...] = ()

    @property
    def wraps_origin(self) -> bool:
        return self.end < self.start and not self.exons

    @property
    def span(self) -> int:
        """The number of record letters the hit covers."""
        if self.exons:
            return sum(b - a + 1 for a, b, _ in self.pieces())
        if self.wraps_origin:
            return self.record_length - self.start + 1 + self.end
        return self.end - self.start + 1

    def parts(self) -> list[tuple[int, int]]:
        """The 1-based inclusive stretches of the record that the hit covers,
        in the order of the + strand: two when it wraps the origin. (For a
        spliced hit, see `pieces`.)"""
        if self.wraps_origin:
            return [(self.start, self.record_length), (1, self.end)]
        return [(self.start, self.end)]

    def pieces(self) -> list[tuple[int, int, str]]:
        """The stretches of the record that the hit covers, each with its
        strand, in the feature's own 5' to 3' order: one, two across the
        origin, one or more per part of a spliced hit."""
        spans = self.exons or ((self.start, self.end, self.strand),)
        pieces = []
        for start, end, strand in spans:
            split = [(start, self.record_length), (1, end)] if end < start else [(start, end)]
            pieces += [(a, b, strand) for a, b in (split if strand == "+" else split[::-1])]
        return pieces

    def insdc_location(self) -> str:
        """The location as GenBank writes it: `12..40`,
        `complement(12..40)`, `join(4900..4923,1..20)`,
        `complement(join(300..350,420..500))`, and for parts on both strands
        `join(complement(900..950),30..80)`."""
        pieces = self.pieces()
        strands = {strand for _, _, strand in pieces}
        if len(strands) == 1:
            order = pieces if strands == {"+"} else pieces[::-1]
            text = ",".join(f"{a}..{b}" for a, b, _ in order)
            text = f"join({text})" if len(pieces) > 1 else text
            return text if strands == {"+"} else f"complement({text})"
        shown = [f"{a}..{b}" if strand == "+" else f"complement({a}..{b})" for a, b, strand in pieces]
        return f"join({','.join(shown)})"

    def location(self) -> Union[SimpleLocation, CompoundLocation]:
        """The location as a Biopython location (0-based, end exclusive),
        its parts in the feature's own 5' to 3' order."""
        from Bio.SeqFeature import CompoundLocation, SimpleLocation

        pieces = [SimpleLocation(a - 1, b, 1 if strand == "+" else -1) for a, b, strand in self.pieces()]
        if len(pieces) == 1:
            return pieces[0]
        return CompoundLocation(pieces)

    def seq_feature(self) -> SeqFeature:
        """The hit as a Biopython feature, with the database entry's
        qualifiers and the alignment's figures in a note."""
        from Bio.SeqFeature import SeqFeature

        qualifiers: dict[str, list[str]] = {"label": [flat_text(self.feature.name)]}
        for key, value in self.feature.qualifiers:
            qualifiers.setdefault(_qualifier_key(key), []).append(flat_text(value))
        key = genbank_key(self.feature.type)
        if key != self.feature.type:
            qualifiers.setdefault("note", []).append(f"type: {flat_text(self.feature.type)}")
        qualifiers.setdefault("note", []).append(self.summary())
        return SeqFeature(self.location(), type=key, qualifiers=qualifiers)

    def summary(self) -> str:
        """The alignment's figures in one line."""
        return (
            f"tessaly-annotate: similarity {self.similarity:.4f} "
            f"({self.matches}/{len(self.feature.seq)} letters match), score {self.score}, "
            f"aligned length {self.aligned_length}, CIGAR {self.cigar}"
        )


# A GenBank qualifier is free text wrapped over lines that readers join with
# a space; it has no way to hold a line break or a tab.
_CONTROL = re.compile(r"\r\n|[\x00-\x1f\x7f]")


def flat_text(value: str) -> str:
    """`value` as a GenBank qualifier can hold it: each line break, tab or
    other control character a space (double quotes are doubled by the
    writer)."""
    return _CONTROL.sub(" ", value)


_GENBANK_KEY = re.compile(r"[A-Za-z0-9_'*-]{1,15}")


def genbank_key(kind: str) -> str:
    """`kind` when it can stand as a GenBank feature key, misc_feature
    otherwise."""
    return kind if _GENBANK_KEY.fullmatch(kind) else "misc_feature"


def _qualifier_key(name: str) -> str:
    """A column name as a GenBank qualifier name: letters, digits and _."""
    key = re.sub(r"\W+", "_", name.strip()).strip("_")
    if not key:
        return "note"
    return "note" if key.lower() == "description" else key
