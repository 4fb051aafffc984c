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


@dataclass(frozen=True)
class Feature:
    """One entry of a feature database.

    `seq` holds IUPAC letters in upper case (U written as T). `qualifiers`
    are the entry's other fields (the columns of a CSV file besides name,
    type and seq; the note of a GenBank feature), kept in their order and
    copied onto every hit. `origin` says where the entry was read.
    """

    name: str
    seq: str
    type: str = "misc_feature"
    qualifiers: Tuple[Tuple[str, str], ...] = ()
    origin: str = ""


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

    @property
    def wraps_origin(self) -> bool:
        return self.end < self.start

    @property
    def span(self) -> int:
        """The number of record letters the hit covers."""
        if self.wraps_origin:
            return self.record_length - self.start + 1 + self.end
        return self.end - self.start + 1

    def parts(self) -> list[tuple[int, int]]:
        """The 1-based inclusive stretches of the record that the hit covers,
        in the order of the + strand: two when it wraps the origin."""
        if self.wraps_origin:
            return [(self.start, self.record_length), (1, self.end)]
        return [(self.start, self.end)]

    def insdc_location(self) -> str:
        """The location as GenBank writes it: `12..40`,
        `complement(12..40)`, `join(4900..4923,1..20)`."""
        parts = ",".join(f"{a}..{b}" for a, b in self.parts())
        text = f"join({parts})" if self.wraps_origin else parts
        return text if self.strand == "+" else f"complement({text})"

    def location(self) -> Union[SimpleLocation, CompoundLocation]:
        """The location as a Biopython location (0-based, end exclusive)."""
        from Bio.SeqFeature import CompoundLocation, SimpleLocation

        strand = 1 if self.strand == "+" else -1
        pieces = [SimpleLocation(a - 1, b, strand) for a, b in self.parts()]
        if len(pieces) == 1:
            return pieces[0]
        # Parts are listed in the feature's own 5' to 3' order.
        return CompoundLocation(pieces if strand == 1 else pieces[::-1])

    def seq_feature(self) -> SeqFeature:
        """The hit as a Biopython feature, with the database entry's
        qualifiers and the alignment's figures in a note."""
        from Bio.SeqFeature import SeqFeature

        qualifiers: dict[str, list[str]] = {"label": [self.feature.name]}
        for key, value in self.feature.qualifiers:
            qualifiers.setdefault(_qualifier_key(key), []).append(value)
        key = genbank_key(self.feature.type)
        if key != self.feature.type:
            qualifiers.setdefault("note", []).append(f"type: {self.feature.type}")
        qualifiers.setdefault("note", []).append(self.summary())
        return SeqFeature(self.location(), type=key, qualifiers=qualifiers)

    def summary(self) -> str:
        """The alignment's figures in one line."""
        return (
            f"tessaly-annotate: similarity {self.similarity:.4f} "
            f"({self.matches}/{len(self.feature.seq)} letters match), score {self.score}, "
            f"aligned length {self.aligned_length}, CIGAR {self.cigar}"
        )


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
