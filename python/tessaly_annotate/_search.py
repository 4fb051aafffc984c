"""Finding the features of a database on records, with the module's detector.

A record is searched with one detector call for the whole database, then
with one call per feature found, alone, on the record with that feature's
hits masked, for its further copies. Hits come back as alignment maps; the
positions of a hit on the record are read off the map's columns, and every
column is checked against the record's and the feature's letters.

A circular record is searched as its sequence followed by a copy of its
first letters, enough of them that every alignment across the origin lies
whole in that text. The detector reports each feature once, at its first
best alignment, so a feature near the start is still reported there and not
again in the copy; one found across the join gets a location that wraps.

Records are independent, so they can be spread over the processes of a Dask
cluster: the module holds the interpreter lock for the whole of a call, so
threads of one process would run one record at a time.
"""

from __future__ import annotations

import csv
import os
import sys
import tempfile
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import tessaly

from ._model import AnnotateError, Feature, Hit, Scores, check_letters, feature_letters
from ._read import PathLike, read_features, record_label, record_text

if TYPE_CHECKING:
    from Bio.Seq import Seq
    from Bio.SeqRecord import SeqRecord

RecordLike = Union["SeqRecord", "Seq", str]
FeaturesLike = Union[PathLike, Sequence[Union[Feature, str]]]

_COMPLEMENT = str.maketrans("ACGTRYKMBVDHSWN", "TGCAYRMKVBHDSWN")


def reverse_complement(seq: str) -> str:
    """The reverse complement of upper-case IUPAC letters."""
    return seq.translate(_COMPLEMENT)[::-1]


@dataclass(frozen=True)
class _Job:
    """One record to search: its place in the input, its letters, its topology."""

    index: int
    seq: str
    circular: bool


@dataclass(frozen=True)
class _Search:
    """What every record's search needs; sent once to each Dask worker."""

    features: tuple[str, ...]
    scores: Scores
    min_similarity: float
    threads: int
    occurrences: int


class _Placed(NamedTuple):
    """A hit placed on its record; sorts by position."""

    start: int
    end: int
    strand: str
    feature_index: int
    score: int
    matches: int
    aligned_length: int
    cigar: str


def usable_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


@contextmanager
def _feature_file(features: Sequence[str]) -> Iterator[str]:
    """The features as the detector reads them: a CSV file with a `seq`
    column, its rows in database order (the detector names a hit by its
    row), removed afterwards."""
    handle = tempfile.NamedTemporaryFile("w", suffix=".csv", prefix="tessaly-annotate-", delete=False, newline="")
    try:
        with handle:
            writer = csv.writer(handle, lineterminator="\n")
            writer.writerow(["seq"])
            writer.writerows([seq] for seq in features)
        yield handle.name
    finally:
        os.unlink(handle.name)


def _wrap_margin(length: int, longest: int, scores: Scores) -> int:
    """How many letters of a circular record's start to append to its end so
    that every local alignment of a feature across the origin is whole in the
    text searched.

    A local alignment scores above zero. When mismatches and gaps cost,
    its record letters against gaps (D) therefore cost less than its matches
    earn: D * -gap_extend < matches * match <= longest * match. Its span on
    the record is at most its feature letters plus D."""
    reach = length
    if scores.gap_extend < 0 and scores.gap_open <= 0 and scores.mismatch <= 0:
        reach = longest + longest * max(scores.match, 0) // -scores.gap_extend
    return max(0, min(length - 1, reach))


_Column = Tuple[str, int, int, str, str, str]
_DetectorHit = Tuple[str, int, bool, int, List[_Column], str]


def _place(text: str, length: int, features: Sequence[str], hit: _DetectorHit) -> _Placed:
    """A detector hit on `text` (the record, or the record followed by a
    copy of its start) as a position on the record of `length` letters;
    `features` are the detector's rows."""
    name, feature_length, forward, score, align_map, cigar = hit
    index = int(name)
    aligned = features[index] if forward else reverse_complement(features[index])
    if feature_length != len(aligned):
        raise RuntimeError(f"the detector reported feature {index} with {feature_length} letters, not {len(aligned)}")
    rows: list[int] = []
    columns: list[int] = []
    matches = 0
    for direction, row, col, record_letter, feature_letter, relation in align_map:
        if direction != "left":  # the column uses a record letter
            if (rows and row != rows[-1] + 1) or text[row - 1] != record_letter:
                raise RuntimeError(f"alignment column {row},{col} of feature {index} does not follow the record")
            rows.append(row)
        if direction != "up":  # the column uses a feature letter
            if (columns and col != columns[-1] + 1) or aligned[col - 1] != feature_letter:
                raise RuntimeError(f"alignment column {row},{col} of feature {index} does not follow the feature")
            columns.append(col)
        matches += relation == "|"
    if not rows:
        raise RuntimeError(f"the alignment of feature {index} uses no letter of the record")
    start, last = rows[0], rows[-1]
    if start > length:  # wholly inside the copy of the start
        start, last = start - length, last - length
    span = min(last - start + 1, length)
    end = (start + span - 2) % length + 1
    return _Placed(start, end, "+" if forward else "-", index, score, matches, len(align_map), cigar)


def _detect(seq: str, circular: bool, search: _Search, feature_file: str, indices: Sequence[int]) -> list[_Placed]:
    """One detector call on a record: `feature_file` holds the features
    numbered `indices`, in that order."""
    length = len(seq)
    text = seq
    if circular and length > 1:
        longest = max(len(search.features[i]) for i in indices)
        text = seq + seq[: _wrap_margin(length, longest, search.scores)]
    scores = search.scores
    found = tessaly.gene_feature_detector(
        text,
        feature_file,
        max(1, min(search.threads, len(indices))),
        scores.match,
        scores.mismatch,
        scores.gap_open,
        scores.gap_extend,
        search.min_similarity,
    )
    features = [search.features[i] for i in indices]
    return [_place(text, length, features, hit)._replace(feature_index=indices[int(hit[0])]) for hit in found]


def _masked(seq: str, hits: Iterable[_Placed]) -> str:
    """`seq` with the letters under `hits` replaced by X, which matches no
    letter of a feature."""
    letters = list(seq)
    length = len(seq)
    for hit in hits:
        wraps = hit.end < hit.start
        for first, last in ((hit.start, length), (1, hit.end)) if wraps else ((hit.start, hit.end),):
            letters[first - 1 : last] = "X" * (last - first + 1)
    return "".join(letters)


def _search_record(job: _Job, search: _Search, feature_file: str) -> list[_Placed]:
    """Every feature on the record, up to `search.occurrences` times each.

    The detector reports a feature once, at its best alignment. A feature
    found is looked for again on the record with its hits so far masked,
    alone, until it is not found any more or has been found
    `search.occurrences` times."""
    everything = range(len(search.features))
    placed = _detect(job.seq, job.circular, search, feature_file, everything)
    latest = placed
    for _ in range(1, search.occurrences):
        again = []
        for hit in latest:
            index = hit.feature_index
            masked = _masked(job.seq, (p for p in placed if p.feature_index == index))
            with _feature_file([search.features[index]]) as single:
                again += _detect(masked, job.circular, search, single, [index])
        if not again:
            break
        placed += again
        latest = again
    return sorted(placed)


def _search_task(job: _Job, search: _Search) -> list[_Placed]:
    """One record on a Dask worker, which writes its own feature file."""
    with _feature_file(search.features) as feature_file:
        return _search_record(job, search, feature_file)


# ---------------------------------------------------------------------------
# Progress


class _Progress:
    """A bar over the records on standard error, with the count of features
    found; nothing when it is off."""

    def __init__(self, total: int, enabled: bool) -> None:
        self._bar = None
        self._found = 0
        if enabled:
            from tqdm import tqdm

            # A terminal that reports no size (a bare pseudo-terminal) would
            # get a bar of no width, hidden below its last line.
            try:
                width, height = os.get_terminal_size(sys.stderr.fileno())
            except (OSError, ValueError):
                width, height = 0, 0
            self._bar = tqdm(
                total=total, unit="record", desc="annotating", ncols=width or 80, nrows=height or 24, file=sys.stderr
            )

    def done(self, hits: int) -> None:
        if self._bar is not None:
            self._found += hits
            self._bar.set_postfix_str(f"features found: {self._found}", refresh=False)
            self._bar.update(1)

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


# ---------------------------------------------------------------------------
# Runners


def _run_serial(jobs: Sequence[_Job], search: _Search, progress: _Progress) -> list[list[_Placed]]:
    results = []
    with _feature_file(search.features) as feature_file:
        for job in jobs:
            results.append(_search_record(job, search, feature_file))
            progress.done(len(results[-1]))
    return results


# How long a run on an existing cluster waits for its first worker.
_WORKER_WAIT = 60.0


def _run_dask(
    jobs: Sequence[_Job], search: _Search, workers: Optional[int], scheduler: Optional[str], progress: _Progress
) -> list[list[_Placed]]:
    import asyncio
    import logging

    from distributed import Client, LocalCluster, as_completed

    cluster = None
    if scheduler is not None:
        try:
            client = Client(scheduler, timeout="10s")
        except (OSError, TimeoutError, ValueError) as error:
            detail = " ".join(str(error).split()) or type(error).__name__
            raise AnnotateError(f"cannot reach the Dask scheduler at {scheduler}: {detail}") from None
        try:
            client.wait_for_workers(1, timeout=_WORKER_WAIT)
        except (TimeoutError, asyncio.TimeoutError):
            client.close()
            raise AnnotateError(
                f"the Dask cluster at {scheduler} has had no worker for {_WORKER_WAIT:.0f} s; start some with "
                f"'dask worker {scheduler}'"
            ) from None
    else:
        cluster = LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            dashboard_address=None,
            silence_logs=logging.ERROR,
        )
        client = Client(cluster)
    try:
        shared = client.scatter(search, broadcast=True)
        futures = [client.submit(_search_task, job, shared, pure=False) for job in jobs]
        for future in as_completed(futures):
            progress.done(len(future.result()))
        return [future.result() for future in futures]
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


# ---------------------------------------------------------------------------
# The API


def as_records(records: Union[RecordLike, Iterable[RecordLike]]) -> list[SeqRecord]:
    """SeqRecords from records, Seq objects or strings; the latter two are
    named sequence_1, sequence_2, … by their place in the input."""
    from Bio.Seq import Seq
    from Bio.SeqRecord import SeqRecord

    if isinstance(records, (SeqRecord, Seq, str)):
        records = [records]
    result = []
    for number, record in enumerate(records, 1):
        if isinstance(record, SeqRecord):
            result.append(record)
        elif isinstance(record, (Seq, str)):
            name = f"sequence_{number}"
            result.append(SeqRecord(Seq(str(record)), id=name, name=name, description=""))
        else:
            raise TypeError(f"record {number}: expected a SeqRecord, a Seq or a str, not {type(record).__name__}")
    return result


def _as_features(features: FeaturesLike) -> list[Feature]:
    if isinstance(features, (str, os.PathLike)):
        return read_features(features)
    result = []
    for index, feature in enumerate(features):
        if isinstance(feature, str):
            feature = Feature(name=f"feature_{index}", seq=feature)
        if not feature.seq:
            raise AnnotateError(f"feature {index} ({feature.name!r}) has an empty sequence")
        check_letters(feature.seq, f"feature {index} ({feature.name!r})")
        result.append(feature)
    if not result:
        raise AnnotateError("no features to look for")
    return result


def annotate(
    records: Union[RecordLike, Iterable[RecordLike]],
    features: FeaturesLike,
    *,
    scores: Scores = Scores(),
    min_similarity: float = 0.9,
    max_occurrences: int = 10,
    threads: Optional[int] = None,
    circular: Optional[bool] = None,
    workers: Optional[int] = None,
    scheduler: Optional[str] = None,
    progress: bool = False,
) -> List[Hit]:
    """Find the features on the records.

    `records`: SeqRecords (as `read_records` returns them), Seq objects or
    strings. `features`: a feature database file (CSV, GenBank or FASTA;
    a str or a Path) or a list of `Feature` objects or sequences.

    A feature is reported on a record when its best local alignment, in
    either orientation, matches more than `min_similarity` of its letters.
    It is then looked for again with the letters of its hits masked, up to
    `max_occurrences` hits per record (1: only the best alignment). A record
    is circular when `circular` is True, linear when it is False, and
    otherwise as its GenBank topology says.

    `threads` is the detector's worker threads per record (by default the
    usable processors, shared among the local workers). `workers` runs the
    records on a local Dask cluster of that many processes; `scheduler`
    (an address such as tcp://10.0.0.5:8786) on an existing Dask cluster,
    whose workers must have this package installed. Either way the hits are
    the same. `progress` shows a bar over the records on standard error.

    Returns the hits, record by record in input order and by position on
    each record. Raises AnnotateError for input that cannot be searched.
    """
    if workers is not None and scheduler is not None:
        raise ValueError("give workers or scheduler, not both")
    if workers is not None and workers < 1:
        raise ValueError(f"workers must be at least 1, not {workers}")
    if max_occurrences < 1:
        raise ValueError(f"max_occurrences must be at least 1, not {max_occurrences}")
    if threads is not None and threads < 1:
        raise ValueError(f"threads must be at least 1, not {threads}")
    record_list = as_records(records)
    if not record_list:
        raise AnnotateError("no records to annotate")
    database = _as_features(features)
    jobs = []
    for index, record in enumerate(record_list):
        text = record_text(record, f"record {record_label(record, index)!r} (number {index + 1})")
        is_circular = circular if circular is not None else record.annotations.get("topology") == "circular"
        jobs.append(_Job(index, text, bool(is_circular)))
    if threads is None:
        threads = 1 if scheduler is not None else max(1, usable_cpus() // (workers or 1))
    letters = tuple(feature_letters(f.seq) for f in database)
    search = _Search(letters, scores, float(min_similarity), threads, max_occurrences)

    bar = _Progress(len(jobs), progress)
    try:
        if workers is None and scheduler is None:
            placed = _run_serial(jobs, search, bar)
        else:
            placed = _run_dask(jobs, search, workers, scheduler, bar)
    finally:
        bar.close()

    hits = []
    for job, record, found in zip(jobs, record_list, placed):
        record_id = record_label(record, job.index)
        for p in found:
            hits.append(
                Hit(
                    record_id=record_id,
                    record_index=job.index,
                    record_length=len(job.seq),
                    feature=database[p.feature_index],
                    start=p.start,
                    end=p.end,
                    strand=p.strand,
                    score=p.score,
                    similarity=p.matches / len(search.features[p.feature_index]),
                    matches=p.matches,
                    aligned_length=p.aligned_length,
                    cigar=p.cigar,
                    feature_index=p.feature_index,
                )
            )
    return hits
