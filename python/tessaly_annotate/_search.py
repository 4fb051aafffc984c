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

A spliced feature is searched as its parts, each a row of the detector's
feature file; the parts found are then put together in their order, and
parts too short to be searched alone are aligned only between their
neighbours.

Records are independent, so they can be spread over the processes of a Dask
cluster: the module holds the interpreter lock for the whole of a call, so
threads of one process would run one record at a time. Every file a run
makes, a local cluster's scratch space included, lies in one temporary
folder removed when the run ends, however it ends.
"""

from __future__ import annotations

import csv
import errno
import gc
import os
import secrets
import shutil
import signal
import sys
import tempfile
import threading
import time
from contextlib import contextmanager
from dataclasses import dataclass
from typing import TYPE_CHECKING, Callable, Iterable, Iterator, List, NamedTuple, Optional, Sequence, Tuple, Union

import tessaly

from ._model import DEFAULT_MAX_INTRON, AnnotateError, Feature, Hit, Scores, check_letters, feature_letters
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
class _Spliced:
    """A database feature of several parts: the detector's row for each
    part (None for a part too short to be searched alone), and how the parts
    lie relative to each other."""

    feature: int
    parts: tuple[str, ...]
    rows: tuple[Optional[int], ...]
    strands: tuple[int, ...]
    introns: tuple[int, ...]
    trans: bool


@dataclass(frozen=True)
class _Search:
    """What every record's search needs; sent once to each Dask worker.

    `features` are the detector's rows: the letters of every simple feature
    and of every part of a spliced one long enough to be searched alone;
    `owners` the database feature of each row (-1 for a part)."""

    features: tuple[str, ...]
    owners: tuple[int, ...]
    spliced: tuple[_Spliced, ...]
    scores: Scores
    min_similarity: float
    threads: int
    occurrences: int
    max_intron: int


class _Placed(NamedTuple):
    """A hit placed on its record; sorts by position. `feature_index` is
    the detector's row until the hits are told apart by feature, then the
    database feature's index. `exons` are (start, end, strand) of each part
    of a spliced hit, in the feature's order."""

    start: int
    end: int
    strand: str
    feature_index: int
    score: int
    matches: int
    aligned_length: int
    cigar: str
    exons: Tuple[Tuple[int, int, str], ...] = ()


def usable_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not on Linux
        return os.cpu_count() or 1


@contextmanager
def _scratch_folder() -> Iterator[str]:
    """A folder of the run's own in the temporary directory, removed with
    all it holds afterwards. Its name is taken before it is made, so that a
    stop that comes just as it is made still removes it."""
    parent = tempfile.gettempdir()
    folder = ""
    try:
        while True:
            folder = os.path.join(parent, f"tessaly-annotate-{secrets.token_hex(6)}")
            try:
                os.mkdir(folder, 0o700)
                break
            except FileExistsError:
                folder = ""
        yield folder
    finally:
        if folder:
            _remove_folder(folder)


def _remove_folder(folder: str, patience: float = 10.0) -> None:
    """Remove a folder and all it holds, while a Dask worker on its way out
    may still be at work in it: a worker removes its own folder as it ends,
    and one that has not ended yet may still add a file. An entry already
    gone is not an error; a folder that gained one is emptied again, for up
    to `patience` seconds."""

    def unless_gone(function: Callable[..., object], path: str, error: BaseException) -> None:
        if not isinstance(error, FileNotFoundError):
            raise error

    deadline = time.monotonic() + patience
    while True:
        try:
            if sys.version_info >= (3, 12):
                shutil.rmtree(folder, onexc=unless_gone)
            else:
                shutil.rmtree(folder, onerror=lambda function, path, info: unless_gone(function, path, info[1]))
            return
        except OSError as error:
            if error.errno != errno.ENOTEMPTY or time.monotonic() > deadline:
                raise
        time.sleep(0.05)


@contextmanager
def _feature_file(features: Sequence[str], folder: Optional[str]) -> Iterator[str]:
    """The features as the detector reads them: a CSV file in `folder` with
    a `seq` column, its rows in the order given (the detector names a hit by
    its row), removed afterwards."""
    handle = tempfile.NamedTemporaryFile(
        "w", suffix=".csv", prefix="tessaly-annotate-", delete=False, newline="", dir=folder
    )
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
    """One detector call on a record: `feature_file` holds the rows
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


# A record at least this long is searched a few features at a time, so that
# progress shows inside it.
LARGE_RECORD = 200_000

Advance = Callable[[int], None]


def _search_record(job: _Job, search: _Search, folder: Optional[str], advance: Advance) -> list[_Placed]:
    """Every feature on the record, up to `search.occurrences` times each.

    The detector reports a row once, at its best alignment. A row found is
    looked for again on the record with its hits so far masked, alone,
    until it is not found any more or has been found `search.occurrences`
    times. The parts of spliced features are then put together.
    `advance(n)` is told of every n rows searched."""
    rows = len(search.features)
    batch = rows if len(job.seq) < LARGE_RECORD else max(1, search.threads)
    placed: list[_Placed] = []
    for first in range(0, rows, batch):
        indices = range(first, min(rows, first + batch))
        with _feature_file([search.features[i] for i in indices], folder) as feature_file:
            placed += _detect(job.seq, job.circular, search, feature_file, indices)
        advance(len(indices))
    latest = placed
    for _ in range(1, search.occurrences):
        again = []
        for hit in latest:
            index = hit.feature_index
            masked = _masked(job.seq, (p for p in placed if p.feature_index == index))
            with _feature_file([search.features[index]], folder) as single:
                again += _detect(masked, job.circular, search, single, [index])
        if not again:
            break
        placed += again
        latest = again
    found = [
        p._replace(feature_index=search.owners[p.feature_index]) for p in placed if search.owners[p.feature_index] >= 0
    ]
    by_row: dict[int, list[_Placed]] = {}
    for p in placed:
        by_row.setdefault(p.feature_index, []).append(p)
    for spliced in search.spliced:
        found += _assemble(job.seq, job.circular, spliced, by_row, search)
    return sorted(found)


def _search_task(job: _Job, search: _Search) -> list[_Placed]:
    """One record on a Dask worker, which writes its feature files into its
    own folder (the cluster removes it)."""
    from distributed import get_worker

    try:
        folder: Optional[str] = get_worker().local_directory
    except ValueError:  # not on a worker
        folder = None
    return _search_record(job, search, folder, lambda n: None)


# ---------------------------------------------------------------------------
# Spliced features


def _gap(before: _Placed, after: _Placed, circle: int) -> int:
    """Letters between two parts found on the same strand, `after` the
    later part in the feature's order; negative when it does not follow.
    On a circular record of `circle` letters (0: linear) it always
    follows, across the origin if need be."""
    gap = after.start - before.end - 1 if before.strand == "+" else before.start - after.end - 1
    return gap % circle if circle else gap


def _place_short(
    seq: str,
    part: str,
    strand: str,
    around: tuple[Optional[_Placed], Optional[_Placed]],
    introns: tuple[int, int],
    search: _Search,
) -> Optional[_Placed]:
    """A part too short to be searched alone, looked for only in the stretch
    between the parts found around it (or within max_intron letters of the
    one found next to it), on their strand; None unless more than
    min_similarity of its letters match. Of equally good places, the one
    whose distances to its neighbours are nearest `introns` (the letters
    between it and the part before, and the part after, in the database;
    -1 if not known), else the one nearest a neighbour."""
    before, after = around
    length = len(seq)
    reach = search.max_intron
    if strand == "+":
        low = before.end if before is not None else max(0, (after.start if after else 1) - 1 - reach)
        high = after.start - 1 if after is not None else min(length, before.end + reach if before else length)
    else:
        low = after.end if after is not None else max(0, (before.start if before else 1) - 1 - reach)
        high = before.start - 1 if before is not None else min(length, after.end + reach if after else length)
    if high - low < 1:
        return None
    stretch = seq[low:high]
    aligned = part if strand == "+" else reverse_complement(part)
    scores = search.scores
    score, alignments = tessaly.gotoh_local_global_align(
        stretch, aligned, scores.match, scores.mismatch, scores.gap_open, scores.gap_extend
    )
    # Of equally good places, the one nearest a neighbour.
    places = [
        _place(stretch, len(stretch), [part], ("0", len(aligned), strand == "+", score, align_map, cigar))
        for align_map, cigar in alignments[:64]
    ]
    if not places:
        return None

    def mismatch(p: _Placed) -> tuple[float, int]:
        start, end = p.start + low, p.end + low
        off = 0.0
        for neighbour, intron, follows in ((before, introns[0], True), (after, introns[1], False)):
            if neighbour is None:
                continue
            # Letters between the neighbour and this place, along the feature.
            gap = (
                (start - neighbour.end - 1 if follows else neighbour.start - end - 1)
                if strand == "+"
                else (neighbour.start - end - 1 if follows else start - neighbour.end - 1)
            )
            off += abs(gap - intron) if intron >= 0 else gap
        return off, p.start

    best = min(places, key=mismatch)
    if best.matches <= search.min_similarity * len(part):
        return None
    return best._replace(start=best.start + low, end=best.end + low)


def _assemble(
    seq: str, circular: bool, spliced: _Spliced, by_row: dict[int, list[_Placed]], search: _Search
) -> list[_Placed]:
    """The places of a spliced feature: its parts found in their order, on
    their strands, each part within max_intron letters of the one before
    (across the origin of a circular record too) unless the feature is
    trans-spliced; parts too short to be searched alone placed between their
    neighbours (not across the origin)."""
    circle = len(seq) if circular else 0
    searchable = [i for i, row in enumerate(spliced.rows) if row is not None]
    if not searchable:
        return []

    def hits_of(i: int) -> list[_Placed]:
        row = spliced.rows[i]
        return [h for h in by_row.get(row, []) if h.start <= h.end] if row is not None else []

    first = searchable[0]
    starts = hits_of(first)
    if spliced.trans:
        starts = sorted(starts, key=lambda h: (-h.score, h.start))[:1]
    chains: list[_Placed] = []
    for head in starts:
        chosen: dict[int, _Placed] = {first: head}
        flip = {"+": "-", "-": "+"}

        def strand_of(i: int) -> str:
            return head.strand if spliced.strands[i] == spliced.strands[first] else flip[head.strand]

        complete = True
        for i in searchable[1:]:
            candidates = [h for h in hits_of(i) if h.strand == strand_of(i)]
            previous = chosen[max(k for k in chosen if k < i)]
            if spliced.trans:
                candidates = sorted(candidates, key=lambda h: (-h.score, h.start))[:1]
            else:
                candidates = [h for h in candidates if 0 <= _gap(previous, h, circle) <= search.max_intron]
                candidates.sort(key=lambda h: _gap(previous, h, circle))
            if not candidates:
                complete = False
                break
            chosen[i] = candidates[0]
        if not complete:
            continue
        for i in range(len(spliced.parts)):
            if i in chosen:
                continue
            strand = strand_of(i)
            before = next((chosen[k] for k in range(i - 1, -1, -1) if k in chosen), None)
            after = next((chosen[k] for k in range(i + 1, len(spliced.parts)) if k in chosen), None)
            # A neighbour on the other strand (trans-splicing) says nothing of where the part lies.
            before = before if before is not None and before.strand == strand else None
            after = after if after is not None and after.strand == strand else None
            if before is None and after is None:
                complete = False
                break
            # The database's intron lengths say where it lies from the parts next to it.
            expected = (
                spliced.introns[i - 1] if i - 1 in chosen else -1,
                spliced.introns[i] if i + 1 in chosen else -1,
            )
            short = _place_short(seq, spliced.parts[i], strand, (before, after), expected, search)
            if short is None:
                complete = False
                break
            chosen[i] = short
        if not complete:
            continue
        parts = [chosen[i] for i in range(len(spliced.parts))]
        exons = tuple((p.start, p.end, p.strand) for p in parts)
        strands = {p.strand for p in parts}
        strand = strands.pop() if len(strands) == 1 else "."
        # From the first letter to the last along the + strand: across the
        # origin when the end comes before the start.
        if strand == "+":
            start, end = parts[0].start, parts[-1].end
        elif strand == "-":
            start, end = parts[-1].start, parts[0].end
        else:
            start, end = min(p.start for p in parts), max(p.end for p in parts)
        chains.append(
            _Placed(
                start=start,
                end=end,
                strand=strand,
                feature_index=spliced.feature,
                score=sum(p.score for p in parts),
                matches=sum(p.matches for p in parts),
                aligned_length=sum(p.aligned_length for p in parts),
                cigar=",".join(p.cigar for p in parts),
                exons=exons,
            )
        )
    unique = sorted(set(chains))
    return unique[: 1 if spliced.trans else search.occurrences]


# ---------------------------------------------------------------------------
# Progress


class _Progress:
    """A bar on standard error over the features searched on every record,
    with the count of features found; nothing when it is off."""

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
                total=total,
                unit="search",
                desc="annotating",
                ncols=width or 80,
                nrows=height or 24,
                file=sys.stderr,
            )

    def advance(self, searched: int) -> None:
        if self._bar is not None:
            self._bar.update(searched)

    def found(self, hits: int) -> None:
        if self._bar is not None:
            self._found += hits
            self._bar.set_postfix_str(f"features found: {self._found}")

    def close(self) -> None:
        if self._bar is not None:
            self._bar.close()


# ---------------------------------------------------------------------------
# Runners


def _run_serial(jobs: Sequence[_Job], search: _Search, folder: str, progress: _Progress) -> list[list[_Placed]]:
    results = []
    for job in jobs:
        results.append(_search_record(job, search, folder, progress.advance))
        progress.found(len(results[-1]))
    return results


# How long a run on an existing cluster waits for its first worker.
_WORKER_WAIT = 60.0


@contextmanager
def _workers_leave_signals_to_us() -> Iterator[None]:
    """Worker processes started inside ignore SIGINT and SIGHUP, which a
    terminal sends to the whole process group: this process stops them
    itself, removing their files, without a traceback from each. A SIGTERM
    meanwhile waits until the workers are up."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    held: list[int] = []
    previous = {number: signal.getsignal(number) for number in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM)}
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda number, frame: held.append(number))
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler if handler is not None else signal.SIG_DFL)
        if held:
            signal.raise_signal(held[0])


@contextmanager
def _children_use_folder(folder: str) -> Iterator[None]:
    """Processes started inside take `folder` as their temporary directory
    (TMPDIR), so that what they leave there, a worker stopped while it
    starts included, goes with the run's folder. A fresh interpreter writes
    and removes a probe file in its temporary directory the first time it
    looks for it; a worker killed in between leaves that file behind. This
    process keeps its own temporary directory, and its environment is as it
    was afterwards."""
    previous = os.environ.get("TMPDIR")
    os.environ["TMPDIR"] = folder
    try:
        yield
    finally:
        if previous is None:
            del os.environ["TMPDIR"]
        else:
            os.environ["TMPDIR"] = previous


@contextmanager
def _dask_quiet() -> Iterator[None]:
    """Dask's own loggers say nothing while a cluster is closed. A run
    stopped while the workers start or take their data leaves the scheduler
    (in this process) writing to a client that is gone, and tasks whose
    failures nobody collects; each would log a traceback after the run's
    one line, which says what happened."""
    import logging

    loggers = [
        logger
        for name, logger in list(logging.root.manager.loggerDict.items())
        if isinstance(logger, logging.Logger) and name.split(".")[0] in ("distributed", "asyncio", "tornado")
    ]
    before = [logger.disabled for logger in loggers]
    for logger in loggers:
        logger.disabled = True
    try:
        yield
    finally:
        for logger, disabled in zip(loggers, before):
            logger.disabled = disabled


def _run_dask(
    jobs: Sequence[_Job],
    search: _Search,
    workers: Optional[int],
    scheduler: Optional[str],
    folder: str,
    progress: _Progress,
) -> list[list[_Placed]]:
    import asyncio
    import logging

    import dask
    from distributed import Client, LocalCluster, as_completed

    cluster: Optional[LocalCluster] = None
    client: Optional[Client] = None
    try:
        if scheduler is not None:
            try:
                client = Client(scheduler, timeout="10s")
            except (OSError, TimeoutError, ValueError) as error:
                detail = " ".join(str(error).split()) or type(error).__name__
                raise AnnotateError(f"cannot reach the Dask scheduler at {scheduler}: {detail}") from None
            try:
                client.wait_for_workers(1, timeout=_WORKER_WAIT)
            except (TimeoutError, asyncio.TimeoutError):
                raise AnnotateError(
                    f"the Dask cluster at {scheduler} has had no worker for {_WORKER_WAIT:.0f} s; start some with "
                    f"'dask worker {scheduler}'"
                ) from None
        else:
            # The cluster's scratch space (its workers' folders and lock
            # files) and its processes' temporary files go into this run's
            # own folder, removed with it. A signal held while the workers
            # start is raised as this block ends, once the cluster is here
            # to be closed.
            with dask.config.set({"temporary-directory": folder}), _workers_leave_signals_to_us():
                with _children_use_folder(folder):
                    cluster = LocalCluster(
                        n_workers=workers,
                        threads_per_worker=1,
                        processes=True,
                        dashboard_address=None,
                        silence_logs=logging.CRITICAL,
                        local_directory=folder,
                    )
                client = Client(cluster)
        shared = client.scatter(search, broadcast=True)
        futures = [client.submit(_search_task, job, shared, pure=False) for job in jobs]
        for future in as_completed(futures):
            progress.advance(len(search.features))
            progress.found(len(future.result()))
        return [future.result() for future in futures]
    finally:
        with _dask_quiet():
            if client is not None:
                client.close()
            if cluster is not None:
                cluster.close()
            # Tasks that failed as the client went away say so when they
            # are collected: collect them here, while that stays unsaid.
            gc.collect()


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
    max_intron: int = DEFAULT_MAX_INTRON,
    min_part_length: int = 12,
) -> List[Hit]:
    """Find the features on the records.

    `records`: SeqRecords (as `read_records` returns them), Seq objects or
    strings. `features`: a feature database file (CSV, GenBank or FASTA;
    a str or a Path) or a list of `Feature` objects or sequences.

    A feature is reported on a record when its best local alignment, in
    either orientation, matches more than `min_similarity` (0 to 1) of its
    letters. It is then looked for again with the letters of its hits
    masked, up to `max_occurrences` hits per record (1: only the best
    alignment). A record is circular when `circular` is True, linear when
    it is False, and otherwise as its GenBank topology says. Penalties in
    `scores` are negative (or 0).

    A spliced feature (several `parts`) is searched part by part, each part
    with the same threshold, and reported once per place where all its
    parts lie in their order on their strands, each within `max_intron`
    letters of the one before (anywhere on the record, once, if it is
    trans-spliced), as a hit with `exons`. Parts shorter than
    `min_part_length` are not searched alone but in the stretch between the
    parts found around them.

    `threads` is the detector's worker threads per record (by default the
    usable processors, shared among the local workers). `workers` runs the
    records on a local Dask cluster of that many processes; `scheduler`
    (an address such as tcp://10.0.0.5:8786) on an existing Dask cluster,
    whose workers must have this package installed. Either way the hits are
    the same. `progress` shows a bar over the features searched on standard
    error, advancing inside a large record.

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
    if not 0 <= min_similarity <= 1:
        raise ValueError(f"min_similarity is a share between 0 and 1, not {min_similarity}")
    if scores.match <= 0 or max(scores.mismatch, scores.gap_open, scores.gap_extend) > 0:
        raise ValueError(f"a match scores above 0 and penalties are 0 or negative, not {scores}")
    if max_intron < 0:
        raise ValueError(f"max_intron must be 0 or more, not {max_intron}")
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
    rows: list[str] = []
    owners: list[int] = []
    spliced: list[_Spliced] = []
    for number, feature in enumerate(database):
        if not feature.spliced:
            rows.append(feature_letters(feature.seq))
            owners.append(number)
            continue
        part_rows: list[Optional[int]] = []
        for part in feature.parts:
            if len(part) >= min_part_length:
                part_rows.append(len(rows))
                rows.append(feature_letters(part))
                owners.append(-1)
            else:
                part_rows.append(None)
        strands = feature.part_strands or (1,) * len(feature.parts)
        letters = tuple(feature_letters(part) for part in feature.parts)
        introns = feature.introns or (-1,) * (len(feature.parts) - 1)
        spliced.append(
            _Spliced(number, letters, tuple(part_rows), tuple(strands), tuple(introns), feature.trans_spliced)
        )
    search = _Search(
        tuple(rows),
        tuple(owners),
        tuple(spliced),
        scores,
        float(min_similarity),
        threads,
        max_occurrences,
        max_intron,
    )

    bar = _Progress(len(jobs) * len(rows), progress)
    try:
        with _scratch_folder() as folder:
            if not rows:
                placed: list[list[_Placed]] = [[] for _ in jobs]
            elif workers is None and scheduler is None:
                placed = _run_serial(jobs, search, folder, bar)
            else:
                placed = _run_dask(jobs, search, workers, scheduler, folder, bar)
    finally:
        bar.close()

    hits = []
    for job, record, found in zip(jobs, record_list, placed):
        record_id = record_label(record, job.index)
        for p in found:
            feature = database[p.feature_index]
            hits.append(
                Hit(
                    record_id=record_id,
                    record_index=job.index,
                    record_length=len(job.seq),
                    feature=feature,
                    start=p.start,
                    end=p.end,
                    strand=p.strand,
                    score=p.score,
                    similarity=p.matches / len(feature.seq),
                    matches=p.matches,
                    aligned_length=p.aligned_length,
                    cigar=p.cigar,
                    feature_index=p.feature_index,
                    exons=p.exons,
                )
            )
    return hits
