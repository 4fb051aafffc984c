"""The tessaly-annotate command, used as a user would: real plasmid records,
the user's mistakes, a failure while writing, the progress bar, and records
spread over Dask clusters."""

from __future__ import annotations

import csv
import gzip
import io
import os
import re
import signal
import subprocess
import sys
import time
import weakref
import warnings
from pathlib import Path

import pytest

pytest.importorskip("Bio", reason="the annotate extra is not installed")

from Bio import BiopythonParserWarning, SeqIO  # noqa: E402
from Bio.SeqRecord import SeqRecord  # noqa: E402

from tessaly_annotate import cli  # noqa: E402

PLASMIDS = Path(__file__).resolve().parent / "data" / "plasmids"
PFA6A = PLASMIDS / "addgene-plasmid-39296-sequence-49545.gbk"  # pFA6a-kanMX6, circular
PPRIME = PLASMIDS / "addgene-plasmid-11664-sequence-180430.gbk"  # pPRIME-CMV-dsRed-FF3, linear
PBAD30 = PLASMIDS / "pBAD30.gb"


def command() -> list[str]:
    """The installed console script (the module's runner if there is none)."""
    script = Path(sys.executable).with_name("tessaly-annotate")
    return [str(script)] if script.exists() else [sys.executable, "-m", "tessaly_annotate"]


def run(
    *args: object, cwd: Path, timeout: float = 300, env: dict[str, str] | None = None
) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        command() + [str(a) for a in args],
        cwd=cwd,
        env=env,
        capture_output=True,
        text=True,
        timeout=timeout,
        stdin=subprocess.DEVNULL,
    )


def read_genbank(path: Path) -> SeqRecord:
    """A record of the data folder; Biopython's notes on their locations
    across the origin are known and not the point here."""
    with path.open() as handle, warnings.catch_warnings():
        warnings.simplefilter("ignore", BiopythonParserWarning)
        return SeqIO.read(handle, "genbank")


def annotations(path: Path) -> set[tuple[str, int, int, str]]:
    """(label, start, end, strand) of a GenBank file's simple features, 1-based."""
    return {
        (
            f.qualifiers["label"][0],
            int(f.location.start) + 1,
            int(f.location.end),
            "+" if f.location.strand == 1 else "-",
        )
        for f in read_genbank(path).features
        if "label" in f.qualifiers and f.location is not None and len(f.location.parts) == 1
    }


# ---------------------------------------------------------------------------
# Real records


@pytest.mark.parametrize(
    "database, target", [(PPRIME, PFA6A), (PFA6A, PPRIME)], ids=["pPRIME-on-pFA6a", "pFA6a-on-pPRIME"]
)
def test_features_of_one_plasmid_land_on_the_others_annotations(tmp_path, database, target):
    """Both plasmids carry a pBR322-type origin and an ampicillin resistance
    cassette with its primer sites: the features of one, found on the other,
    sit exactly where the other's own annotation has them."""
    result = run(target, "-f", database, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    rows = list(csv.DictReader(io.StringIO(result.stdout), delimiter="\t"))
    found = {(r["feature"], int(r["start"]), int(r["end"]), r["strand"]) for r in rows}
    annotated = annotations(target)
    shared = {a[0] for a in annotated} & {a[0] for a in annotations(database)}
    assert shared >= {"ori", "AmpR", "AmpR promoter", "Amp-R", "pBR322ori-F", "pRS-marker"}
    assert found == {a for a in annotated if a[0] in shared}
    for row in rows:
        assert float(row["similarity"]) > 0.9 and int(row["matches"]) <= int(row["feature_length"])
    # Not a terminal: no progress bar, but the summary line.
    assert "annotating" not in result.stderr
    assert f"{len(rows)} features found on 1 record" in result.stderr
    assert list(tmp_path.iterdir()) == []


# ---------------------------------------------------------------------------
# Mistakes

PROTEIN = ">P1 a protein\nMKWVTFISLLFLFSSAYS\n"
SHORT_FEATURES = "name,seq\nEcoRI,GAATTC\n"


def gz(text: str) -> bytes:
    return gzip.compress(text.encode())


@pytest.mark.parametrize(
    "files, argv, expected",
    [
        pytest.param({}, ["missing.gb", "-f", PBAD30], ["missing.gb: no such file"], id="missing-sequences"),
        pytest.param({}, [PBAD30, "-f", "missing.csv"], ["missing.csv: no such file"], id="missing-database"),
        pytest.param(
            {}, [PFA6A, "missing.gb", "-f", PBAD30], ["missing.gb: no such file"], id="missing-after-a-file-with-notes"
        ),
        pytest.param(
            {"in": "x"}, ["in", "-f", PBAD30], ["in: neither GenBank", "starts with 'x'"], id="not-a-sequence-file"
        ),
        pytest.param(
            {"in.gz": b"\x1f\x8b\x08\x00junk"}, ["in.gz", "-f", PBAD30], ["in.gz: damaged gzip file"], id="bad-gzip"
        ),
        pytest.param(
            {"protein.fa": PROTEIN},
            ["protein.fa", "-f", PBAD30],
            ["protein.fa: record 'P1' (number 1 in the file): letter 'F' at position 6", "protein"],
            id="protein-fasta",
        ),
        pytest.param(
            {"two.fa.gz": gz(">ok\nACGTACGT\n>bad\nACGTACGTZACG\n")},
            ["two.fa.gz", "-f", PBAD30],
            ["two.fa.gz: record 'bad' (number 2 in the file): letter 'Z' at position 9"],
            id="letter-in-second-record",
        ),
        pytest.param({"empty.fa": ""}, ["empty.fa", "-f", PBAD30], ["empty.fa: the file is empty"], id="empty-input"),
        pytest.param(
            {"blank.fa": ">blank\n>b\nACGT\n"},
            ["blank.fa", "-f", PBAD30],
            ["blank.fa: record 'blank' (number 1 in the file): the sequence is empty"],
            id="empty-record",
        ),
        pytest.param(
            {"db.csv": "name,sequence\nlac,TTGTGAGCGGATAACAA\n"},
            [PBAD30, "-f", "db.csv"],
            ["db.csv: no column named 'seq'", "'name', 'sequence'"],
            id="database-without-seq-column",
        ),
        pytest.param(
            {"db.csv": "name,seq\n"},
            [PBAD30, "-f", "db.csv"],
            ["db.csv: the feature database has no features"],
            id="database-header-only",
        ),
        pytest.param(
            {"db.csv": "name,seq\nlac,TTGTGAGCGG\u00c5TAACAA\n"},
            [PBAD30, "-f", "db.csv"],
            ["db.csv, line 2: feature 'lac': letter '\u00c5' at position 11"],
            id="database-letter",
        ),
        pytest.param(
            {"db.csv": SHORT_FEATURES},
            [PBAD30, "-f", "db.csv"],
            ["db.csv: no feature has 12 letters or more"],
            id="database-too-short",
        ),
        pytest.param(
            {"db.fa": PROTEIN},
            [PBAD30, "-f", "db.fa"],
            ["db.fa: record 1: feature 'P1': letter 'F'"],
            id="database-protein",
        ),
        pytest.param(
            {},
            [PBAD30, "-f", PBAD30, "--tsv", "nowhere/out.tsv"],
            ["the folder 'nowhere' does not exist"],
            id="no-output-folder",
        ),
        pytest.param(
            {"file": "x"},
            [PBAD30, "-f", PBAD30, "--tsv", "file/out.tsv"],
            ["--tsv file/out.tsv: 'file' is not a folder"],
            id="output-folder-is-a-file",
        ),
        pytest.param(
            {},
            [PBAD30, "-f", PBAD30, "--tsv", "/sys/out.tsv"],
            ["--tsv /sys/out.tsv: cannot write there: Permission denied"],
            id="output-folder-refuses-even-root",
        ),
        # Outputs that are inputs, by path or by the file itself.
        pytest.param(
            {"db.csv": "name,seq\nlac,TTGTGAGCGGATAACAA\n"},
            [PBAD30, "-f", "db.csv", "--tsv", "db.csv"],
            ["--tsv db.csv: is the input db.csv; an output never replaces an input"],
            id="output-is-the-database",
        ),
        pytest.param(
            {"in.fa": ">r\nACGTACGTACGTACGTACGT\n"},
            ["in.fa", "-f", PBAD30, "--genbank", "./sub/../in.fa"],
            ["--genbank ./sub/../in.fa: is the input in.fa"],
            id="output-is-the-records-by-another-path",
        ),
        pytest.param(
            {"in.fa": ">r\nACGTACGTACGTACGTACGT\n", "link.fa": ("link", "in.fa")},
            ["in.fa", "-f", PBAD30, "--tsv", "link.fa"],
            ["--tsv link.fa: is the input in.fa"],
            id="output-is-a-hard-link-of-an-input",
        ),
        pytest.param(
            {"r.svg": ">r\nACGTACGTACGTACGTACGT\n"},
            ["r.svg", "-f", PBAD30, "--map", ".", "--map-format", "svg"],
            ["--map r.svg: is the input r.svg"],
            id="a-map-is-an-input",
        ),
        # Options that would find nothing, or noise.
        pytest.param(
            {}, [PBAD30, "-f", PBAD30, "--min-similarity", "90"], ["write --min-similarity 0.9"], id="percentage"
        ),
        pytest.param(
            {},
            [PBAD30, "-f", PBAD30, "--min-similarity", "-0.5"],
            ["between 0 and 1, such as 0.9"],
            id="negative-share",
        ),
        pytest.param({}, [PBAD30, "-f", PBAD30, "--mismatch", "3"], ["write --mismatch -3"], id="positive-mismatch"),
        pytest.param({}, [PBAD30, "-f", PBAD30, "--gap-open", "5"], ["write --gap-open -5"], id="positive-gap-open"),
        pytest.param({}, [PBAD30, "-f", PBAD30, "--match", "-2"], ["such as 2"], id="negative-match"),
    ],
)
def test_mistakes_give_one_line_exit_status_2_and_no_output(tmp_path, monkeypatch, capsys, files, argv, expected):
    for name, content in files.items():
        path = tmp_path / name
        if isinstance(content, tuple):
            os.link(tmp_path / content[1], path)
        else:
            path.write_bytes(content) if isinstance(content, bytes) else path.write_text(content, encoding="utf-8")
    (tmp_path / "sub").mkdir()
    before = {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()}
    monkeypatch.chdir(tmp_path)
    status = cli.main([str(a) for a in argv] + ["--tsv", "out.tsv"] * ("--tsv" not in argv) + ["--gff3", "out.gff3"])
    captured = capsys.readouterr()
    assert status == 2
    assert captured.out == ""
    assert captured.err.startswith("tessaly-annotate: error: ") and captured.err.count("\n") == 1
    for text in expected:
        assert text in captured.err
    assert {p: p.read_bytes() for p in tmp_path.rglob("*") if p.is_file()} == before
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([*files, "sub"])


def test_a_missing_package_names_the_extra_to_install_from_the_source_tree(tmp_path, monkeypatch, capsys):
    import importlib.util

    find_spec = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec", lambda name: None if name == "distributed" else find_spec(name))
    monkeypatch.chdir(tmp_path)
    assert cli.main([str(PBAD30), "-f", str(PBAD30), "--workers", "2"]) == 2
    assert capsys.readouterr().err == (
        "tessaly-annotate: error: the Python package 'distributed' is missing: install the annotate extra from "
        "tessaly's source tree (python -m pip install '.[annotate]')\n"
    )


def test_a_failure_while_writing_leaves_no_output(tmp_path, monkeypatch, capsys):
    """The table and GFF3 are complete when drawing the first map fails: none
    of them appears, nor the map folder."""
    import tessaly_annotate._maps as maps

    def full_disk(*args: object, **kwargs: object) -> None:
        raise OSError(28, "No space left on device", "maps/pBAD30.png")

    monkeypatch.setattr(maps, "draw_map", full_disk)
    monkeypatch.chdir(tmp_path)
    status = cli.main(
        [str(PBAD30), "-f", str(PFA6A), "-q", "--tsv", "out.tsv", "--gff3", "out.gff3", "--map", "maps/new"]
    )
    assert status == 2
    assert capsys.readouterr().err == "tessaly-annotate: error: cannot write maps/pBAD30.png: No space left on device\n"
    assert list(tmp_path.iterdir()) == []


def test_memory_that_does_not_suffice_is_one_line(tmp_path, monkeypatch, capsys):
    import types

    from tessaly_annotate import _search

    def detector(*args: object) -> None:
        raise MemoryError("the traceback table needs 15,000,000,000 bytes, 2,000,000,000 are available")

    monkeypatch.setattr(_search, "tessaly", types.SimpleNamespace(gene_feature_detector=detector))
    monkeypatch.chdir(tmp_path)
    assert cli.main([str(PBAD30), "-f", str(PBAD30), "-q", "--tsv", "out.tsv"]) == 1
    assert capsys.readouterr().err == (
        "tessaly-annotate: error: out of memory: the traceback table needs 15,000,000,000 bytes, "
        "2,000,000,000 are available\n"
    )
    assert list(tmp_path.iterdir()) == []


def test_progress_bar_on_a_terminal_only(tmp_path):
    pty = pytest.importorskip("pty")
    for quiet in (False, True):
        leader, follower = pty.openpty()
        process = subprocess.Popen(
            command() + [str(PPRIME), str(PFA6A), "-f", str(PBAD30), "--tsv", "out.tsv"] + ["-q"] * quiet,
            cwd=tmp_path,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=follower,
        )
        os.close(follower)
        shown = b""
        while True:
            try:
                chunk = os.read(leader, 4096)
            except OSError:  # the terminal closed with the process
                break
            if not chunk:
                break
            shown += chunk
        os.close(leader)
        assert process.wait(timeout=120) == 0
        text = shown.decode(errors="replace")
        if quiet:
            assert text == ""
        else:
            # The bar counts the features searched on each record, to the end.
            done = re.findall(r"(\d+)/(\d+) \[", text)
            assert done and done[-1][0] == done[-1][1] and int(done[-1][0]) > 2, text
            assert "annotating" in text and "features found" in text


# ---------------------------------------------------------------------------
# Dask


@pytest.fixture(scope="module")
def many_records(tmp_path_factory):
    """Input for the cluster runs: the three plasmids, and a gzipped FASTA of
    records cut from them, some in reverse complement."""
    folder = tmp_path_factory.mktemp("many")
    pieces = []
    source = read_genbank(PPRIME)
    for number, start in enumerate(range(0, 8000, 1100)):
        piece = source.seq[start : start + 2600]
        if number % 2:
            piece = piece.reverse_complement()
        pieces.append(f">piece{number} from pPRIME at {start + 1}\n{piece}\n")
    (folder / "pieces.fa.gz").write_bytes(gz("".join(pieces)))
    (folder / "tags.csv").write_text(
        "name,type,seq,description\nT7 (lab list),promoter,TAATACGACTCACTATAGGG,T7 RNA polymerase\n"
    )
    return folder


def outputs(folder: Path) -> dict[str, bytes]:
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def annotate_into(folder: Path, inputs: Path, *options: object, scratch: Path | None = None) -> dict[str, bytes]:
    folder.mkdir()
    result = run(
        PFA6A,
        PPRIME,
        PBAD30,
        inputs / "pieces.fa.gz",
        "-f",
        PPRIME,
        "-f",
        PFA6A,
        "-f",
        inputs / "tags.csv",
        "--tsv",
        "hits.tsv",
        "--gff3",
        "hits.gff3",
        "--genbank",
        "hits.gb",
        "--map",
        "maps",
        "-q",
        *options,
        cwd=folder,
        env=None if scratch is None else dict(os.environ, TMPDIR=str(scratch)),
    )
    assert result.returncode == 0, result.stderr
    return outputs(folder)


@pytest.fixture(scope="module")
def serial(tmp_path_factory, many_records):
    """What one process writes."""
    written = annotate_into(tmp_path_factory.mktemp("serial") / "out", many_records, "--threads", "1")
    assert len([name for name in written if name.startswith("maps/")]) == 3 + 8
    table = written["hits.tsv"].decode()
    assert "\npiece7\t" in table and "\tT7 (lab list)\t" in table
    return written


def test_a_local_dask_cluster_writes_what_one_process_writes(tmp_path, many_records, serial):
    """And leaves nothing in the temporary folder: no copy of the database,
    no scratch space of the cluster."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    assert annotate_into(tmp_path / "local", many_records, "--workers", "2", scratch=scratch) == serial
    assert list(scratch.iterdir()) == []


def test_an_existing_dask_cluster_writes_what_one_process_writes(tmp_path, many_records, serial):
    scheduler_file = tmp_path / "scheduler.json"
    daemons = [
        subprocess.Popen(
            [
                sys.executable,
                "-m",
                "distributed.cli.dask_scheduler",
                "--host",
                "127.0.0.1",
                "--port",
                "0",
                "--no-dashboard",
                "--scheduler-file",
                str(scheduler_file),
            ],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
    ]
    try:
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.2)
        import json

        address = json.loads(scheduler_file.read_text())["address"]
        daemons.append(
            subprocess.Popen(
                [
                    sys.executable,
                    "-m",
                    "distributed.cli.dask_worker",
                    address,
                    "--nworkers",
                    "2",
                    "--nthreads",
                    "1",
                    "--no-dashboard",
                ],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
        )
        remote = annotate_into(tmp_path / "remote", many_records, "--scheduler", address)
    finally:
        for daemon in reversed(daemons):
            daemon.terminate()
            daemon.wait(timeout=60)
    assert remote == serial


# ---------------------------------------------------------------------------
# Signals


@pytest.fixture(scope="module")
def long_run_input(tmp_path_factory):
    """Records that keep the command busy for well over ten seconds."""
    import random

    rng = random.Random(515)
    folder = tmp_path_factory.mktemp("long")
    path = folder / "records.fa"
    path.write_text("".join(f">r{n}\n{''.join(rng.choice('ACGT') for _ in range(12000))}\n" for n in range(80)))
    return path


def test_a_stop_dropped_where_it_cannot_propagate_still_ends_the_run():
    # A signal whose handler runs inside a weak reference's callback raises
    # there, and Python drops that exception (as the garbage collector's
    # callbacks do during a real run): the run must still stop before it
    # keeps its outputs, and say nothing of the dropped exception.
    from tessaly_annotate import cli

    class Held:
        pass

    def callback(reference: object) -> None:
        os.kill(os.getpid(), signal.SIGINT)
        time.sleep(0.01)  # the handler runs here; its exception goes nowhere

    # SIGINT as an interactive shell leaves it, even where the tests run with
    # it ignored (a background job): an ignored signal stays ignored.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            with cli._stopping_cleanly():
                held = Held()
                reference = weakref.ref(held, callback)
                del held
                assert reference() is None
                cli._stop_if_signalled()
    finally:
        signal.signal(signal.SIGINT, previous)


def test_a_stop_replaced_by_another_error_still_ends_the_run():
    # A signal that comes while a map is drawn raises inside the renderer,
    # which puts an error of its own in the stop's place: the run must still
    # end as stopped, not with that error's traceback.
    from tessaly_annotate import cli

    def render() -> None:
        try:
            os.kill(os.getpid(), signal.SIGTERM)
            time.sleep(0.01)  # the handler raises here
        except BaseException:
            raise ValueError("Invalid bounding box")

    previous = signal.signal(signal.SIGTERM, signal.SIG_DFL)
    try:
        with pytest.raises(cli._Stopped) as stopped:
            with cli._stopping_cleanly():
                render()
        assert stopped.value.signum == signal.SIGTERM
        # Without a signal, the same error is the run's own.
        with pytest.raises(ValueError):
            with cli._stopping_cleanly():
                raise ValueError("Invalid bounding box")
    finally:
        signal.signal(signal.SIGTERM, previous)


def test_a_stop_while_the_map_folder_is_made_leaves_it_to_be_removed(tmp_path, monkeypatch):
    # The folders are on the run's list before they exist: a stop that comes
    # just as mkdir returns must not leave them behind.
    from tessaly_annotate import cli

    real_mkdir = Path.mkdir

    def mkdir_then_stop(self: Path, *args: object, **kwargs: object) -> None:
        real_mkdir(self, *args, **kwargs)
        raise cli._Stopped(signal.SIGTERM)

    monkeypatch.setattr(Path, "mkdir", mkdir_then_stop)
    made: list[Path] = []
    with pytest.raises(cli._Stopped):
        cli._make_folder(tmp_path / "out" / "maps", made)
    assert made == [tmp_path / "out", tmp_path / "out" / "maps"]


def test_a_stop_just_as_a_temporary_file_or_folder_is_made_leaves_it_to_be_removed(tmp_path, monkeypatch):
    # A staged output and the run's scratch folder are on their lists before
    # they exist: a stop that comes just as they are made must not leave them.
    from tessaly_annotate import _search, _write

    real_open, real_mkdir = os.open, os.mkdir

    def open_then_stop(*args: object, **kwargs: object) -> int:
        os.close(real_open(*args, **kwargs))
        raise cli._Stopped(signal.SIGTERM)

    def mkdir_then_stop(*args: object, **kwargs: object) -> None:
        real_mkdir(*args, **kwargs)
        raise cli._Stopped(signal.SIGTERM)

    monkeypatch.setattr(_write.os, "open", open_then_stop)
    with pytest.raises(cli._Stopped):
        with _write.Outputs() as outputs:
            outputs.reserve(tmp_path / "hits.tsv")
    monkeypatch.undo()
    assert list(tmp_path.iterdir()) == []

    monkeypatch.setattr(_search.tempfile, "tempdir", str(tmp_path))
    monkeypatch.setattr(_search.os, "mkdir", mkdir_then_stop)
    with pytest.raises(cli._Stopped):
        with _search._scratch_folder():
            pass
    monkeypatch.undo()
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("meanwhile", ["an entry goes", "an entry comes"])
def test_the_scratch_folder_is_removed_while_a_worker_still_works_in_it(tmp_path, monkeypatch, meanwhile):
    # A Dask worker on its way out removes its own folder, or adds a file to
    # it, while the run removes the scratch folder that holds it.
    from tessaly_annotate import _search

    folder = tmp_path / "scratch"
    (folder / "worker-1").mkdir(parents=True)
    for name in ("a", "b"):
        (folder / "worker-1" / name).write_text(name)
    real_unlink = os.unlink
    done: list[bool] = []

    def unlink_with_a_worker(path: object, *args: object, **kwargs: object) -> None:
        if not done:
            done.append(True)
            if meanwhile == "an entry goes":
                real_unlink(path, *args, **kwargs)
            else:
                (folder / "worker-1" / "late").write_text("late")
        real_unlink(path, *args, **kwargs)

    monkeypatch.setattr(os, "unlink", unlink_with_a_worker)
    _search._remove_folder(str(folder))
    monkeypatch.undo()
    assert done and not folder.exists()


@pytest.mark.parametrize("tmpdir_before", [None, "elsewhere"])
def test_processes_started_with_the_cluster_keep_their_temporary_files_in_the_run_folder(
    tmp_path, monkeypatch, tmpdir_before
):
    # A worker stopped while it starts can leave the probe file a fresh
    # interpreter writes in its temporary directory: that directory is the
    # run's folder, and the environment is restored afterwards.
    from tessaly_annotate import _search

    if tmpdir_before is None:
        monkeypatch.delenv("TMPDIR", raising=False)
    else:
        monkeypatch.setenv("TMPDIR", str(tmp_path / tmpdir_before))
    folder = tmp_path / "run"
    folder.mkdir()
    with _search._children_use_folder(str(folder)):
        seen = subprocess.run(
            [sys.executable, "-c", "import tempfile; print(tempfile.gettempdir())"],
            capture_output=True,
            text=True,
            check=True,
        ).stdout.strip()
    assert seen == str(folder)
    assert os.environ.get("TMPDIR") == (None if tmpdir_before is None else str(tmp_path / tmpdir_before))


def _left_in_group(group: int) -> bool:
    try:
        os.killpg(group, 0)
    except ProcessLookupError:
        return False
    return True


@pytest.mark.parametrize(
    "workers, signum, whole_group, early",
    [
        (None, signal.SIGTERM, False, False),
        (None, signal.SIGHUP, True, False),
        (None, signal.SIGINT, True, False),
        (2, signal.SIGTERM, False, False),
        (2, signal.SIGHUP, True, False),
        (2, signal.SIGINT, True, False),
        (2, signal.SIGTERM, False, True),
    ],
    ids=[
        "one-process-TERM",
        "one-process-HUP",
        "one-process-INT",
        "workers-TERM",
        "workers-HUP",
        "workers-INT",
        "workers-TERM-while-starting",
    ],
)
def test_a_signal_leaves_no_file_no_process_and_no_traceback(
    tmp_path, long_run_input, workers, signum, whole_group, early
):
    """SIGTERM as `kill` sends it, SIGHUP and SIGINT to the whole process
    group as a terminal sends them (Ctrl-C), during the search or (early)
    whenever it comes while the run starts: the run ends with one line and
    128 + the signal's number, with no output, no temporary file (the Dask
    cluster's scratch space included) and no process left."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    out = tmp_path / "out"
    out.mkdir()
    options = ["--workers", str(workers)] if workers else []
    # The run starts with these signals as a terminal leaves them, even where
    # the tests themselves run with one ignored (under nohup, say): an ignored
    # signal stays ignored across exec, and the command rightly keeps it so.
    with_default_signals = [
        sys.executable,
        "-c",
        "import os, signal, sys\n"
        "for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):\n"
        "    signal.signal(number, signal.SIG_DFL)\n"
        "os.execv(sys.argv[1], sys.argv[1:])",
    ]
    process = subprocess.Popen(
        with_default_signals
        + command()
        + [long_run_input, "-f", PPRIME, "-q", "--tsv", "hits.tsv", "--map", "maps", *options],
        cwd=out,
        env=dict(os.environ, TMPDIR=str(scratch)),
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        # The outputs are created before the search; workers make their
        # folders as they start. Early: as soon as the cluster starts.
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and process.poll() is None:
            staged = list(out.glob(".hits.tsv.*.part"))
            started = early or not workers or len(list(scratch.glob("tessaly-annotate-*/**/worker-*"))) >= workers
            if staged and started:
                break
            time.sleep(0.05)
        time.sleep(0 if early else 2.0)
        assert process.poll() is None, process.communicate()
        if whole_group:
            os.killpg(process.pid, signum)
        else:
            process.send_signal(signum)
        stdout, stderr = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert process.returncode == 128 + signum, stderr
    assert stdout == ""
    assert stderr.count("\n") == 1 and stderr.startswith("tessaly-annotate: "), stderr
    assert list(out.iterdir()) == []
    deadline = time.monotonic() + 30
    while _left_in_group(process.pid) and time.monotonic() < deadline:
        time.sleep(0.2)
    assert not _left_in_group(process.pid)
    assert list(scratch.iterdir()) == []
