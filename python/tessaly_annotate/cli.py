"""The tessaly-annotate command."""

from __future__ import annotations

import argparse
import importlib.util
import os
import signal
import sys
import threading
import warnings
from contextlib import contextmanager
from pathlib import Path
from typing import TYPE_CHECKING, Callable, Dict, Iterator, List, Optional, Sequence, TextIO, Tuple, TypeVar

from ._model import DEFAULT_MAX_INTRON, AnnotateError, Feature, Hit, Scores

if TYPE_CHECKING:
    from Bio.SeqRecord import SeqRecord

    from ._write import Outputs

PROG = "tessaly-annotate"
_T = TypeVar("_T")

DESCRIPTION = """\
Find known features (promoters, resistance genes, origins, tags, ...) in
GenBank or FASTA records, gzip-compressed or not, and write them down.

Each feature of the database is aligned, in both orientations, against every
record (a local alignment with affine gaps, IUPAC codes matching as the sets
of bases they stand for); it is reported on a record when its best alignment
matches more than --min-similarity of its letters; then again with those
letters masked, for further copies, up to --max-occurrences times per record.
Circular records (GenBank topology, or --circular) are searched across their
origin.
"""

EPILOG = """\
feature databases:
  CSV     a header row and a column named exactly 'seq'; the columns 'name'
          (or 'label') and 'type' name and type the features, every other
          column becomes a qualifier of their hits
  GenBank every annotated feature but 'source' (name from /label, /gene,
          /product or /locus_tag, type from the feature key); a join of
          several parts is searched part by part; features of several types
          with the same letters are one, of the most specific type
  FASTA   every record, named by its id

outputs (written once the run has succeeded, each complete or not at all):
  --genbank  the records with a feature added per hit
  --gff3     GFF3; a hit across the origin of a circular record is one line
             whose end exceeds the record's length (the GFF3 convention)
  --tsv      one row per hit; with no output option the table goes to
             standard output
  --map      a picture per record, circular or linear, in DIR, as large as
             its labels need

exit status: 0 on success (with or without hits), 2 for unusable input or
options (one line on standard error names the file and the record), 1 when
the memory does not suffice, 130 if interrupted, 143 on SIGTERM, 129 on
SIGHUP; a run that does not succeed leaves no output and no temporary file.
An output is never one of the inputs.

example:
  tessaly-annotate pFA6a.gbk -f pPRIME.gbk --tsv hits.tsv --map maps/
  tessaly-annotate plasmids.fa.gz -f features.csv --circular --workers 4 --gff3 hits.gff3
"""


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be at least 1, not {value}")
    return value


def build_parser() -> argparse.ArgumentParser:
    defaults = Scores()
    parser = argparse.ArgumentParser(
        prog=PROG, description=DESCRIPTION, epilog=EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("sequences", nargs="+", metavar="SEQUENCES", help="GenBank or FASTA files (.gz too)")
    parser.add_argument(
        "-f",
        "--features",
        action="append",
        required=True,
        metavar="DATABASE",
        help="feature database: CSV, GenBank or FASTA (repeat for several)",
    )

    out = parser.add_argument_group("outputs")
    out.add_argument("--genbank", metavar="PATH", help="write the annotated records as GenBank")
    out.add_argument("--gff3", metavar="PATH", help="write the hits as GFF3")
    out.add_argument("--tsv", metavar="PATH", help="write the hits as a tab-separated table")
    out.add_argument("--map", metavar="DIR", help="draw a map per record into DIR (made if missing)")
    out.add_argument("--map-format", choices=("png", "svg"), default="png", help="picture format (default: png)")

    search = parser.add_argument_group("search")
    search.add_argument(
        "--min-similarity",
        type=float,
        default=0.9,
        metavar="X",
        help="report a feature when more than this share of its letters match (default: 0.9)",
    )
    search.add_argument(
        "--min-length",
        type=int,
        default=12,
        metavar="N",
        help="leave out database features shorter than N letters, which match by chance (default: 12)",
    )
    search.add_argument(
        "--max-occurrences",
        type=_positive,
        default=10,
        metavar="N",
        help="report a feature up to N times per record; 1: only at its best alignment (default: 10)",
    )
    search.add_argument("--circular", action="store_true", help="treat every record as circular")
    search.add_argument(
        "--max-intron",
        type=int,
        default=DEFAULT_MAX_INTRON,
        metavar="N",
        help="the parts of a spliced database feature on one strand are found at most N letters apart "
        f"(default: {DEFAULT_MAX_INTRON})",
    )
    search.add_argument(
        "--all-types",
        action="store_true",
        help="keep every feature of a GenBank database; by default features of several types with the same "
        "sequence (a gene and its CDS) are one, of the most specific type",
    )
    search.add_argument(
        "--match", type=int, default=defaults.match, help=f"score of a match (default: {defaults.match})"
    )
    search.add_argument(
        "--mismatch", type=int, default=defaults.mismatch, help=f"score of a mismatch (default: {defaults.mismatch})"
    )
    search.add_argument(
        "--gap-open",
        type=int,
        default=defaults.gap_open,
        help=f"added once per gap (default: {defaults.gap_open}); a gap of k letters scores gap-open + k * gap-extend",
    )
    search.add_argument(
        "--gap-extend",
        type=int,
        default=defaults.gap_extend,
        help=f"added per gap letter (default: {defaults.gap_extend})",
    )
    search.add_argument(
        "--threads",
        type=_positive,
        metavar="N",
        help="detector threads per record (default: the usable processors, shared among --workers; 1 with --scheduler)",
    )

    spread = parser.add_argument_group("many records (Dask)").add_mutually_exclusive_group()
    spread.add_argument(
        "--workers", type=_positive, metavar="N", help="run the records on a local Dask cluster of N processes"
    )
    spread.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="run the records on an existing Dask cluster (e.g. tcp://10.0.0.5:8786), whose workers have "
        "tessaly[annotate] installed",
    )

    parser.add_argument("-q", "--quiet", action="store_true", help="no progress bar, notes or summary")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    return parser


def _version() -> str:
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("tessaly")
    except PackageNotFoundError:
        return "unknown"


class _Run:
    """One command-line run. Notes go to standard error unless quiet, once
    the inputs have all been read: a mistake in them is told in one line."""

    def __init__(self, args: argparse.Namespace) -> None:
        self.args = args
        self.notes: List[str] = []
        self.made: List[Path] = []

    def note(self, text: str) -> None:
        self.notes.append(f"{PROG}: {text}")

    def flush_notes(self) -> None:
        if not self.args.quiet:
            for line in self.notes:
                print(line, file=sys.stderr)
        self.notes.clear()

    def noting_warnings(self, where: str, action: Callable[[], _T]) -> _T:
        """`action()`, with its warnings (Biopython's about odd locations,
        say) as one-line notes naming `where`."""
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = action()
        for warning in caught:
            self.note(f"note: {where}: {' '.join(str(warning.message).split())}")
        return result

    def check_options(self) -> None:
        """Refuse values that would search for nothing, or for noise: a
        similarity given as a percentage, penalties written as positive
        numbers."""
        args = self.args
        share = args.min_similarity
        if not 0 <= share <= 1:
            hint = f"; for {share:g}% write --min-similarity {share / 100:g}" if 1 < share <= 100 else ", such as 0.9"
            raise AnnotateError(f"--min-similarity {share:g}: the share of matching letters is between 0 and 1{hint}")
        if args.match <= 0:
            raise AnnotateError(f"--match {args.match}: the score of a match is positive, such as 2")
        for option, value in (
            ("--mismatch", args.mismatch),
            ("--gap-open", args.gap_open),
            ("--gap-extend", args.gap_extend),
        ):
            if value > 0:
                raise AnnotateError(
                    f"{option} {value}: penalties are added to the score, so they are negative or 0: "
                    f"write {option} {-value}"
                )
        if args.min_length < 0:
            raise AnnotateError(f"--min-length {args.min_length}: a number of letters is 0 or more")
        if args.max_intron < 0:
            raise AnnotateError(f"--max-intron {args.max_intron}: a number of letters is 0 or more")

    def file_outputs(self) -> List[Tuple[str, str]]:
        args = self.args
        named = (("--tsv", args.tsv), ("--gff3", args.gff3), ("--genbank", args.genbank))
        return [(option, value) for option, value in named if value is not None]

    def check_outputs(self) -> None:
        """Refuse outputs that are inputs, or that name the same file twice,
        before any work is done; whether they can be written is found by
        creating them (`stage`)."""
        args = self.args
        inputs = [*args.sequences, *args.features]
        for option, value in self.file_outputs():
            path = Path(value)
            if path.is_dir():
                raise AnnotateError(f"{option} {value}: is a directory")
            if not path.parent.exists():
                raise AnnotateError(f"{option} {value}: the folder {str(path.parent)!r} does not exist")
            if not path.parent.is_dir():
                raise AnnotateError(f"{option} {value}: {str(path.parent)!r} is not a folder")
            _refuse_an_input(option, value, inputs)
        if args.map is not None:
            if Path(args.map).exists() and not Path(args.map).is_dir():
                raise AnnotateError(f"--map {args.map}: exists and is not a directory")
        seen: Dict[str, str] = {}
        for option, value in self.file_outputs():
            key = os.path.realpath(value)
            if key in seen:
                raise AnnotateError(f"{seen[key]} and {option} name the same file, {value}")
            seen[key] = option

    def stage(self, outputs: Outputs, records: Sequence[SeqRecord]) -> None:
        """Create every output now, under its temporary name, so that one
        that cannot be written ends the run before the search. The map
        folders made go to `made` (outermost first)."""
        args = self.args
        for option, value in self.file_outputs():
            try:
                outputs.reserve(value)
            except OSError as error:
                raise AnnotateError(f"{option} {value}: cannot write there: {error.strerror or error}") from None
        if args.map is None:
            return
        from ._maps import map_file_names

        folder = Path(args.map)
        inputs = [*args.sequences, *args.features]
        paths = [folder / name for name in map_file_names(records, args.map_format)]
        taken = {os.path.realpath(value): option for option, value in self.file_outputs()}
        for path in paths:
            _refuse_an_input("--map", str(path), inputs)
            if os.path.realpath(path) in taken:
                raise AnnotateError(f"--map {args.map}: the map {path} is also {taken[os.path.realpath(path)]}")
        try:
            _make_folder(folder, self.made)
        except OSError as error:
            raise AnnotateError(f"--map {args.map}: cannot make the folder: {error.strerror or error}") from None
        for path in paths:
            try:
                outputs.reserve(path)
            except OSError as error:
                raise AnnotateError(f"--map {args.map}: cannot write {path}: {error.strerror or error}") from None

    def missing_packages(self) -> List[str]:
        args = self.args
        wanted = ["Bio"]
        if not args.quiet and sys.stderr.isatty():
            wanted.append("tqdm")
        if args.map is not None:
            wanted.append("matplotlib")
        if args.workers is not None or args.scheduler is not None:
            wanted.append("distributed")
        return [name for name in wanted if importlib.util.find_spec(name) is None]

    def features(self) -> List[Feature]:
        from ._read import read_features

        features: List[Feature] = []
        for path in self.args.features:
            features += self.noting_warnings(path, lambda: read_features(path, all_types=self.args.all_types))
        shortest = self.args.min_length
        # A spliced feature is searched by its parts: one at least must be long enough.
        kept = [f for f in features if max(map(len, f.parts or (f.seq,))) >= shortest]
        if not kept:
            raise AnnotateError(
                f"{', '.join(self.args.features)}: no feature has {self.args.min_length} letters or more "
                "(see --min-length)"
            )
        if len(kept) < len(features):
            self.note(
                f"note: {len(features) - len(kept)} of {len(features)} features are shorter than "
                f"{shortest} letters (spliced ones: in every part) and are left out (see --min-length)"
            )
        return kept

    def run(self) -> int:
        from ._read import read_records
        from ._search import annotate
        from ._write import Outputs

        args = self.args
        missing = self.missing_packages()
        if missing:
            raise AnnotateError(
                f"the Python package {missing[0]!r} is missing: install the annotate extra from tessaly's "
                "source tree (python -m pip install '.[annotate]')"
            )
        self.check_options()
        self.check_outputs()
        records: List[SeqRecord] = []
        for path in args.sequences:
            records += self.noting_warnings(path, lambda: read_records(path))
        features = self.features()
        try:
            with Outputs() as outputs:
                self.stage(outputs, records)
                self.flush_notes()
                hits = self.noting_warnings(
                    "annotating",
                    lambda: annotate(
                        records,
                        features,
                        scores=Scores(args.match, args.mismatch, args.gap_open, args.gap_extend),
                        min_similarity=args.min_similarity,
                        max_occurrences=args.max_occurrences,
                        threads=args.threads,
                        circular=True if args.circular else None,
                        workers=args.workers,
                        scheduler=args.scheduler,
                        progress=not args.quiet and sys.stderr.isatty(),
                        max_intron=args.max_intron,
                        min_part_length=args.min_length,
                    ),
                )
                _stop_if_signalled()
                written = self.noting_warnings("writing", lambda: self.write(outputs, records, hits))
                _stop_if_signalled()
        except BaseException:
            for folder in reversed(self.made):
                try:
                    folder.rmdir()
                except OSError:
                    pass
            raise
        if not written:
            from ._write import write_tsv

            write_tsv(hits, sys.stdout)
        self.note(
            f"{len(hits)} feature{'s' * (len(hits) != 1)} found on {len(records)} record{'s' * (len(records) != 1)}"
            + (f"; wrote {', '.join(written)}" if written else "")
        )
        self.flush_notes()
        return 0

    def write(self, outputs: Outputs, records: Sequence[SeqRecord], hits: Sequence[Hit]) -> List[str]:
        """Write the outputs asked for into their staged files; the names
        written."""
        from ._maps import draw_maps
        from ._write import write_genbank, write_gff3, write_tsv

        args = self.args
        circular = True if args.circular else None
        written: List[str] = []
        writers: List[Tuple[Optional[str], Callable[[TextIO], None]]] = [
            (args.tsv, lambda handle: write_tsv(hits, handle)),
            (args.gff3, lambda handle: write_gff3(records, hits, handle, circular=circular)),
            (args.genbank, lambda handle: write_genbank(records, hits, handle, circular=circular)),
        ]
        where = ""
        try:
            for path, write in writers:
                if path is not None:
                    where = path
                    with outputs.text(path) as handle:
                        write(handle)
                    written.append(path)
            if args.map is not None:
                where = args.map
                drawn = draw_maps(records, hits, args.map, circular=circular, format=args.map_format, outputs=outputs)
                count = len(drawn)
                written.append(f"{count} map{'s' * (count != 1)} in {args.map}")
        except OSError as error:
            named = error.filename if error.filename and not str(error.filename).endswith(".part") else where
            raise AnnotateError(f"cannot write {named}: {error.strerror or error}") from None
        return written


def _refuse_an_input(option: str, value: str, inputs: Sequence[str]) -> None:
    """Refuse an output that is one of the inputs, by its path or, through
    links, by the file itself."""
    for given in inputs:
        same = os.path.realpath(value) == os.path.realpath(given)
        if not same:
            try:
                same = os.path.samefile(value, given)
            except OSError:  # one of them does not exist
                same = False
        if same:
            raise AnnotateError(f"{option} {value}: is the input {given}; an output never replaces an input")


def _make_folder(folder: Path, made: List[Path]) -> None:
    """Make `folder` and its missing parents, adding them to `made`
    (outermost first) before they are made, so that a stop that comes while
    they are made still finds them to remove."""
    made.extend([p for p in [folder, *folder.parents] if not p.exists()][::-1])
    folder.mkdir(parents=True, exist_ok=True)


class _Stopped(BaseException):
    """The run was stopped by a signal (SIGTERM, SIGHUP)."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


_STOPPING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

# The stopping signals received during the run. The handler raises at once,
# but Python drops an exception raised where it cannot propagate (a weak
# reference's callback during garbage collection, a destructor); the run
# then looks here before it keeps its outputs.
_received: List[int] = []


def _stop_if_signalled() -> None:
    """Raise again for a stopping signal whose exception was dropped."""
    if _received:
        if _received[0] == signal.SIGINT:
            raise KeyboardInterrupt
        raise _Stopped(_received[0])


@contextmanager
def _stopping_cleanly() -> Iterator[None]:
    """SIGINT, SIGTERM and SIGHUP end the run as an exception, so that its
    temporary files are removed and its worker processes stopped on the way
    out; any further signal is ignored while that happens. Signals that
    were ignored when the run started (a background job's SIGINT) stay
    ignored."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = {number: signal.getsignal(number) for number in _STOPPING_SIGNALS}
    previous_hook = sys.unraisablehook
    _received.clear()

    def stop(signum: int, frame: object) -> None:
        for number in _STOPPING_SIGNALS:
            signal.signal(number, signal.SIG_IGN)
        _received.append(signum)
        _stop_if_signalled()

    def unraisable(report: "sys.UnraisableHookArgs") -> None:
        # A stop dropped where it could not propagate is taken up again by
        # _stop_if_signalled; it is not a fault to report.
        if not (_received and isinstance(report.exc_value, (KeyboardInterrupt, _Stopped))):
            previous_hook(report)

    for number, handler in previous.items():
        if handler is not signal.SIG_IGN:
            signal.signal(number, stop)
    sys.unraisablehook = unraisable
    try:
        yield
    except (KeyboardInterrupt, _Stopped):
        raise
    except BaseException as error:
        # Code that turns any failure inside it into an error of its own (a
        # renderer drawing a map, say) puts that error in the place of the
        # stop's exception: the stop is still what ended the run.
        if not _received:
            raise
        if _received[0] == signal.SIGINT:
            raise KeyboardInterrupt from error
        raise _Stopped(_received[0]) from error
    finally:
        sys.unraisablehook = previous_hook
        for number, handler in previous.items():
            signal.signal(number, handler if handler is not None else signal.SIG_DFL)


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Run the command line; returns the exit status."""
    args = build_parser().parse_args(argv)
    try:
        with _stopping_cleanly():
            return _Run(args).run()
    except AnnotateError as error:
        print(f"{PROG}: error: {error}", file=sys.stderr)
        return 2
    except MemoryError as error:
        # The detector says so, with the bytes it needed, before it allocates.
        print(f"{PROG}: error: out of memory: {' '.join(str(error).split())}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except _Stopped as stopped:
        print(f"{PROG}: stopped by {signal.Signals(stopped.signum).name}", file=sys.stderr)
        return 128 + stopped.signum


def console_main() -> None:
    """The `tessaly-annotate` command: main(), then the exit.

    A run stopped by a signal leaves the process as soon as its files are
    removed, its workers stopped and the exit functions run, without the
    interpreter's teardown: after a stop, a thread or destructor of the
    libraries loaded (Dask's, the renderers') can call into the interpreter
    while it is torn down, which aborts it ("Fatal Python error: ...
    finalizing") in place of the stop's exit status."""
    status = main()
    if not _received:
        sys.exit(status)
    import atexit

    atexit._run_exitfuncs()
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(status)


if __name__ == "__main__":
    console_main()
