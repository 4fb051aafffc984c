"""Reading sequence files and feature databases.

Sequence files are GenBank or FASTA, plain or gzip-compressed, told apart by
their content rather than their names. A feature database is the detector's
CSV file (a header row with a `seq` column), or a GenBank or FASTA file whose
annotated features, or whose records, become the entries.
"""

from __future__ import annotations

import csv
import gzip
import io
import os
import zlib
from dataclasses import replace
from pathlib import Path
from typing import TYPE_CHECKING, Iterable, List, TextIO, Union

from ._model import AnnotateError, Feature, check_letters, feature_letters

if TYPE_CHECKING:
    from Bio.SeqFeature import SeqFeature
    from Bio.SeqRecord import SeqRecord

PathLike = Union[str, "os.PathLike[str]"]

# Qualifiers that name a GenBank feature, in order of preference.
_NAME_QUALIFIERS = ("label", "gene", "product", "locus_tag")
# Of features of several types at the same place, the one kept: the lower
# the rank, the more specific the type; a gene is the least specific.
_TYPE_RANK = {"CDS": 0, "rRNA": 0, "tRNA": 0, "tmRNA": 0, "ncRNA": 0, "misc_RNA": 0, "mRNA": 1, "gene": 3}


def record_label(record: SeqRecord, index: int) -> str:
    """The name a record goes by in messages and outputs: its id, else its
    name (GenBank files exported by plasmid editors often have the id '.'),
    else its number."""
    for candidate in (record.id, record.name):
        if candidate and candidate not in (".", "<unknown id>", "<unknown name>"):
            return str(candidate)
    return f"record_{index + 1}"


def record_text(record: SeqRecord, where: str) -> str:
    """The letters of a record, checked: not undefined, not empty, IUPAC
    nucleotide codes only."""
    from Bio.Seq import UndefinedSequenceError

    if record.seq is None:
        raise AnnotateError(f"{where}: the record has no sequence")
    try:
        text = str(record.seq)
    except UndefinedSequenceError:
        raise AnnotateError(f"{where}: the record has no sequence, only its length") from None
    if not text:
        raise AnnotateError(f"{where}: the sequence is empty")
    check_letters(text, where)
    return text


def _paths(paths: PathLike | Iterable[PathLike]) -> list[Path]:
    if isinstance(paths, (str, os.PathLike)):
        return [Path(paths)]
    return [Path(p) for p in paths]


def _open_text(path: Path) -> TextIO:
    """The file as text, decompressed when it starts with the gzip magic."""
    try:
        with path.open("rb") as raw:
            magic = raw.read(2)
        if magic == b"\x1f\x8b":
            return gzip.open(path, "rt", encoding="utf-8-sig")
        return path.open(encoding="utf-8-sig")
    except FileNotFoundError:
        raise AnnotateError(f"{path}: no such file") from None
    except IsADirectoryError:
        raise AnnotateError(f"{path}: is a directory, not a file") from None
    except OSError as error:
        raise AnnotateError(f"{path}: cannot open: {error.strerror or error}") from None


def _read_all(path: Path) -> str:
    """The whole text of a file, with every failure told in one line."""
    try:
        with _open_text(path) as handle:
            return handle.read()
    except AnnotateError:
        raise
    except UnicodeDecodeError as error:
        raise AnnotateError(
            f"{path}: not a text file (byte 0x{error.object[error.start]:02x} at offset {error.start} is not UTF-8)"
        ) from None
    except (gzip.BadGzipFile, EOFError, zlib.error) as error:
        raise AnnotateError(f"{path}: damaged gzip file ({error})") from None
    except OSError as error:
        raise AnnotateError(f"{path}: cannot read: {error.strerror or error}") from None


def _sniff(text: str) -> str:
    """'genbank', 'fasta' or 'other', by the first line that is not blank."""
    for line in text.splitlines():
        if not line.strip():
            continue
        if line.startswith("LOCUS"):
            return "genbank"
        if line.startswith(">"):
            return "fasta"
        return "other"
    return "empty"


def _one_line(error: BaseException) -> str:
    return " ".join(str(error).split()) or type(error).__name__


def _parse(path: Path, text: str, kind: str) -> list[SeqRecord]:
    from Bio import SeqIO

    try:
        return list(SeqIO.parse(io.StringIO(text), kind))
    except Exception as error:  # Biopython reports malformed files with several types
        name = "GenBank" if kind == "genbank" else "FASTA"
        raise AnnotateError(f"{path}: not a valid {name} file: {_one_line(error)}") from None


def _sequence_file(path: Path) -> list[SeqRecord]:
    text = _read_all(path)
    kind = _sniff(text)
    if kind == "empty":
        raise AnnotateError(f"{path}: the file is empty")
    if kind == "other":
        first = next(line for line in text.splitlines() if line.strip())
        raise AnnotateError(
            f"{path}: neither GenBank (a LOCUS line) nor FASTA (a '>' line): the file starts with {first[:30]!r}"
        )
    records = _parse(path, text, kind)
    if not records:
        raise AnnotateError(f"{path}: no sequence records in the file")
    return records


def read_records(paths: PathLike | Iterable[PathLike]) -> list[SeqRecord]:
    """Every record of one or more GenBank or FASTA files (gzip-compressed
    or not), in file order, each checked to be nucleotide text.

    Raises AnnotateError, naming the file and the record, for a missing or
    unreadable file, a file with no records, an empty record or a letter
    that is not an IUPAC nucleotide code."""
    paths = _paths(paths)
    if not paths:
        raise AnnotateError("no sequence files given")
    records: list[SeqRecord] = []
    for path in paths:
        for number, record in enumerate(_sequence_file(path), 1):
            record_text(record, f"{path}: record {record_label(record, number - 1)!r} (number {number} in the file)")
            records.append(record)
    return records


# ---------------------------------------------------------------------------
# Feature databases


def read_features(paths: PathLike | Iterable[PathLike], *, all_types: bool = False) -> list[Feature]:
    """The entries of one or more feature databases, in file order.

    A CSV file needs a header row with a column named exactly `seq`; a
    column `name` (or `label`) names the entries, `type` gives their
    feature type, and every other column becomes a qualifier of the hits.
    In a GenBank file every annotated feature but `source` is an entry:
    its sequence is the feature's (in its own orientation; a `join` of
    several parts becomes a spliced entry), its name the first of /label,
    /gene, /product and /locus_tag, its type the feature key. Features of
    several types with the same letters (a gene and its CDS) are one entry,
    of the most specific type (CDS, an RNA, mRNA, then others, gene last),
    with the best name any of them has (/label, /gene, /product, /locus_tag
    in that order); `all_types` keeps them all.
    In a FASTA file every record is an entry named by its id.

    Raises AnnotateError for a missing or unreadable file, a CSV file with
    no `seq` column or a row of the wrong width, an entry with no letters or
    with a letter that is not an IUPAC nucleotide code, and a database with
    no entries."""
    paths = _paths(paths)
    if not paths:
        raise AnnotateError("no feature database given")
    features: list[Feature] = []
    for path in paths:
        text = _read_all(path)
        kind = _sniff(text)
        if kind == "genbank":
            found = _genbank_features(path, _parse(path, text, kind), all_types)
        elif kind == "fasta":
            found = _fasta_features(path, _parse(path, text, kind))
        else:
            found = _csv_features(path, text)
        if not found:
            raise AnnotateError(f"{path}: the feature database has no features with a sequence")
        features.extend(found)
    return features


def _entry(where: str, name: str, seq: str, kind: str, qualifiers: List[tuple[str, str]]) -> Feature:
    if not seq:
        raise AnnotateError(f"{where}: the feature {name!r} has an empty sequence")
    check_letters(seq, f"{where}: feature {name!r}")
    return Feature(name=name, seq=feature_letters(seq), type=kind, qualifiers=tuple(qualifiers), origin=where)


def _csv_features(path: Path, text: str) -> list[Feature]:
    rows = [(number, row) for number, row in enumerate(csv.reader(io.StringIO(text, newline="")), 1) if row]
    if not rows:
        raise AnnotateError(f"{path}: the feature database is empty")
    header_line, header = rows[0]
    if "seq" not in header:
        shown = ", ".join(repr(column) for column in header[:8])
        raise AnnotateError(f"{path}: no column named 'seq' in the header row (it has {shown})")
    seq_column = header.index("seq")
    lowered = [column.strip().lower() for column in header]
    name_column = next((lowered.index(c) for c in ("name", "label") if c in lowered), None)
    type_column = lowered.index("type") if "type" in lowered else None
    other = [i for i in range(len(header)) if i not in (seq_column, name_column, type_column)]
    features = []
    for index, (line, row) in enumerate(rows[1:]):
        where = f"{path}, line {line}"
        if len(row) != len(header):
            raise AnnotateError(f"{where}: {len(row)} fields where the header row has {len(header)}")
        name = row[name_column] if name_column is not None and row[name_column] else f"feature_{index}"
        kind = row[type_column] if type_column is not None and row[type_column] else "misc_feature"
        qualifiers = [(header[i], row[i]) for i in other if row[i]]
        features.append(_entry(where, name, row[seq_column], kind, qualifiers))
    return features


def _entry_parts(feature: SeqFeature, record_seq: str) -> tuple[list[str], list[int], list[int], bool]:
    """The letters of each part of a feature in its own order, each part's
    strand relative to the first's, the letters between each part and the
    next (-1 if trans-spliced), and whether it is trans-spliced. A simple
    feature, or one whose two parts only meet across the origin, has one
    part."""
    from Bio.Seq import Seq

    location = feature.location
    parts = list(location.parts) if location is not None else []
    whole = str(feature.extract(Seq(record_seq)))
    across_origin = (
        len(parts) == 2
        and parts[0].strand == parts[1].strand
        and (
            (parts[0].strand != -1 and int(parts[0].end) == len(record_seq) and int(parts[1].start) == 0)
            or (parts[0].strand == -1 and int(parts[1].end) == len(record_seq) and int(parts[0].start) == 0)
        )
    )
    if len(parts) < 2 or across_origin:
        return [whole], [1], [], False
    seqs = [str(part.extract(Seq(record_seq))) for part in parts]
    first = parts[0].strand or 1
    strands = [(part.strand or 1) * first for part in parts]
    forward = [int(p.start) for p in parts] if first == 1 else [-int(p.end) for p in parts]
    in_order = all(a < b for a, b in zip(forward, forward[1:]))
    trans = "trans_splicing" in feature.qualifiers or any(s != 1 for s in strands) or not in_order
    ends = [(int(p.start), int(p.end)) for p in parts]
    if first == 1:
        introns = [b[0] - a[1] for a, b in zip(ends, ends[1:])]
    else:
        introns = [a[0] - b[1] for a, b in zip(ends, ends[1:])]
    return seqs, strands, [-1] * len(introns) if trans else introns, trans


def _genbank_features(path: Path, records: list[SeqRecord], all_types: bool) -> list[Feature]:
    features: list[Feature] = []
    # Entries by their letters: one per place unless all_types.
    kept: dict[tuple[str, ...], int] = {}
    name_ranks: list[int] = []
    seen: set[tuple[str, str, tuple[str, ...]]] = set()
    for number, record in enumerate(records):
        label = record_label(record, number)
        record_seq = record_text(record, f"{path}: record {label!r}")
        for feature in record.features:
            if feature.type == "source" or feature.location is None:
                continue
            qualifiers = feature.qualifiers
            span = f"{int(feature.location.start) + 1}..{int(feature.location.end)}"
            # The name, and how good a name it is: /label is best.
            name_rank, name = next(
                ((rank, str(qualifiers[key][0])) for rank, key in enumerate(_NAME_QUALIFIERS) if qualifiers.get(key)),
                (len(_NAME_QUALIFIERS), f"{feature.type} {span}"),
            )
            seqs, strands, introns, trans = _entry_parts(feature, record_seq)
            letters = tuple(seqs)
            if not "".join(letters) or (name, feature.type, letters) in seen:
                continue
            seen.add((name, feature.type, letters))
            notes = [("note", str(note)) for note in qualifiers.get("note", [])]
            where = f"{path}: record {label!r}, {feature.type} {span}"
            entry = _entry(where, name, "".join(letters), feature.type, notes)
            if len(letters) > 1:
                for part in letters:
                    check_letters(part, f"{where}: feature {name!r}")
                entry = replace(
                    entry,
                    parts=tuple(feature_letters(part) for part in letters),
                    part_strands=tuple(strands),
                    introns=tuple(introns),
                    trans_spliced=trans,
                )
            if all_types:
                features.append(entry)
                continue
            key = tuple(feature_letters(part) for part in letters)
            if key not in kept:
                kept[key] = len(features)
                name_ranks.append(name_rank)
                features.append(entry)
                continue
            # The same letters as an entry already kept: one entry, of the
            # more specific type, with the better name of the two.
            index = kept[key]
            other = features[index]
            if _TYPE_RANK.get(entry.type, 2) < _TYPE_RANK.get(other.type, 2):
                features[index] = replace(entry, name=other.name)
            if name_rank < name_ranks[index]:
                features[index] = replace(features[index], name=name)
                name_ranks[index] = name_rank
    return features


def _fasta_features(path: Path, records: list[SeqRecord]) -> list[Feature]:
    features = []
    for number, record in enumerate(records):
        name = record_label(record, number)
        description = record.description or ""
        if record.id and description.startswith(record.id):
            description = description[len(record.id) :].strip()
        notes = [("note", description)] if description else []
        features.append(_entry(f"{path}: record {number + 1}", name, str(record.seq), "misc_feature", notes))
    return features
