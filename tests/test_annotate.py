"""tessaly_annotate's Python API: placing hits on records (circular ones
across their origin), and every output format read back by an independent
reader."""

from __future__ import annotations

import csv
import io
import random
import warnings
import xml.etree.ElementTree as ElementTree
from importlib.metadata import requires
from pathlib import Path

import pytest

pytest.importorskip("Bio", reason="the annotate extra is not installed")

from Bio import SeqIO  # noqa: E402
from Bio.Seq import Seq  # noqa: E402
from Bio.SeqRecord import SeqRecord  # noqa: E402

import tessaly_annotate as ta  # noqa: E402

LENGTH = 3000
PLASMIDS = Path(__file__).resolve().parent / "data" / "plasmids"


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


def test_every_format_reads_back_with_an_independent_reader(tmp_path, planted, request):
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
    request.addfinalizer(database.conn.close)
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

    # Pictures: a circular map and a wide linear one.
    assert [p.name for p in maps] == ["pPLANT.1.png", "piece.png"]
    with Image.open(maps[0]) as circular, Image.open(maps[1]) as straight:
        assert circular.format == straight.format == "PNG"
        assert circular.size[0] >= 420 and straight.size[0] > 2 * straight.size[1]
    view, boxes = svg_text_boxes(tmp_path / "circle.svg")
    assert {"origin", "early", "twice", "pPLANT.1 (3,000 bp, circular)"} <= {text for text, _ in boxes}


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


# ---------------------------------------------------------------------------
# Qualifiers, spliced features and one entry per place


def gffutils_database(path, request):
    gffutils = pytest.importorskip("gffutils")
    database = gffutils.create_db(str(path), ":memory:", merge_strategy="create_unique")
    request.addfinalizer(database.conn.close)
    return database


def test_qualifiers_with_line_breaks_tabs_and_quotes_read_back(tmp_path, planted, request):
    """GFF3 escapes and TSV quotes such values, so they come back exactly;
    a GenBank qualifier cannot hold a line break or a tab, so each is a
    space there, and the file stays readable, by Biopython and by the tool."""
    record, features, _ = planted
    awkward = {"name": "two\tparts", "note": "first\nsecond\r\nthird", "quote": 'say "hi"; a=b, 100%'}
    feature = ta.Feature(
        awkward["name"], features[1].seq, "promoter", (("note", awkward["note"]), ("quote", awkward["quote"]))
    )
    hits = ta.annotate([record], [feature])
    assert len(hits) == 1
    ta.write_genbank([record], hits, tmp_path / "out.gb")
    ta.write_gff3([record], hits, tmp_path / "out.gff3")
    ta.write_tsv(hits, tmp_path / "out.tsv")

    back = SeqIO.read(tmp_path / "out.gb", "genbank").features[-1].qualifiers
    assert back["label"] == ["two parts"]
    assert back["note"][0] == "first second third"
    assert back["quote"] == [awkward["quote"]]
    assert [f.name for f in ta.read_features(tmp_path / "out.gb")] == ["two parts"]

    gff = next(gffutils_database(tmp_path / "out.gff3", request).all_features(featuretype="promoter"))
    assert gff.attributes["Name"] == [awkward["name"]]
    assert gff.attributes["Note"] == [awkward["note"]]
    assert gff.attributes["quote"] == [awkward["quote"]]

    with (tmp_path / "out.tsv").open(newline="") as handle:
        assert [row["feature"] for row in csv.DictReader(handle, delimiter="\t")] == [awkward["name"]]


def plant(body: list, seq: str, start: int) -> None:
    """Put `seq` into `body` from 1-based `start`."""
    body[start - 1 : start - 1 + len(seq)] = seq


@pytest.fixture(scope="module")
def spliced_genome(tmp_path_factory):
    """A 20 kb GenBank record with spliced genes, as a database, and another
    record with the same genes planted elsewhere (introns of other lengths,
    another random background), with the locations expected there:

    - "petB": three exons on the - strand, the first of 8 letters, too short
      to be searched alone;
    - "ndhA": two exons on the + strand, annotated as gene and as CDS at the
      same place (one entry, a CDS);
    - "rps12": trans-spliced, its first exon far away on the other strand;
    - an unnamed CDS with a locus_tag and no other name.
    """
    from Bio.SeqFeature import CompoundLocation, SeqFeature, SimpleLocation

    rng = random.Random(1512)
    exons = {
        name: [random_dna(rng, n) for n in sizes]
        for name, sizes in {"petB": (8, 640, 420), "ndhA": (550, 540), "rps12": (114, 232, 26)}.items()
    }
    tagged = random_dna(rng, 300)

    def build(places):
        body = list(random_dna(rng, 20000))
        found = {}
        for name, where in places.items():
            pieces = []
            for part, (start, strand) in zip(exons[name], where):
                plant(body, part if strand == 1 else ta.reverse_complement(part), start)
                pieces.append(SimpleLocation(start - 1, start - 1 + len(part), strand))
            found[name] = CompoundLocation(pieces)
        return "".join(body), found

    source_seq, source = build(
        {
            "petB": [(6000, -1), (4500, -1), (3000, -1)],
            "ndhA": [(8000, 1), (9500, 1)],
            "rps12": [(17000, -1), (12000, 1), (12800, 1)],
        }
    )
    body = list(source_seq)
    plant(body, tagged, 15001)
    record = SeqRecord(
        Seq("".join(body)), id="donor", name="donor", annotations={"molecule_type": "DNA", "topology": "circular"}
    )
    record.features = [
        SeqFeature(source["petB"], type="gene", qualifiers={"gene": ["petB"]}),
        SeqFeature(source["petB"], type="CDS", qualifiers={"gene": ["petB"], "product": ["cytochrome b6"]}),
        SeqFeature(source["ndhA"], type="gene", qualifiers={"gene": ["ndhA"]}),
        SeqFeature(source["ndhA"], type="CDS", qualifiers={"product": ["NADH dehydrogenase subunit 1"]}),
        SeqFeature(source["rps12"], type="CDS", qualifiers={"gene": ["rps12"], "trans_splicing": [""]}),
        SeqFeature(SimpleLocation(15000, 15300, 1), type="CDS", qualifiers={"locus_tag": ["ORF_77"]}),
    ]
    path = tmp_path_factory.mktemp("spliced") / "donor.gb"
    SeqIO.write(record, path, "genbank")

    target_seq, expected = build(
        {
            "petB": [(9000, -1), (8200, -1), (6100, -1)],
            "ndhA": [(1000, 1), (1900, 1)],
            "rps12": [(2600, 1), (15000, -1), (14500, -1)],
        }
    )
    target = SeqRecord(Seq(target_seq), id="target", annotations={"topology": "linear"})
    # On a circular record, across the origin.
    round_seq, round_expected = build({"ndhA": [(19300, 1), (300, 1)], "petB": [(2000, -1), (1000, -1), (18500, -1)]})
    round_target = SeqRecord(Seq(round_seq), id="round", annotations={"topology": "circular"})
    return path, target, expected, round_target, round_expected


def test_spliced_features_are_found_part_by_part_and_reported_with_a_join(tmp_path, spliced_genome, request):
    path, target, expected, round_target, round_expected = spliced_genome
    database = ta.read_features(path)
    assert [(f.name, f.type, len(f.parts), f.trans_spliced) for f in database] == [
        ("petB", "CDS", 3, False),
        ("ndhA", "CDS", 2, False),
        ("rps12", "CDS", 3, True),
        ("ORF_77", "CDS", 0, False),
    ]
    assert database[2].part_strands == (1, -1, -1)
    everything = ta.read_features(path, all_types=True)
    assert [(f.name, f.type) for f in everything] == [
        ("petB", "gene"),
        ("petB", "CDS"),
        ("ndhA", "gene"),
        ("NADH dehydrogenase subunit 1", "CDS"),
        ("rps12", "CDS"),
        ("ORF_77", "CDS"),
    ]

    hits = ta.annotate([target], database[:3])
    by_name = {hit.feature.name: hit for hit in hits}
    assert len(hits) == 3
    for name, location in expected.items():
        hit = by_name[name]
        assert hit.location() == location, name
        assert str(hit.location().extract(target.seq)) == "".join(
            database[[f.name for f in database].index(name)].parts
        )
        assert hit.similarity == 1.0
    assert by_name["petB"].insdc_location() == "complement(join(6100..6519,8200..8839,9000..9007))"
    assert by_name["rps12"].insdc_location() == "join(2600..2713,complement(15000..15231),complement(14500..14525))"
    assert by_name["rps12"].strand == "."
    # The parts must lie close enough together, unless trans-spliced.
    assert [h.feature.name for h in ta.annotate([target], database[:3], max_intron=300)] == ["rps12"]

    # Parts in order across the origin of a circular record: the hit ends
    # before it starts, as any hit across the origin does.
    around = {hit.feature.name: hit for hit in ta.annotate([round_target], database[:2])}
    assert {name: hit.location() for name, hit in around.items()} == round_expected
    assert [(h.start, h.end, h.insdc_location()) for h in around.values()] == [
        (18500, 2007, "complement(join(18500..18919,1000..1639,2000..2007))"),
        (19300, 839, "join(19300..19849,300..839)"),
    ]

    # Each format carries the whole join.
    ta.write_tsv(hits, tmp_path / "out.tsv")
    ta.write_gff3([target], hits, tmp_path / "out.gff3")
    ta.write_genbank([target], hits, tmp_path / "out.gb")
    with (tmp_path / "out.tsv").open(newline="") as handle:
        rows = {row["feature"]: row for row in csv.DictReader(handle, delimiter="\t")}
    assert rows["petB"]["location"] == by_name["petB"].insdc_location()
    assert (rows["petB"]["start"], rows["petB"]["end"], rows["petB"]["strand"]) == ("6100", "9007", "-")
    back = SeqIO.read(tmp_path / "out.gb", "genbank")
    assert sorted(str(f.location) for f in back.features) == sorted(str(location) for location in expected.values())
    gff = gffutils_database(tmp_path / "out.gff3", request)
    lines = sorted((f.start, f.end, f.strand) for f in gff.all_features() if f.attributes["Name"] == ["petB"])
    assert lines == [(6100, 6519, "-"), (8200, 8839, "-"), (9000, 9007, "-")]


# ---------------------------------------------------------------------------
# Maps


def svg_text_boxes(path):
    """The view box of an SVG file and (text, box) of every text in it, the
    box as (left, top, right, bottom), measured from the glyphs' outlines."""
    import re

    from matplotlib.font_manager import FontProperties
    from matplotlib.textpath import TextPath

    root = ElementTree.parse(path).getroot()
    left, top, width, height = (float(v) for v in root.get("viewBox").split())
    boxes = []
    for element in root.iter("{http://www.w3.org/2000/svg}text"):
        style = element.get("style", "")
        size = float(re.search(r"font(?:-size)?: ([\d.]+)px", style).group(1))  # either way matplotlib writes it
        text = "".join(element.itertext())
        extent = TextPath((0, 0), text, size=size, prop=FontProperties(family=["DejaVu Sans"])).get_extents()
        anchor = re.search(r"text-anchor: (\w+)", style)
        shift = {"start": 0.0, "middle": -extent.width / 2, "end": -extent.width}[
            anchor.group(1) if anchor else "start"
        ]
        x, y = float(element.get("x")) + shift, float(element.get("y"))
        boxes.append((text, (x + extent.x0, y - extent.y1, x + extent.x1, y - extent.y0)))
    return (left, top, left + width, top + height), boxes


def assert_readable(path):
    (left, top, right, bottom), boxes = svg_text_boxes(path)
    for text, (x0, y0, x1, y1) in boxes:
        assert left <= x0 and x1 <= right and top <= y0 and y1 <= bottom, f"{text!r} leaves the picture"
    for i, (text, a) in enumerate(boxes):
        for other, b in boxes[i + 1 :]:
            assert not (a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]), f"{text!r} overlaps {other!r}"
    return [text for text, _ in boxes]


@pytest.fixture(scope="module")
def crowded():
    """A 154 kb circular record with 120 hits, made directly rather than
    searched: clusters of short features, long genes, both strands, one
    across the origin, names of every length."""
    rng = random.Random(154)
    length = 154000
    record = SeqRecord(Seq("A" * length), id="crowded", annotations={"topology": "circular"})
    kinds = ["CDS", "gene", "tRNA", "rRNA", "promoter", "misc_feature"]
    hits = []
    for number in range(120):
        size = rng.choice([40, 80, 300, 1200, 3000])
        start = rng.randint(1, length) if number % 3 else rng.randint(60000, 64000)  # a crowded stretch
        end = (start + size - 2) % length + 1
        name = rng.choice(["psbA", "trnH-GUG", "ycf", "rps12 intron 2", "hypothetical protein"]) + str(number)
        hits.append(
            ta.Hit(
                "crowded",
                0,
                length,
                ta.Feature(name, "ACGT" * 10, rng.choice(kinds)),
                start,
                end,
                rng.choice("+-"),
                10,
                1.0,
                10,
                10,
                "10=",
            )
        )
    return record, sorted(hits, key=lambda h: h.start)


def test_maps_keep_every_label_inside_the_picture_and_apart(tmp_path, crowded):
    record, hits = crowded
    for circular in (True, False):
        path = tmp_path / f"crowded-{circular}.svg"
        ta.draw_map(record, hits, path, circular=circular)
        texts = assert_readable(path)
        assert {hit.feature.name for hit in hits} <= set(texts)
        assert {"CDS", "tRNA", "misc_feature"} <= set(texts)  # the legend
        assert sum(text.endswith(" kb") for text in texts) >= 4  # the ticks

    # The six hits of a plasmid from the repository, searched for real.
    from Bio import BiopythonParserWarning

    with warnings.catch_warnings():  # their features across the origin
        warnings.simplefilter("ignore", BiopythonParserWarning)
        plasmids = ta.read_records(PLASMIDS / "addgene-plasmid-39296-sequence-49545.gbk")
        found = ta.annotate(plasmids, PLASMIDS / "addgene-plasmid-11664-sequence-180430.gbk")
    assert len(found) == 6
    ta.draw_map(plasmids[0], found, tmp_path / "plasmid.svg")
    assert {"ori", "AmpR", "AmpR promoter", "3,800"} <= set(assert_readable(tmp_path / "plasmid.svg"))


def test_progress_advances_inside_a_large_record(monkeypatch):
    from tessaly_annotate import _search

    rng = random.Random(9)
    seq = random_dna(rng, 3000)
    steps = []
    monkeypatch.setattr(_search, "LARGE_RECORD", 1000)
    monkeypatch.setattr(_search._Progress, "advance", lambda self, n: steps.append(n))
    features = [seq[i : i + 40] for i in range(0, 400, 40)]
    hits = ta.annotate([seq], features, threads=2, progress=False)
    assert steps == [2] * 5
    monkeypatch.setattr(_search, "LARGE_RECORD", 10**9)
    assert ta.annotate([seq], features, threads=2) == hits
