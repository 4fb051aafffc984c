"""Time tessaly-annotate on many records, in one process and on a local Dask
cluster, and the tool's own cost per record beyond the detector's.

The inputs are made up: a database of features with the lengths of plasmid
features (primer sites of 18 to 30 letters, promoters and tags of 60 to 400,
genes and origins of 600 to 1,500), and records of 5 to 10 kb of random DNA
with 3 to 8 of those features planted in each (about 1% substitutions, half
of them reverse-complemented). A third of the records are circular, and in
half of those one feature is planted across the origin. Records are written
as one GenBank file, the database as the detector's CSV file.

Measured, each on the same inputs:
- the module alone: one gene_feature_detector call per record (the plain
  record, no search across the origin, no second occurrences);
- the API in this process, with the time spent inside the detector summed,
  so that the rest is the tool's own (checking and placing the hits,
  masking, the feature files): once reporting each feature only at its best
  alignment (max_occurrences=1), once as by default, looking again for
  every feature found (one more detector call per feature found, on one
  thread);
- the command line, writing TSV, GFF3 and GenBank: one process, then
  --workers N on a local Dask cluster (its start-up included). The outputs
  of the two must be identical.

With --large-record, instead: the command on one record of that many
letters with each feature planted once, writing TSV and a map: its time,
peak resident memory, hits and map.

    python bench/bench_annotate.py
    python bench/bench_annotate.py --records 50 --workers 2 --threads 2
    python bench/bench_annotate.py --large-record 5000000 --features 50
    python bench/bench_annotate.py --large-record 154000 --features 110 --circular --keep-map docs/map.png
    python bench/bench_annotate.py --spliced-genome

With --spliced-genome: an organelle-like record with genes annotated as gene
and CDS, genes with introns (some with a first exon of a few letters), a
trans-spliced gene and an inverted repeat, taken as its own database: how
many of its spliced features are placed exactly, and whether each locus is
reported once.
"""

from __future__ import annotations

import argparse
import csv
import os
import random
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path
from typing import Any, Optional

import common

# (count, shortest, longest) per kind of feature, for a database of 50.
FEATURE_MIX = [(15, 18, 30), (20, 60, 400), (15, 600, 1500)]


def make_database(count: int, rng: random.Random) -> list[str]:
    scale = count / sum(n for n, _, _ in FEATURE_MIX)
    features = []
    for n, shortest, longest in FEATURE_MIX:
        features += [common.random_dna(rng.randint(shortest, longest), rng) for _ in range(round(n * scale))]
    return features[:count]


def make_records(
    count: int, features: list[str], rng: random.Random
) -> tuple[list[Any], list[tuple[str, str, int, int, str]]]:
    """Records with planted features, and what was planted where:
    (record id, feature name, start, end, strand), 1-based, end < start
    across the origin."""
    from Bio.Seq import Seq
    from Bio.SeqRecord import SeqRecord

    records, planted = [], []
    for number in range(count):
        length = rng.randint(5000, 10000)
        letters = list(common.random_dna(length, rng))
        circular = number % 3 == 0
        chosen = rng.sample(range(len(features)), rng.randint(3, 8))
        cursor, limit = rng.randint(0, 200), length
        name = f"rec{number:04d}"
        for k, index in enumerate(chosen):
            text = common.mutate(features[index], rng, substitution=0.01, indel=0.0)
            strand = "+" if rng.random() < 0.5 else "-"
            if strand == "-":
                text = common.reverse_complement(text)
            if k == 0 and circular and number % 2 == 0:  # across the origin
                start = limit = length - len(text) // 2
                cursor = len(text) - len(text) // 2 + rng.randint(20, 300)
            elif cursor + len(text) <= limit:
                start = cursor
                cursor += len(text) + rng.randint(20, 300)
            else:
                break
            for offset, letter in enumerate(text):
                letters[(start + offset) % length] = letter
            end = (start + len(text) - 1) % length + 1
            planted.append((name, f"f{index:02d}", start + 1, end, strand))
        record = SeqRecord(Seq("".join(letters)), id=name, name=name, description="planted features")
        record.annotations = {"molecule_type": "DNA", "topology": "circular" if circular else "linear"}
        records.append(record)
    return records, planted


def write_inputs(
    folder: Path, records: int, features: int, seed: int
) -> tuple[Path, Path, list[Any], list[str], set[tuple[str, str, int, int, str]]]:
    from Bio import SeqIO

    rng = random.Random(seed)
    database = make_database(features, rng)
    made, planted = make_records(records, database, rng)
    table = folder / "features.csv"
    with table.open("w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["name", "type", "seq"])
        writer.writerows([f"f{i:02d}", "misc_feature", seq] for i, seq in enumerate(database))
    genbank = folder / "records.gb"
    SeqIO.write(made, genbank, "genbank")
    return genbank, table, made, database, set(planted)


def module_alone(records: list[Any], table: Path, threads: int) -> float:
    import tessaly

    scores = common.DEFAULT_SCORES
    start = time.perf_counter()
    for record in records:
        tessaly.gene_feature_detector(str(record.seq), str(table), threads, *scores, 0.9)
    return time.perf_counter() - start


def api_run(records: list[Any], table: Path, threads: int, occurrences: int) -> tuple[float, float, int, int]:
    """Seconds in all, seconds inside the detector, detector calls, hits."""
    import tessaly
    import tessaly_annotate
    from tessaly_annotate import _search

    inside = [0.0, 0]

    def timed(*args: Any) -> Any:
        start = time.perf_counter()
        try:
            return tessaly.gene_feature_detector(*args)
        finally:
            inside[0] += time.perf_counter() - start
            inside[1] += 1

    original = getattr(_search, "tessaly")
    setattr(_search, "tessaly", types.SimpleNamespace(gene_feature_detector=timed))
    try:
        start = time.perf_counter()
        hits = tessaly_annotate.annotate(records, str(table), threads=threads, max_occurrences=occurrences)
        total = time.perf_counter() - start
    finally:
        setattr(_search, "tessaly", original)
    return total, inside[0], int(inside[1]), len(hits)


def cli_run(folder: Path, genbank: Path, table: Path, *options: str) -> float:
    folder.mkdir()
    argv = [sys.executable, "-m", "tessaly_annotate", str(genbank), "-f", str(table), "-q"]
    argv += ["--tsv", "hits.tsv", "--gff3", "hits.gff3", "--genbank", "hits.gb", *options]
    start = time.perf_counter()
    subprocess.run(argv, cwd=folder, check=True)
    return time.perf_counter() - start


def recall(tsv: Path, planted: set[tuple[str, str, int, int, str]]) -> tuple[int, int, int]:
    """Planted features reported at exactly their place, reported on an
    overlapping stretch of the same strand (an end trimmed at a
    substitution, say), and the hits in all."""
    with tsv.open(newline="") as handle:
        found = {
            (r["record"], r["feature"], int(r["start"]), int(r["end"]), r["strand"])
            for r in csv.DictReader(handle, delimiter="\t")
        }

    def letters(start: int, end: int) -> set[int]:
        return set(range(start, end + 1)) if start <= end else set(range(start, start + 20000)) | set(range(1, end + 1))

    overlapping = sum(
        any(h[:2] == p[:2] and h[4] == p[4] and letters(*h[2:4]) & letters(*p[2:4]) for h in found) for p in planted
    )
    return len(planted & found), overlapping, len(found)


def one_record(folder: Path, length: int, features: int, seed: int, circular: bool) -> tuple[Path, Path, int]:
    """A single record of `length` letters with each of `features` features
    planted once, spread along it (1% substitutions, half reverse
    complemented); the record's file, the database's and the count planted."""
    from Bio import SeqIO
    from Bio.Seq import Seq
    from Bio.SeqRecord import SeqRecord

    rng = random.Random(seed)
    database = make_database(features, rng)
    letters = list(common.random_dna(length, rng))
    spacing = length // len(database)
    for index, feature in enumerate(database):
        text = common.mutate(feature, rng, substitution=0.01, indel=0.0)
        if rng.random() < 0.5:
            text = common.reverse_complement(text)
        start = index * spacing + rng.randint(0, max(0, spacing - len(text) - 1))
        letters[start : start + len(text)] = text
    name = f"planted{length // 1000}k"
    record = SeqRecord(Seq("".join(letters)), id=name, name=name, description="planted features")
    record.annotations = {"molecule_type": "DNA", "topology": "circular" if circular else "linear"}
    genbank = folder / f"{name}.gb"
    SeqIO.write([record], genbank, "genbank")
    table = folder / "features.csv"
    with table.open("w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["name", "type", "seq"])
        kinds = ["CDS", "gene", "promoter", "rep_origin", "terminator", "primer_bind", "misc_feature", "tRNA"]
        writer.writerows([f"f{i:03d}", kinds[i % len(kinds)], seq] for i, seq in enumerate(database))
    return genbank, table, len(database)


def large_record(length: int, features: int, seed: int, circular: bool, keep_map: Optional[Path]) -> None:
    """The command on one large record: its time, its peak memory (resident
    set of the child process) and its map."""
    import resource
    import shutil

    print(common.machine_summary())
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    with tempfile.TemporaryDirectory(prefix="tessaly-bench-annotate-") as tmp:
        folder = Path(tmp)
        genbank, table, planted = one_record(folder, length, features, seed, circular)
        argv = [sys.executable, "-m", "tessaly_annotate", str(genbank), "-f", str(table), "-q"]
        argv += ["--tsv", "hits.tsv", "--map", "maps"]
        start = time.perf_counter()
        subprocess.run(argv, cwd=folder, check=True)
        seconds = time.perf_counter() - start
        peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024
        with (folder / "hits.tsv").open(newline="") as handle:
            hits = list(csv.DictReader(handle, delimiter="\t"))
        picture = next((folder / "maps").iterdir())
        print(
            f"{length:,} letters ({'circular' if circular else 'linear'}), {planted} features planted: "
            f"{seconds:.1f} s, peak resident memory {peak:.0f} MiB, {len(hits)} hits, "
            f"{len({h['feature'] for h in hits})} features found, "
            f"map {picture.name} of {picture.stat().st_size:,} bytes"
        )
        if keep_map is not None:
            shutil.copyfile(picture, keep_map)
            print(f"map copied to {keep_map}")
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


def spliced_genome(seed: int) -> None:
    """An organelle-like record annotated as public genomes are: 80 genes
    annotated as gene and CDS (or tRNA) at the same place, 20 genes with
    introns (2 or 3 exons, 500 to 2,500 letters apart; a quarter of them
    with a first exon of 6 to 9 letters), one gene trans-spliced from a
    far-away exon on the other strand, and a copy of a stretch with 8 of
    those genes as an inverted repeat. The record is its own database: how
    many hits, how many at exactly an annotated place, and how many of the
    spliced features are placed exactly."""
    from Bio.Seq import Seq
    from Bio.SeqFeature import CompoundLocation, SeqFeature, SimpleLocation
    from Bio.SeqRecord import SeqRecord

    import tessaly_annotate

    rng = random.Random(seed)
    length = 150_000
    letters = list(common.random_dna(length, rng))
    features = []
    cursor = 500

    def put(start: int, text: str, strand: int) -> SimpleLocation:
        letters[start : start + len(text)] = text if strand == 1 else common.reverse_complement(text)
        return SimpleLocation(start, start + len(text), strand)

    for number in range(101):
        strand = rng.choice((1, -1))
        name = f"g{number:03d}"
        if number < 80:
            location = put(cursor, common.random_dna(rng.randint(70, 1500), rng), strand)
            kind = "tRNA" if number % 8 == 0 else "CDS"
        elif number < 100:
            sizes = [rng.randint(6, 9) if number % 4 == 0 else rng.randint(40, 700)]
            sizes += [rng.randint(100, 900) for _ in range(rng.randint(1, 2))]
            pieces, start = [], cursor
            for size in sizes:
                pieces.append(put(start, common.random_dna(size, rng), 1))
                start += size + rng.randint(500, 2500)
            if strand == -1:  # the same layout read on the other strand
                pieces = [SimpleLocation(p.start, p.end, -1) for p in pieces][::-1]
                for p in pieces:
                    letters[int(p.start) : int(p.end)] = common.reverse_complement(
                        "".join(letters[int(p.start) : int(p.end)])
                    )
            location = CompoundLocation(pieces)
            kind = "CDS"
        else:  # trans-spliced: the first exon far away, on the other strand
            first = put(length - 3000, common.random_dna(114, rng), -1)
            rest = [put(cursor, common.random_dna(232, rng), 1), put(cursor + 800, common.random_dna(26, rng), 1)]
            location = CompoundLocation([first, *rest])
            kind = "CDS"
        qualifiers = {"gene": [name]}
        features.append(SeqFeature(location, type="gene", qualifiers=dict(qualifiers)))
        features.append(
            SeqFeature(
                location, type=kind, qualifiers={**qualifiers, "trans_splicing": [""]} if number == 100 else qualifiers
            )
        )
        cursor = int(location.end if number != 100 else rest[-1].end) + rng.randint(100, 600)
    # An inverted repeat: a stretch with the first 8 genes copied, reversed, near the end.
    span = int(features[15].location.end)
    copy_at = length - 3000 - span - 500
    letters[copy_at : copy_at + span] = common.reverse_complement("".join(letters[:span]))
    record = SeqRecord(Seq("".join(letters)), id="organelle", name="organelle", description="planted genes")
    record.annotations = {"molecule_type": "DNA", "topology": "circular"}
    record.features = features
    with tempfile.TemporaryDirectory(prefix="tessaly-bench-annotate-") as tmp:
        path = Path(tmp) / "organelle.gb"
        from Bio import SeqIO

        SeqIO.write([record], path, "genbank")
        database = tessaly_annotate.read_features(path)
        start = time.perf_counter()
        hits = tessaly_annotate.annotate([record], database)
        seconds = time.perf_counter() - start
    annotated = {str(f.location) for f in features}
    spliced = [f for f in database if f.spliced]
    placed = {(h.feature.name, str(h.location())) for h in hits}
    exact_spliced = sum(any(name == f.name and location in annotated for name, location in placed) for f in spliced)
    short_first = [f for f in spliced if len(f.parts[0]) < 12]
    exact_short = sum(any(name == f.name and location in annotated for name, location in placed) for f in short_first)
    loci = [(h.start, h.end, h.strand) for h in hits]
    print(
        f"{len(record):,} letters, {len(features)} annotated features ({len(database)} database entries, "
        f"{len(spliced)} spliced, {len(short_first)} of them with a first exon under 12 letters): "
        f"{len(hits)} hits in {seconds:.1f} s, {sum(str(h.location()) in annotated for h in hits)} at exactly an "
        f"annotated place, {sum(copy_at < h.start and h.end <= copy_at + span for h in hits)} in the inverted "
        f"repeat's copy, {len(loci) - len(set(loci))} at a place already reported; spliced features placed exactly: "
        f"{exact_spliced} of {len(spliced)} ({exact_short} of the {len(short_first)} with a short first exon)"
    )


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument(
        "--spliced-genome",
        action="store_true",
        help="instead: an organelle-like record with spliced genes as its own database",
    )
    parser.add_argument(
        "--large-record",
        type=int,
        metavar="LETTERS",
        help="instead: one record of this many letters with --features features planted once each",
    )
    parser.add_argument("--circular", action="store_true", help="the large record is circular")
    parser.add_argument("--keep-map", type=Path, metavar="PNG", help="copy the large record's map here")
    parser.add_argument("--records", type=int, default=200, help="records to annotate (default: 200)")
    parser.add_argument("--features", type=int, default=50, help="features in the database (default: 50)")
    parser.add_argument("--workers", type=int, default=2, help="processes of the local Dask cluster (default: 2)")
    parser.add_argument("--threads", type=int, default=2, help="detector threads in one process (default: 2)")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    if args.spliced_genome:
        spliced_genome(args.seed)
        return
    if args.large_record is not None:
        large_record(args.large_record, args.features, args.seed, args.circular, args.keep_map)
        return

    print(common.machine_summary())
    print(f"load average before: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    with tempfile.TemporaryDirectory(prefix="tessaly-bench-annotate-") as tmp:
        folder = Path(tmp)
        genbank, table, records, database, planted = write_inputs(folder, args.records, args.features, args.seed)
        letters = sum(len(r) for r in records)
        circular = sum(r.annotations["topology"] == "circular" for r in records)
        print(
            f"{len(records)} records ({letters / len(records) / 1000:.1f} kb on average, {circular} circular), "
            f"{len(database)} features ({sum(map(len, database)) / len(database):.0f} letters on average), "
            f"{len(planted)} planted"
        )

        alone = module_alone(records, table, args.threads)
        best, best_inside, best_calls, _ = api_run(records, table, args.threads, 1)
        total, inside, calls, hits = api_run(records, table, args.threads, 10)
        serial = cli_run(folder / "serial", genbank, table, "--threads", str(args.threads))
        spread = cli_run(folder / "dask", genbank, table, "--workers", str(args.workers))
        same = all(
            (folder / "serial" / name).read_bytes() == (folder / "dask" / name).read_bytes()
            for name in ("hits.tsv", "hits.gff3", "hits.gb")
        )
        exact, overlapping, reported = recall(folder / "serial" / "hits.tsv", planted)

    n = len(records)
    rows = [
        [f"module alone, one call per record, {args.threads} threads", f"{alone:.2f}", f"{n / alone:.1f}"],
        [f"annotate(max_occurrences=1), {args.threads} threads", f"{best:.2f}", f"{n / best:.1f}"],
        [f"annotate() in one process, {args.threads} threads", f"{total:.2f}", f"{n / total:.1f}"],
        [f"tessaly-annotate, 1 process, {args.threads} threads", f"{serial:.2f}", f"{n / serial:.1f}"],
        [f"tessaly-annotate --workers {args.workers}", f"{spread:.2f}", f"{n / spread:.1f}"],
    ]
    print()
    print(common.markdown_table(["run", "seconds", "records/s"], rows, right_from=1))
    print()
    for label, seconds, detector, count in (
        ("annotate(max_occurrences=1)", best, best_inside, best_calls),
        ("annotate()", total, inside, calls),
    ):
        print(
            f"{label}: {detector:.2f} s inside the detector ({count} calls), "
            f"{(seconds - detector) / n * 1000:.2f} ms per record besides"
        )
    print(
        f"tessaly-annotate, 1 process: {(serial - inside) / n * 1000:.2f} ms per record beyond the detector's time "
        "(start-up, reading, writing included)"
    )
    print(f"outputs of 1 process and --workers {args.workers} identical: {same}")
    print(
        f"of {len(planted)} planted features, {exact} reported at exactly their place and {overlapping} on an "
        f"overlapping stretch of the same strand; {reported} hits in all"
    )
    print(f"load average after: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
