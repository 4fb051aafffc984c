"""Writing hits: the records with their new features (GenBank), GFF3 and a
TSV table.

Every file is written under a temporary name beside its destination and
renamed into place once complete, so a failed run leaves no half-written
file. `Outputs` does that for several files at once: none is renamed until
all are written.
"""

from __future__ import annotations

import copy
import csv
import os
import re
import secrets
from contextlib import contextmanager
from pathlib import Path
from types import TracebackType
from typing import TYPE_CHECKING, BinaryIO, Dict, Iterable, Iterator, List, Optional, Sequence, TextIO, Type, Union

from ._model import Hit
from ._read import PathLike, record_label
from ._search import RecordLike, as_records

if TYPE_CHECKING:
    from Bio.SeqRecord import SeqRecord

Target = Union[PathLike, TextIO]


class Outputs:
    """Files that appear together or not at all.

    `text` and `binary` give a handle on a temporary file beside the
    destination (close it when done, as `with` does); on a clean exit from
    the `with` block every file is renamed into place, on an exception every
    temporary file is removed. `reserve` creates a destination's temporary
    file ahead of writing it, so that one that cannot be written is found
    before the work that fills it."""

    def __init__(self) -> None:
        self._staged: list[tuple[str, Path]] = []
        self._reserved: dict[Path, str] = {}

    def __enter__(self) -> Outputs:
        return self

    def text(self, path: PathLike) -> TextIO:
        """A text handle (UTF-8) on a temporary file that becomes `path`."""
        return os.fdopen(self._stage(path), "w", encoding="utf-8", newline="")

    def binary(self, path: PathLike) -> BinaryIO:
        """A binary handle on a temporary file that becomes `path`."""
        return os.fdopen(self._stage(path), "wb")

    def reserve(self, path: PathLike) -> None:
        """Create the temporary file that becomes `path` now; raises
        OSError if it cannot be."""
        destination = Path(path)
        if destination not in self._reserved:
            os.close(self._create(destination))
            self._reserved[destination] = self._staged[-1][0]

    def _create(self, destination: Path) -> int:
        # The name goes on the list before the file is made, so that a stop
        # that comes just as it is made still finds it to remove.
        flags = os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_BINARY", 0)
        while True:
            name = str(destination.parent / f".{destination.name}.{secrets.token_hex(6)}.part")
            self._staged.append((name, destination))
            try:
                return os.open(name, flags, 0o600)
            except OSError as error:
                self._staged.pop()
                if not isinstance(error, FileExistsError):
                    raise

    def _stage(self, path: PathLike) -> int:
        destination = Path(path)
        name = self._reserved.pop(destination, None)
        if name is None:
            return self._create(destination)
        return os.open(name, os.O_WRONLY | os.O_TRUNC)

    def __exit__(
        self, kind: Optional[Type[BaseException]], error: Optional[BaseException], trace: Optional[TracebackType]
    ) -> None:
        staged, self._staged = self._staged, []
        self._reserved.clear()
        try:
            if kind is None:
                mode = 0o666 & ~_umask()
                while staged:
                    name, destination = staged[0]
                    os.chmod(name, mode)
                    os.replace(name, destination)
                    staged.pop(0)
        finally:
            for name, _ in staged:
                try:
                    os.unlink(name)
                except FileNotFoundError:
                    pass


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


@contextmanager
def text_target(target: Target) -> Iterator[TextIO]:
    """A handle to write text to: the stream itself, or a file written atomically."""
    if isinstance(target, (str, os.PathLike)):
        with Outputs() as outputs, outputs.text(target) as handle:
            yield handle
    else:
        yield target


def hits_by_record(records: Sequence[SeqRecord], hits: Iterable[Hit]) -> list[list[Hit]]:
    """The hits of each record, in record order; raises ValueError for a
    hit that does not belong to these records."""
    grouped: list[list[Hit]] = [[] for _ in records]
    for hit in hits:
        if not 0 <= hit.record_index < len(records) or hit.record_id != record_label(
            records[hit.record_index], hit.record_index
        ):
            raise ValueError(f"hit of {hit.feature.name!r} on {hit.record_id!r} is not from these records")
        grouped[hit.record_index].append(hit)
    return grouped


def is_circular(record: SeqRecord, circular: Optional[bool]) -> bool:
    if circular is not None:
        return circular
    return bool(record.annotations.get("topology") == "circular")


# ---------------------------------------------------------------------------
# GenBank


def _locus_name(record: SeqRecord, index: int) -> str:
    """A name that fits the LOCUS line: no blanks, 16 letters at most."""
    return re.sub(r"\s+", "_", record_label(record, index))[:16]


def annotated_records(
    records: Union[RecordLike, Iterable[RecordLike]], hits: Iterable[Hit], *, circular: Optional[bool] = None
) -> List[SeqRecord]:
    """Copies of the records with a feature added for every hit (the
    records themselves are left as they were)."""
    record_list = as_records(records)
    result = []
    for index, (record, found) in enumerate(zip(record_list, hits_by_record(record_list, hits))):
        annotated = copy.copy(record)
        annotated.annotations = dict(record.annotations)
        annotated.annotations.setdefault("molecule_type", "DNA")
        if is_circular(record, circular):
            annotated.annotations["topology"] = "circular"
        if not re.fullmatch(r"[^\s<]\S{0,15}", annotated.name or ""):
            annotated.name = _locus_name(record, index)
        # Biopython reads a location it cannot represent (a linear record's
        # feature across the origin) as None, with a warning; such a feature
        # cannot be written back.
        kept = [feature for feature in record.features if feature.location is not None]
        annotated.features = kept + [hit.seq_feature() for hit in found]
        result.append(annotated)
    return result


def write_genbank(
    records: Union[RecordLike, Iterable[RecordLike]],
    hits: Iterable[Hit],
    target: Target,
    *,
    circular: Optional[bool] = None,
) -> None:
    """Write the records in GenBank format with a feature for every hit:
    its key the database entry's type, /label its name, its other fields as
    qualifiers and a /note with the alignment's figures. A hit across the
    origin has a join(…) location, and its record is written as circular."""
    from Bio import SeqIO

    annotated = annotated_records(records, hits, circular=circular)
    with text_target(target) as handle:
        SeqIO.write(annotated, handle, "genbank")


# ---------------------------------------------------------------------------
# GFF3

# GenBank feature keys whose Sequence Ontology term has another name.
_SO_TERMS = {
    "misc_feature": "sequence_feature",
    "rep_origin": "origin_of_replication",
    "primer_bind": "primer_binding_site",
    "protein_bind": "protein_binding_site",
    "misc_binding": "binding_site",
    "LTR": "long_terminal_repeat",
    "RBS": "ribosome_entry_site",
    "oriT": "origin_of_transfer",
    "polyA_signal": "polyA_signal_sequence",
    "mobile_element": "mobile_genetic_element",
    "misc_recomb": "recombination_feature",
    "misc_RNA": "ncRNA",
    "sig_peptide": "signal_peptide",
    "mat_peptide": "mature_protein_region",
    "5'UTR": "five_prime_UTR",
    "3'UTR": "three_prime_UTR",
    "variation": "sequence_alteration",
}
_SO_NAME = re.compile(r"[A-Za-z0-9_'-]+")
_SEQID_SAFE = re.compile(r"[^A-Za-z0-9.:^*$@!+_?|-]")
_COLUMN_UNSAFE = re.compile(r"[\x00-\x1f\x7f%]")
_ATTRIBUTE_UNSAFE = re.compile(r"[\x00-\x1f\x7f%;=&,]")


def _escape(pattern: re.Pattern[str], text: str) -> str:
    return pattern.sub(lambda match: "".join(f"%{byte:02X}" for byte in match.group().encode()), text)


def _so_term(kind: str) -> str:
    term = _SO_TERMS.get(kind, kind)
    return term if _SO_NAME.fullmatch(term) else "sequence_feature"


def _attributes(pairs: Iterable[tuple[str, Sequence[str]]]) -> str:
    return ";".join(
        f"{_escape(_ATTRIBUTE_UNSAFE, key)}={','.join(_escape(_ATTRIBUTE_UNSAFE, v) for v in values)}"
        for key, values in pairs
    )


def _gff_attribute_name(column: str) -> str:
    """A database column as an attribute: Note for notes and descriptions,
    otherwise the name in lower case (capitals are GFF3's own)."""
    name = re.sub(r"\W+", "_", column.strip()).strip("_").lower()
    return "Note" if name in ("", "note", "description") else name


def write_gff3(
    records: Union[RecordLike, Iterable[RecordLike]],
    hits: Iterable[Hit],
    target: Target,
    *,
    circular: Optional[bool] = None,
) -> None:
    """Write the hits as GFF3: a ##sequence-region line per record, a region
    line with Is_circular=true for circular records, and a line per hit with
    the alignment score in the score column and Name, Note and the alignment's
    figures (similarity, matches, aligned_length, feature_length, cigar)
    among its attributes. As GFF3 has it for circular sequences, a hit
    across the origin is one line whose end exceeds the record's length by
    the part after the origin."""
    record_list = as_records(records)
    grouped = hits_by_record(record_list, hits)
    with text_target(target) as handle:
        handle.write("##gff-version 3\n")
        for index, record in enumerate(record_list):
            handle.write(f"##sequence-region {_escape(_SEQID_SAFE, record_label(record, index))} 1 {len(record)}\n")
        number = 0
        for index, (record, found) in enumerate(zip(record_list, grouped)):
            seqid = _escape(_SEQID_SAFE, record_label(record, index))
            if is_circular(record, circular):
                attributes = _attributes([("ID", [seqid]), ("Is_circular", ["true"])])
                handle.write(f"{seqid}\ttessaly-annotate\tregion\t1\t{len(record)}\t.\t+\t.\t{attributes}\n")
            for hit in found:
                number += 1
                extra: Dict[str, List[str]] = {}
                for column, value in hit.feature.qualifiers:
                    extra.setdefault(_gff_attribute_name(column), []).append(value)
                term = _so_term(hit.feature.type)
                if term != hit.feature.type:
                    extra.setdefault("feature_type", []).append(hit.feature.type)
                pairs = [("ID", [f"hit{number}"]), ("Name", [hit.feature.name])]
                pairs += sorted(extra.items(), key=lambda item: item[0] != "Note")
                pairs += [
                    ("similarity", [f"{hit.similarity:.4f}"]),
                    ("matches", [str(hit.matches)]),
                    ("aligned_length", [str(hit.aligned_length)]),
                    ("feature_length", [str(len(hit.feature.seq))]),
                    ("cigar", [hit.cigar]),
                ]
                if hit.exons:
                    pairs.insert(2, ("location", [hit.insdc_location()]))
                    # A spliced hit: one line per part, sharing the ID, as
                    # GFF3 writes a discontinuous feature; a part across the
                    # origin ends past the record's length.
                    spans = [(a, b + hit.record_length if b < a else b, strand) for a, b, strand in hit.exons]
                else:
                    spans = [(hit.start, hit.end + hit.record_length if hit.wraps_origin else hit.end, hit.strand)]
                for start, end, strand in spans:
                    columns = [seqid, "tessaly-annotate", _escape(_COLUMN_UNSAFE, term), str(start), str(end)]
                    columns += [str(hit.score), strand, ".", _attributes(pairs)]
                    handle.write("\t".join(columns) + "\n")


# ---------------------------------------------------------------------------
# TSV

TSV_COLUMNS = (
    "record",
    "start",
    "end",
    "strand",
    "feature",
    "type",
    "similarity",
    "score",
    "matches",
    "aligned_length",
    "feature_length",
    "cigar",
    "location",
)


def write_tsv(hits: Iterable[Hit], target: Target) -> None:
    """Write a table of the hits, one row per hit after a header row (the
    columns of TSV_COLUMNS). start and end are 1-based and inclusive along
    the + strand; for a hit across the origin end is less than start, and
    location (GenBank's notation) shows the join. A spliced hit spans its
    parts, location shows them all, and its CIGAR is each part's in turn,
    separated by commas; its strand is "." when its parts lie on both."""
    with text_target(target) as handle:
        writer = csv.writer(handle, delimiter="\t", lineterminator="\n")
        writer.writerow(TSV_COLUMNS)
        for hit in hits:
            writer.writerow(
                [
                    hit.record_id,
                    hit.start,
                    hit.end,
                    hit.strand,
                    hit.feature.name,
                    hit.feature.type,
                    f"{hit.similarity:.4f}",
                    hit.score,
                    hit.matches,
                    hit.aligned_length,
                    len(hit.feature.seq),
                    hit.cigar,
                    hit.insdc_location(),
                ]
            )
