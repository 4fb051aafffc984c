"""tessaly_annotate's Python API: placing hits on records (circular ones
across their origin), and every output format read back by an independent
reader."""

from __future__ import annotations

import csv
import io
import random
import xml.etree.ElementTree as ElementTree
from importlib.metadata import requires

import pytest

pytest.importorskip("Bio", reason="the annotate extra is not installed")

from Bio import SeqIO  # noqa: E402
from Bio.Seq import Seq  # noqa: E402
from Bio.SeqRecord import SeqRecord  # noqa: E402

import tessaly_annotate as ta  # noqa: E402

LENGTH = 3000


def random_dna(rng: random.Random, length: int) -> str:
    return "".join(rng.choice("ACGT") for _ in range(length))


def substitute(seq: str, position: int) -> str:
    """`seq` with the letter at 0-based `position` changed."""
    return seq[:position] + {"A": "C", "C": "G", "G": "T", "T": "A"}[seq[position]] + seq[position + 1 :]


@pytest.fixture(scope="module")
def planted():
    """A 3,000-letter circular record with features planted where they are
    easy to get wrong, the features, and the hits expected as (name, start,
    end, strand):

    - "origin": 300 letters on the - strand across the origin (100 before it,
      200 after), with one substitution;
    - "early": on the + strand right after it, within the stretch that a
      circular search sees twice;
    - "twice": once on each strand;
    - "absent": nowhere.
    """
    rng = random.Random(20240610)
    origin, early, twice, absent = (random_dna(rng, n) for n in (300, 150, 120, 200))
    body = list(random_dna(rng, LENGTH))

    def plant(seq: str, start: int) -> None:
        body[start - 1 : start - 1 + len(seq)] = seq

    across = ta.reverse_complement(substitute(origin, 150))
    plant(across[100:], 1)  # 1..200
    plant(across[:100], LENGTH - 99)  # 2901..3000
    plant(early, 201)
    plant(twice, 1001)
    plant(ta.reverse_complement(twice), 2001)
    seq = "".join(body)
    record = SeqRecord(
        Seq(seq), id="pPLANT.1", name="pPLANT", description="planted", annotations={"topology": "circular"}
    )
    features = [
        ta.Feature("origin", origin, "rep_origin", (("description", 'spans the origin; "odd" = name, 100%'),)),
        ta.Feature("early", early, "promoter"),
        ta.Feature("twice", twice.lower(), "primer_bind"),
        ta.Feature("absent", absent),
    ]
    expected = [
        ("origin", LENGTH - 99, 200, "-"),
        ("early", 201, 350, "+"),
        ("twice", 1001, 1120, "+"),
        ("twice", 2001, 2120, "-"),
    ]
    return record, features, expected


def placed(hits):
    return [(hit.feature.name, hit.start, hit.end, hit.strand) for hit in hits]


def test_hits_land_on_the_planted_positions_and_wrap_the_origin_once(planted):
    record, features, expected = planted
    hits = ta.annotate([record], features)
    assert placed(hits) == sorted(expected, key=lambda e: (e[1], e[2]))
    by_name = {hit.feature.name: hit for hit in hits}
    origin = by_name["origin"]
    assert origin.wraps_origin and origin.span == 300
    assert origin.insdc_location() == f"complement(join({LENGTH - 99}..{LENGTH},1..200))"
    assert (origin.matches, origin.aligned_length, origin.similarity) == (299, 300, 299 / 300)
    # The location cuts out the feature as it was planted, substitution aside.
    assert str(origin.location().extract(record.seq)) == substitute(features[0].seq, 150)
    assert "X" in origin.cigar and origin.cigar.count("=") == 2
    for hit in hits:
        assert (hit.record_id, hit.record_index, hit.record_length) == ("pPLANT.1", 0, LENGTH)
        assert hit.score > 0 and hit.similarity > 0.9

    # The same letters as a linear record: the halves of "origin" are too
    # short to be reported, the rest does not change.
    linear = ta.annotate([str(record.seq)], features, circular=False)
    assert placed(linear) == [e for e in placed(hits) if e[0] != "origin"]
    assert {hit.record_id for hit in linear} == {"sequence_1"}

    # Only the best alignment of each feature.
    once = ta.annotate([record], features, max_occurrences=1)
    assert [e[0] for e in placed(once)].count("twice") == 1
    assert len(once) == len(hits) - 1


def test_records_are_numbered_and_rotating_a_record_moves_its_hits(planted):
    record, features, expected = planted
    shift = 700  # the letter at 701 becomes the first
    rotated = SeqRecord(record.seq[shift:] + record.seq[:shift], id="rotated", annotations={"topology": "circular"})
    hits = ta.annotate([record, rotated], features, threads=2)
    first = [h for h in hits if h.record_index == 0]
    second = [h for h in hits if h.record_index == 1]
    assert {h.record_id for h in second} == {"rotated"}

    def moved(start: int) -> int:
        return (start - 1 - shift) % LENGTH + 1

    assert sorted((h.feature.name, moved(h.start), moved(h.end), h.strand) for h in first) == sorted(
        (h.feature.name, h.start, h.end, h.strand) for h in second
    )
    assert not any(h.wraps_origin for h in second)


def test_feature_databases_read_as_csv_genbank_and_fasta(tmp_path, planted):
    record, features, _ = planted
    table = tmp_path / "features.csv"
    with table.open("w", newline="", encoding="utf-8") as handle:
        writer = csv.writer(handle)
        writer.writerow(["type", "seq", "Name", "description", "source"])
        writer.writerow(["promoter", features[1].seq, "early", "a note, with a comma", ""])
        writer.writerow(["", "acgu" * 5, "", "", "lab stock"])
    read = ta.read_features(table)
    assert [(f.name, f.type, f.seq, f.qualifiers) for f in read] == [
        ("early", "promoter", features[1].seq, (("description", "a note, with a comma"),)),
        ("feature_1", "misc_feature", "ACGT" * 5, (("source", "lab stock"),)),
    ]

    # A GenBank database: the features' own orientation, across the origin too.
    donor = record[:]
    donor.annotations = {"molecule_type": "DNA", "topology": "circular"}
    hits = ta.annotate([record], features)
    donor.features = [hit.seq_feature() for hit in hits]
    genbank = tmp_path / "donor.gb"
    SeqIO.write(donor, genbank, "genbank")
    from_genbank = ta.read_features(genbank)
    # The two hits of "twice" cut out the same letters: one entry.
    assert [(f.name, f.type, f.seq) for f in from_genbank] == [
        ("early", "promoter", features[1].seq),
        ("twice", "primer_bind", features[2].seq.upper()),
        ("origin", "rep_origin", substitute(features[0].seq, 150)),
    ]

    fasta = tmp_path / "features.fa"
    fasta.write_text(">tag1 a short tag\nACGTACGTAC\nGTAC\n>tag2\nTTTTGGGGCCCCAAAA\n")
    assert [(f.name, f.seq, f.qualifiers) for f in ta.read_features(fasta)] == [
        ("tag1", "ACGTACGTACGTAC", (("note", "a short tag"),)),
        ("tag2", "TTTTGGGGCCCCAAAA", ()),
    ]


def test_every_format_reads_back_with_an_independent_reader(tmp_path, planted):
    gffutils = pytest.importorskip("gffutils")
    from PIL import Image

    record, features, expected = planted
    linear = SeqRecord(record.seq[1000:2500], id="piece", name="piece", annotations={"topology": "linear"})
    records = [record, linear]
    hits = ta.annotate(records, features)
    paths = {name: tmp_path / name for name in ("out.gb", "out.gff3", "out.tsv")}
    ta.write_genbank(records, hits, paths["out.gb"])
    ta.write_gff3(records, hits, paths["out.gff3"])
    ta.write_tsv(hits, paths["out.tsv"])
    maps = ta.draw_maps(records, hits, tmp_path / "maps")
    ta.draw_map(record, [h for h in hits if h.record_index == 0], tmp_path / "circle.svg")
    assert not list(tmp_path.glob(".*.part"))

    # GenBank, with Biopython: each hit a feature at its place, the record circular.
    with paths["out.gb"].open() as handle:
        back = list(SeqIO.parse(handle, "genbank"))
    assert [r.id for r in back] == ["pPLANT.1", "piece"]
    assert back[0].annotations["topology"] == "circular"
    assert str(back[0].seq) == str(record.seq)
    for hit in hits:
        feature = next(
            f
            for f in back[hit.record_index].features
            if f.location == hit.location() and f.qualifiers["label"] == [hit.feature.name]
        )
        assert feature.type == hit.feature.type
        assert hit.summary() in feature.qualifiers["note"]
    origin = next(f for f in back[0].features if f.qualifiers["label"] == ["origin"])
    assert 'spans the origin; "odd" = name, 100%' in origin.qualifiers["note"]

    # GFF3, with gffutils: escaped attributes come back as written; the hit
    # across the origin ends past the record's length.
    text = paths["out.gff3"].read_text()
    assert text.startswith("##gff-version 3\n##sequence-region pPLANT.1 1 3000\n##sequence-region piece 1 1500\n")
    database = gffutils.create_db(str(paths["out.gff3"]), ":memory:", merge_strategy="error")
    region = next(database.features_of_type("region"))
    assert (region.seqid, region.start, region.end, region["Is_circular"]) == ("pPLANT.1", 1, 3000, ["true"])
    rows = sorted(
        (f.seqid, f.attributes["Name"][0], f.start, f.end, f.strand, f.score)
        for f in database.all_features()
        if f.featuretype != "region"
    )
    assert rows == sorted(
        (h.record_id, h.feature.name, h.start, h.end + (LENGTH if h.wraps_origin else 0), h.strand, str(h.score))
        for h in hits
    )
    gff_origin = next(f for f in database.all_features() if f.attributes.get("Name") == ["origin"])
    assert gff_origin.featuretype == "origin_of_replication"
    assert gff_origin.attributes["Note"] == ['spans the origin; "odd" = name, 100%']
    assert gff_origin.attributes["cigar"] == [next(h.cigar for h in hits if h.feature.name == "origin")]

    # TSV, with csv: a header row, then a row per hit.
    with paths["out.tsv"].open(newline="") as handle:
        table = list(csv.DictReader(handle, delimiter="\t"))
    assert list(table[0]) == list(ta.TSV_COLUMNS)
    assert [(r["record"], r["feature"], int(r["start"]), int(r["end"]), r["strand"], r["location"]) for r in table] == [
        (h.record_id, h.feature.name, h.start, h.end, h.strand, h.insdc_location()) for h in hits
    ]

    # Pictures: a square circular map and a wide linear one, of a fixed size.
    assert [p.name for p in maps] == ["pPLANT.1.png", "piece.png"]
    with Image.open(maps[0]) as circular, Image.open(maps[1]) as straight:
        assert (circular.format, circular.size) == ("PNG", (800, 800))
        assert (straight.format, straight.size) == ("PNG", (1200, 400))
    svg = ElementTree.parse(tmp_path / "circle.svg").getroot()
    assert svg.tag.endswith("svg") and (svg.get("width"), svg.get("height")) == ("576pt", "576pt")


def test_writers_take_streams_and_refuse_hits_of_other_records(planted):
    record, features, _ = planted
    hits = ta.annotate(record, features)
    stream = io.StringIO()
    ta.write_tsv(hits, stream)
    assert stream.getvalue().count("\n") == len(hits) + 1
    other = SeqRecord(record.seq, id="other")
    with pytest.raises(ValueError, match="not from these records"):
        ta.write_gff3([other], hits, io.StringIO())


def test_a_failed_write_leaves_nothing_behind(tmp_path):
    done = tmp_path / "done.txt"
    with pytest.raises(RuntimeError):
        with ta.Outputs() as outputs:
            with outputs.text(done) as handle:
                handle.write("complete\n")
            with outputs.text(tmp_path / "half.txt") as handle:
                handle.write("half")
                raise RuntimeError("disk full")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    "features, message",
    [
        (["ACGTNNACGTRY", "ACGTE"], r"feature 1 \('feature_1'\): letter 'E' at position 5"),
        ([""], "empty sequence"),
        ([], "no features"),
    ],
)
def test_features_given_in_python_are_checked(features, message):
    with pytest.raises(ta.AnnotateError, match=message):
        ta.annotate(["ACGTACGTACGTACGT"], features)


def test_the_module_installs_without_dependencies():
    """Everything the annotator needs comes with an extra."""
    requirements = requires("tessaly") or []
    assert requirements
    assert all("extra ==" in requirement for requirement in requirements)
