"""gene_feature_detector: the feature file reader, the worker pool and the hits."""

from __future__ import annotations

import math
import random
import re
import os
import struct
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import tessaly

SCORES = (1, -1, -2, -1)
UNWRAP_ERR = "called `Result::unwrap()` on an `Err` value: "
NO_SEQ = "assertion failed: `(left != right)`\n  left: `None`,\n right: `None`"
WORKER_FAILED = UNWRAP_ERR + "Any { .. }"
NO_ALIGNMENT = "called `Option::unwrap()` on a `None` value"

COMPLEMENT = str.maketrans("ABCDGHKMNRSTVWXYabcdghkmnrstvwxy-.", "TVGHCDMKNYSABWXRtvghcdmknysabwxr-.")


def reverse_complement(text: str) -> str:
    return text.translate(COMPLEMENT)[::-1]


def f32(x: float) -> float:
    return struct.unpack("f", struct.pack("f", x))[0]


def detect(tmp_path, seq, data, thread=1, scores=SCORES, min_similarity=-1.0):
    path = tmp_path / "features.csv"
    path.write_bytes(data.encode() if isinstance(data, str) else data)
    return tessaly.gene_feature_detector(seq, str(path), thread, *scores, min_similarity)


def panic_of(call) -> BaseException:
    with pytest.raises(BaseException) as info:
        call()
    assert type(info.value).__name__ == "PanicException"
    assert not isinstance(info.value, Exception)
    return info.value


# ---------------------------------------------------------------------------
# The reader

# Every feature of these files occurs in READER_SEQ, so its forward alignment is
# the whole feature and the align_map gives back the text the reader produced.
READER_SEQ = "CCGATTACACCACGTCCCATGCCaacgtCC"


def read_back(tmp_path, data):
    hits = detect(tmp_path, READER_SEQ, data)
    out = []
    for name, length, forward, score, align_map, cigar in hits:
        assert forward and cigar == f"{length}=" and score == length
        out.append((name, "".join(column[4] for column in align_map)))
    return out


READER_CASES = [
    # (id, file bytes, expected features or the exception's message)
    ("other columns ignored", "name,seq,comment\nx,ACGT,y\n", [("0", "ACGT")]),
    ("header only", "seq", []),
    ("header only, terminated", "seq\r\n", []),
    ("empty file", "", NO_SEQ),
    ("blank lines only", "\n\r\n\r", NO_SEQ),
    ("no exact seq", "Seq, seq,seq ,SEQ\nA,C,G,T\n", NO_SEQ),
    ("byte-order mark at start", b"\xef\xbb\xbfseq\nACGT", [("0", "ACGT")]),
    ("byte-order mark elsewhere is data", b"\n\xef\xbb\xbfseq\nACGT\n", NO_SEQ),
    ("leftmost seq wins", "x,seq,seq\n1,ACGT,CATG\n", [("0", "ACGT")]),
    ("quoted header", '"seq",x\nACGT,1\n', [("0", "ACGT")]),
    ("blank lines skipped, not counted", "seq\n\nACGT\n\r\n\rCATG\n\n", [("0", "ACGT"), ("1", "CATG")]),
    ("mixed terminators", "seq\r\nACGT\rCATG\nGATTACA\r\naacgt", [("0", "ACGT"), ("1", "CATG"), ("2", "GATTACA"), ("3", "aacgt")]),
    ("comma and line breaks inside quotes", 'name,seq\n"a,b\r\nc\rd",ACGT\n', [("0", "ACGT")]),
    ("doubled quotes inside quotes", 'name,seq\n"a""b,c",ACGT\n', [("0", "ACGT")]),
    ("text after the closing quote", 'seq,x\n"AC"GT,1\n"GAT"TACA,2\n', [("0", "ACGT"), ("1", "GATTACA")]),
    ("quote inside unquoted field", 'name,seq\nx"y,ACGT\n', [("0", "ACGT")]),
    ("valid non-ASCII text elsewhere", "name,seq\nαβ→,ACGT\n", [("0", "ACGT")]),
    ("row with a field fewer", "name,seq\nACGT\n", UNWRAP_ERR),
    ("bad row after good rows", "seq\nACGT\nCATG,x\n", UNWRAP_ERR),
    ("invalid UTF-8 in seq", b"seq\n\xffACGT\n", UNWRAP_ERR),
    ("invalid UTF-8 in another field", b"name,seq\n\xc3,ACGT\n", UNWRAP_ERR),
    ("invalid UTF-8 in the header", b"s\xffeq\nACGT\n", UNWRAP_ERR),
    ("empty seq field", "x,seq,y\na,,b\n", NO_ALIGNMENT),
    ("spaces are kept", "seq\n ACGT\n", WORKER_FAILED),
]


@pytest.mark.parametrize("data, expected", [c[1:] for c in READER_CASES], ids=[c[0] for c in READER_CASES])
def test_reader_format(tmp_path, data, expected):
    if isinstance(expected, list):
        assert read_back(tmp_path, data) == expected
        return
    message = str(panic_of(lambda: read_back(tmp_path, data)))
    if expected == UNWRAP_ERR:
        assert message.startswith(UNWRAP_ERR) and message != WORKER_FAILED
    else:
        assert message == expected


def test_reader_messages_name_the_fault(tmp_path):
    message = str(panic_of(lambda: detect(tmp_path, READER_SEQ, "a,seq,b\nx,ACGT,y\n\nx,ACGT\n")))
    # Expected count, found count and where: the blank line still counts as a line.
    assert message.startswith(UNWRAP_ERR)
    assert "2 fields" in message and "3" in message and "line 4" in message

    missing = tmp_path / "absent.csv"
    message = str(panic_of(lambda: tessaly.gene_feature_detector("ACGT", str(missing), 1, *SCORES, 0.5)))
    assert message.startswith(UNWRAP_ERR) and "No such file" in message

    message = str(panic_of(lambda: tessaly.gene_feature_detector("ACGT", str(tmp_path), 1, *SCORES, 0.5)))
    assert message.startswith(UNWRAP_ERR) and "directory" in message


def test_nul_in_the_file_name_opens_nothing(tmp_path, monkeypatch):
    # The name up to the NUL is a readable feature file with a hit; the whole
    # name is no file at all.
    monkeypatch.chdir(tmp_path)
    (tmp_path / "features.csv").write_text("seq\nACGT\n")
    assert tessaly.gene_feature_detector("CCACGTCC", "features.csv", 1, 2, -3, -5, -2, 0.9)
    message = str(panic_of(lambda: tessaly.gene_feature_detector(
        "CCACGTCC", "features.csv\x00.does-not-exist", 1, 2, -3, -5, -2, 0.9)))
    assert message.startswith(UNWRAP_ERR + "cannot open feature file")
    assert "NUL character" in message


def test_unquoting_reaches_the_letter_test(tmp_path, capfd):
    message = str(panic_of(lambda: detect(tmp_path, READER_SEQ, 'seq\n"AC""GT"\n')))
    assert message == WORKER_FAILED
    assert 'Base " is not a IUPAC nucleotide code. in AC"GT' in capfd.readouterr().err


@pytest.mark.parametrize("offset", [8189, 8190, 8191, 8192])
def test_quotes_and_terminators_across_read_buffer(tmp_path, offset):
    # A doubled quote and a CR LF pair placed at the edge of the 8192-byte
    # read buffer, with a quoted comma that would break the field count if
    # either were split wrongly.
    head = 'name,seq\r\n"'
    pad = "x" * (offset - len(head))
    rows = [f'{head}{pad}"",y",ACGT\r\n', "z,CATG\r\n" * 3]
    data = "".join(rows)
    assert data.index('""') == offset
    assert read_back(tmp_path, data) == [("0", "ACGT"), ("1", "CATG"), ("2", "CATG"), ("3", "CATG")]


def test_whole_file_is_read_before_any_alignment(tmp_path, capfd):
    # Row 0 would fail on a worker; the bad field count of row 2 is found first.
    message = str(panic_of(lambda: detect(tmp_path, READER_SEQ, "seq\nACGU\nACGT\nAC,GT\n")))
    assert message.startswith(UNWRAP_ERR) and message != WORKER_FAILED
    assert "align_" not in capfd.readouterr().err


def test_many_rows_keep_file_order(tmp_path):
    texts = ["ACGT", "CATG", "GATTACA", "aacgt", "CCACG"]
    data = "id,seq\r\n" + "".join(f'"r{k},\n{k}",{texts[k % 5]}\r\n' for k in range(2000))
    got = read_back(tmp_path, data)
    assert got == [(str(k), texts[k % 5]) for k in range(2000)]


# ---------------------------------------------------------------------------
# Hits


def test_palindrome_example(tmp_path):
    hits = detect(tmp_path, "GGACGTGG", "seq\nACGT\nTTTT\n", min_similarity=0.5)
    columns = [("diagonal", 2 + k, k, c, c, "|") for k, c in enumerate("ACGT", start=1)]
    assert hits == [("0", 4, True, 4, columns, "4=")]


def test_reverse_complement_wins(tmp_path):
    hits = detect(tmp_path, "CCGTTTCC", "seq\nAAAC\n", min_similarity=0.99)
    columns = [("diagonal", 2 + k, k, c, c, "|") for k, c in enumerate("GTTT", start=1)]
    assert hits == [("0", 4, False, 4, columns, "4=")]


@pytest.mark.parametrize(
    "min_similarity, reported",
    [
        (0.8, []),  # 4 of 5 is exactly 0.8 in 32 bits: equal is not greater
        (0.79, ["0"]),
        (0.0, ["0"]),
        (-0.5, ["0", "1"]),  # row 1 aligns with no matching column
        (-math.inf, ["0", "1"]),
        (1.0, []),
        (1.5, []),
        (math.inf, []),
        (math.nan, []),
    ],
)
def test_similarity_threshold(tmp_path, min_similarity, reported):
    hits = detect(tmp_path, "TTAAAATTT", "seq\nAAAAC\nCCCC\n", min_similarity=min_similarity)
    assert [h[0] for h in hits] == reported
    by_name = {h[0]: h for h in hits}
    if "0" in by_name:
        assert by_name["0"][1:4] == (5, True, 4) and by_name["0"][5] == "4="
    if "1" in by_name:
        assert by_name["1"][1:] == (4, True, 0, [], "")


def test_only_first_alignment_counts(tmp_path):
    # Two best alignments of score 2; the first (row-major end cell) is AC/AC.
    first = tessaly.gotoh_local_align("ACTTTAC", "AC", *SCORES)[1][0]
    hits = detect(tmp_path, "ACTTTAC", "seq\nAC\n")
    assert hits == [("0", 2, True, 2, first[0], first[1])]


def hits_of_two_local_alignments(seq, features, scores, min_similarity):
    """The detector's hits as two best local alignments of each feature give them."""
    expected = []
    for name, feature in enumerate(features):
        fwd = tessaly.gotoh_local_align(seq, feature, *scores)
        rev = tessaly.gotoh_local_align(seq, reverse_complement(feature), *scores)
        forward = fwd[0] >= rev[0]
        score, alignments = fwd if forward else rev
        align_map, cigar = alignments[0]
        matches = sum(1 for c in align_map if c[5] == "|")
        if f32(f32(matches) / f32(len(feature))) > f32(min_similarity):
            expected.append((str(name), len(feature), forward, score, align_map, cigar))
    return expected


def test_matches_two_full_local_alignments(tmp_path):
    # The worker scores both orientations and walks only the chosen one; the
    # outcome must be what two full best local alignments would give.
    rng = random.Random(20240611)
    letters = "ACGTACGTACGTNRYacgt-."
    seq = "".join(rng.choice("ACGTACGTNacgt") for _ in range(120))
    features = [
        "".join(rng.choice(letters) for _ in range(rng.randint(1, 30))) for _ in range(60)
    ] + [seq[10:40], reverse_complement(seq[50:80]), "ACGT", "NNNN", "XX"]
    path = tmp_path / "features.csv"
    path.write_text("seq\n" + "\n".join(features) + "\n")
    for scores in [SCORES, (2, -3, 0, -1), (3, -1, -4, 0)]:
        expected = hits_of_two_local_alignments(seq, features, scores, 0.25)
        for thread in (1, 3):
            hits = tessaly.gene_feature_detector(seq, str(path), thread, *scores, 0.25)
            assert sorted(hits) == sorted(expected)
            if thread == 1:
                assert hits == expected


def test_long_sequence_with_planted_features(tmp_path):
    # A sequence far longer than its features: the workers keep checkpoint
    # rows instead of tables and fill again only the rows of the chosen walk.
    rng = random.Random(20261212)
    seq = "".join(rng.choice("ACGT") for _ in range(200_000))
    planted = []
    features = []
    for k in range(6):
        length = rng.randint(400, 1200)
        if k < 4:
            start = rng.randint(0, len(seq) - length)
            text = "".join(c if rng.random() > 0.05 else rng.choice("ACGT") for c in seq[start:start + length])
            forward = k % 2 == 0
            features.append(text if forward else reverse_complement(text))
            planted.append((str(k), forward, start + 1, start + length))
        else:
            features.append("".join(rng.choice("ACGT") for _ in range(length)))
    path = tmp_path / "features.csv"
    path.write_text("seq\n" + "\n".join(features) + "\n")
    scores = (2, -3, -5, -2)
    hits = tessaly.gene_feature_detector(seq, str(path), 2, *scores, 0.7)

    assert sorted(hits) == hits_of_two_local_alignments(seq, features, scores, 0.7)
    assert [(h[0], h[2]) for h in sorted(hits)] == [(name, forward) for name, forward, _, _ in planted]
    for hit, (_, _, first, last) in zip(sorted(hits), planted):
        assert abs(hit[4][0][1] - first) <= 20 and abs(hit[4][-1][1] - last) <= 20


def test_thread_counts_give_the_same_hits(tmp_path):
    path = tmp_path / "features.csv"
    path.write_text("seq\nACGT\nAAAC\nCATG\n")
    one = tessaly.gene_feature_detector("CCGTTTCCATGACGT", str(path), 1, *SCORES, 0.5)
    assert [h[0] for h in one] == ["0", "1", "2"]
    for thread in (2, 8):
        assert sorted(tessaly.gene_feature_detector("CCGTTTCCATGACGT", str(path), thread, *SCORES, 0.5)) == sorted(one)


@pytest.mark.parametrize("thread", [0, 1, 7])
def test_no_features(tmp_path, thread):
    assert detect(tmp_path, "ACGT", "seq\n", thread=thread) == []


# ---------------------------------------------------------------------------
# Failures


@pytest.mark.parametrize(
    "seq, data, message, report",
    [
        ("ACGTACGT", "seq\nACGT\nACGU\n", WORKER_FAILED, "Base U is not a IUPAC nucleotide code. in ACGU"),
        ("ACGZ", "seq\nACGT\n", WORKER_FAILED, '"Base Z is not a IUPAC nucleotide code."'),
        ("ACGT", "seq\nAC\n\nACéT\n", WORKER_FAILED, "Base é is not a IUPAC nucleotide code. in ACéT"),
        ("ACGT", "seq,x\nACGT,1\n,2\n", NO_ALIGNMENT, None),
        ("", "seq\nACGT\n", NO_ALIGNMENT, None),
    ],
    ids=["U in feature", "letter in seq", "non-ASCII in feature", "empty feature", "empty seq"],
)
def test_job_failures(tmp_path, capfd, seq, data, message, report):
    assert str(panic_of(lambda: detect(tmp_path, seq, data))) == message
    err = capfd.readouterr().err
    if report is None:
        assert "align_" not in err
    else:
        assert "'align_0'" in err and report in err
        assert err.count("align_0") == 1


def test_reverse_complement_comes_before_the_alignments(tmp_path, capfd):
    # Z in seq would fail the forward alignment; the U of the feature fails first.
    assert str(panic_of(lambda: detect(tmp_path, "ACGZ", "seq\nACU\n"))) == WORKER_FAILED
    assert "Base U is not a IUPAC nucleotide code. in ACU" in capfd.readouterr().err


def test_module_works_after_a_failed_run(tmp_path):
    panic_of(lambda: detect(tmp_path, "ACGT", "seq\n" + "ACGU\n" * 50, thread=2))
    assert detect(tmp_path, "GGACGTGG", "seq\nACGT\n", thread=2)[0][:4] == ("0", 4, True, 4)


# Calls that must end rather than wait forever: each runs in its own process.
ENDING_CASES = [
    ("no workers", "seq\nACGT\n", 0, "PanicException", "no worker threads"),
    ("no workers, no features", "seq\n", 0, "RESULT", "[]"),
    ("every worker fails", "seq\n" + "ACGU\n" * 2000, 2, "PanicException", WORKER_FAILED),
    ("one worker fails", "seq\n" + "ACGU\n" * 2000, 1, "PanicException", WORKER_FAILED),
    ("too many threads", "seq\nACGT\n", 1_000_000, "PanicException", UNWRAP_ERR),
    ("largest thread count", "seq\n", 2**64 - 1, "PanicException", UNWRAP_ERR),
    # None: a named pipe that nobody writes to reads as an empty file
    ("named pipe without a writer", None, 1, "PanicException", "assertion failed"),
]


@pytest.mark.parametrize(
    "data, thread, outcome, text", [c[1:] for c in ENDING_CASES], ids=[c[0] for c in ENDING_CASES]
)
def test_call_ends(tmp_path, data, thread, outcome, text):
    path = tmp_path / "features.csv"
    if data is None:
        os.mkfifo(path)
    else:
        path.write_text(data)
    script = textwrap.dedent(
        f"""
        import tessaly
        try:
            print("RESULT", tessaly.gene_feature_detector("ACGTACGT", {str(path)!r}, {thread}, 1, -1, -2, -1, 0.5))
        except BaseException as e:
            print(type(e).__name__, str(e))
        """
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=120, env=_child_env()
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(outcome + " ")
    assert text in done.stdout


def _child_env():
    env = dict(os.environ)
    module_dir = str(Path(tessaly.__file__).resolve().parent)
    env["PYTHONPATH"] = module_dir + os.pathsep + env.get("PYTHONPATH", "")
    return env


# ---------------------------------------------------------------------------
# Real plasmids

PLASMID_DIR = Path(__file__).resolve().parent / "data" / "plasmids"


def read_genbank(path: Path):
    """The sequence and the simple (a..b or complement(a..b)) features of a record."""
    lines = path.read_text().splitlines()
    features, seq = [], []
    section = None
    for line in lines:
        if line.startswith("FEATURES"):
            section = "features"
            continue
        if line.startswith("ORIGIN"):
            section = "origin"
            continue
        if line.startswith("//"):
            break
        if section == "features" and len(line) > 21 and line[5] != " ":
            match = re.fullmatch(r"(complement\()?(\d+)\.\.(\d+)\)?", line[21:].strip())
            if match:
                features.append((line[5:21].strip(), int(match[2]), int(match[3]), bool(match[1])))
        elif section == "origin":
            seq.append("".join(line.split()[1:]))
    return "".join(seq).upper(), features


def test_plasmid_features_found(tmp_path):
    checked = 0
    for record in sorted(PLASMID_DIR.glob("*.gb*")):
        seq, annotated = read_genbank(record)
        chosen = []
        for kind, start, end, complement in annotated:
            text = seq[start - 1 : end]
            if kind == "source" or not 40 <= len(text) <= 900 or set(text) - set("ACGT"):
                continue
            if reverse_complement(text) in seq:  # both orientations would score the same
                continue
            chosen.append((reverse_complement(text), False) if complement else (text, True))
            if len(chosen) == 3:
                break
        if not chosen:
            continue
        # One more: a forward feature handed over reverse-complemented.
        text, forward = chosen[0]
        chosen.append((reverse_complement(text), not forward))
        data = "label,seq\n" + "".join(f"f{k},{t}\n" for k, (t, _) in enumerate(chosen))
        path = tmp_path / f"{record.stem}.csv"
        path.write_text(data)
        hits = tessaly.gene_feature_detector(seq, str(path), 2, 2, -3, -5, -2, 0.99)
        assert sorted((h[0], h[1], h[2]) for h in hits) == [
            (str(k), len(t), fwd) for k, (t, fwd) in enumerate(chosen)
        ]
        for h in hits:
            assert h[5] == f"{h[1]}="
        checked += 1
    assert checked >= 2
