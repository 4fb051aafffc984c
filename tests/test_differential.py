"""The six aligners against the reference model on seeded random inputs, and
an independent re-scoring of the alignments they return."""

import random

import pytest

import reference
import tessaly

NAMES = list(reference.ALIGNERS)

# Mostly plain bases, with every kind of IUPAC letter, lower case, U and the
# gap-like letters mixed in.
COMMON = "ACGT" * 6 + "acgt" * 2 + "Uu"
RARE = "RYSWKMBDHVNrysw kmbdhvn-.Xx".replace(" ", "")
INVALID = "ZEJ*1 é"

# Enumerations larger than this are compared only through the best functions.
MAX_PATHS = 3000


def random_sequence(rng, allow_invalid):
    letters = []
    for _ in range(rng.randint(0, 8)):
        roll = rng.random()
        if allow_invalid and roll < 0.02:
            letters.append(rng.choice(INVALID))
        elif roll < 0.25:
            letters.append(rng.choice(RARE))
        else:
            letters.append(rng.choice(COMMON))
    return "".join(letters)


def small_case(seed):
    rng = random.Random(seed)
    return (random_sequence(rng, True), random_sequence(rng, True),
            rng.randint(-1, 5), rng.randint(-4, 2), rng.randint(-4, 1), rng.randint(-3, 2))


def huge_case(seed):
    # Scores that make the sums wrap around the signed 64-bit range.
    rng = random.Random(seed)
    big = [2**63 - 1, -(2**63), 2**62, -(2**62), 2**62 + 1, 3 * 2**61, -(3 * 2**61), 0, 1, -1]
    score = lambda: rng.choice(big) if rng.random() < 0.7 else rng.randint(-(2**63), 2**63 - 1)  # noqa: E731
    return (random_sequence(rng, False), random_sequence(rng, False), score(), score(), score(), score())


def outcome(function, args):
    """The result of a call, or ("failure", message) for an internal failure."""
    try:
        return function(*args)
    except reference.AlignmentFailure as e:
        return ("failure", str(e))
    except BaseException as e:
        if type(e).__name__ != "PanicException":
            raise
        return ("failure", str(e))


def compare_with_model(args):
    seq1, seq2, *scores = args
    compared_all = True
    for name in NAMES:
        if name.endswith("_all"):
            try:
                st = reference.fill(reference.FLAVOUR_OF[name], *args)
            except reference.AlignmentFailure:
                pass
            else:
                if reference.total_paths(st) > MAX_PATHS:
                    compared_all = False
                    continue
        expected = outcome(reference.ALIGNERS[name], args)
        actual = outcome(getattr(tessaly, name), args)
        assert actual == expected, f"{name}{args!r}"
    return compared_all


@pytest.mark.parametrize("seed", range(400))
def test_small_random_cases(seed):
    compare_with_model(small_case(seed))


def test_small_random_cases_mostly_enumerate():
    # Keep the generator honest: the _all functions must be compared on most
    # of the cases above, not skipped for their size.
    compared = sum(compare_with_model(small_case(seed)) for seed in range(0, 400, 10))
    assert compared >= 30


@pytest.mark.parametrize("seed", range(60))
def test_wrapping_scores(seed):
    compare_with_model(huge_case(seed))


def related_case(seed):
    # A mutated copy of a stretch of seq1 as seq2: long paths with real gaps.
    rng = random.Random(50_000 + seed)
    seq1 = "".join(rng.choice("ACGTN") for _ in range(rng.randint(20, 80)))
    start = rng.randint(0, len(seq1) // 3)
    seq2 = []
    for letter in seq1[start:start + rng.randint(10, len(seq1))]:
        roll = rng.random()
        if roll < 0.06:
            continue
        seq2.append(rng.choice("ACGT") if roll < 0.12 else letter)
        if roll > 0.95:
            seq2.append(rng.choice("acgt"))
    return (seq1, "".join(seq2), rng.randint(1, 5), rng.randint(-4, 0), rng.randint(-4, 0), rng.randint(-2, 0))


@pytest.mark.parametrize("seed", range(30))
def test_related_random_cases(seed):
    compare_with_model(related_case(seed))


def vector_sized_case(seed):
    # At least 4,096 cells, so the vector fill kernels run; scores scaled so
    # that some calls leave 16-bit and 32-bit lanes.
    rng = random.Random(90_000 + seed)
    alphabet = rng.choice(["ACGT", "AC", "ACGTNRY-.x", "acgtu"])
    n = rng.randint(40, 120)
    m = max(4096 // n + 1, rng.randint(40, 120))
    seq1 = "".join(rng.choice(alphabet) for _ in range(n))
    if rng.random() < 0.5:
        seq2 = "".join(rng.choice(alphabet) for _ in range(m))
    else:
        start = rng.randint(0, n // 2)
        seq2 = "".join(c if rng.random() > 0.1 else rng.choice(alphabet) for c in seq1[start:start + m])
    scale = rng.choice([1, 1, 100, 1000, 2**14, 2**30, 2**40])
    scores = [rng.randint(-2, 5), rng.randint(-4, 2), rng.randint(-4, 1), rng.randint(-3, 2)]
    return (seq1, seq2, *(x * scale for x in scores))


@pytest.mark.parametrize("seed", range(40))
def test_vector_sized_cases(seed):
    compare_with_model(vector_sized_case(seed))


# Letters outside ASCII, of two, three and four bytes in UTF-8. None is an
# IUPAC code, so a call that compares one fails and names it; but nothing is
# compared when either sequence is empty, and the local-global functions then
# report every letter of a non-empty seq2 against a gap, as written.
WIDE = "éЖ≠漢😀𝔸"


def wide_case(seed):
    rng = random.Random(70_000 + seed)

    def sequence(length):
        return "".join(rng.choice(WIDE) if rng.random() < 0.3 else rng.choice(COMMON + RARE)
                       for _ in range(length))

    seq1 = sequence(rng.randint(1, 8))
    seq2 = sequence(rng.randint(1, 8) if rng.random() < 0.9 else rng.randint(100, 200))
    roll = rng.random()
    if roll < 0.4:
        seq1 = ""
    elif roll < 0.6:
        seq1, seq2 = seq2, ""
    return (seq1, seq2, rng.randint(-1, 5), rng.randint(-4, 2), rng.randint(-4, 1), rng.randint(-3, 0))


WIDE_CASES = [
    ("", "RAyYbé0k", 5, -2, 0, -2),
    ("", "Ж", 4, -4, -6, 0),
    ("", "a😀漢éZ", 1, -1, -2, -1),
    ("ACGT", "AC漢GT", 1, -1, -2, -1),
    ("AC𝔸GT", "ACGT", 1, -1, -2, -1),
] + [wide_case(seed) for seed in range(150)]


@pytest.mark.parametrize("args", WIDE_CASES)
def test_letters_outside_ascii(args, capfdbinary):
    # Every letter comes back as the code point written, in the columns and in
    # print_align_map's text, and a failure names the letter met.
    compare_with_model(args)
    for name in NAMES:
        if name.endswith("_all"):
            continue  # the same letters as the best functions, compared above
        result = outcome(getattr(tessaly, name), args)
        if result[0] == "failure":
            continue
        score, alignments = result
        for align_map, _cigar in alignments:
            if align_map:
                tessaly.print_align_map(score, align_map)
                assert capfdbinary.readouterr().out.decode("utf-8") == reference.printed(score, align_map)


def test_letters_outside_ascii_are_both_reported_and_named():
    # Keep the cases honest: many of them return such letters in columns, many
    # fail on one, with every width of letter among them.
    shown, named = set(), set()
    for args in WIDE_CASES:
        result = outcome(reference.gotoh_local_global_align, args)
        if result[0] == "failure":
            named.update(c for c in result[1] if c in WIDE)
        else:
            shown.update(c for align_map, _ in result[1] for column in align_map for c in column[3:5] if c in WIDE)
    assert shown == named == set(WIDE)


# ---------------------------------------------------------------------------
# Re-scoring


def check_alignment(flavour, align_map, seq1, seq2):
    """Every column continues the previous one and shows the letters of its cell."""
    steps = {"diagonal": (1, 1), "up": (1, 0), "left": (0, 1)}
    n, m = len(seq1), len(seq2)
    if not align_map:
        return
    direction, row, col = align_map[0][:3]
    di, dj = steps[direction]
    start = (row - di, col - dj)
    for direction, row, col, a, b, relation in align_map:
        di, dj = steps[direction]
        assert a == (seq1[row - 1] if di else "-")
        assert b == (seq2[col - 1] if dj else "-")
        if direction == "diagonal":
            assert relation == ("|" if reference.bases_match(a, b) else "*")
        else:
            assert relation == " "
    for (_, r0, c0, *_), (direction, r1, c1, *_) in zip(align_map, align_map[1:]):
        assert (r1 - r0, c1 - c0) == steps[direction]
    end = align_map[-1][1:3]
    if flavour == reference.LOCAL_GLOBAL:
        assert start[1] == 0 and end[1] == m
    elif flavour == reference.SEMI_GLOBAL:
        assert 0 in start and (end[0] == n or end[1] == m)


@pytest.mark.parametrize("seed", range(200))
def test_alignments_rescore_to_the_reported_score(seed):
    rng = random.Random(10_000 + seed)
    letters = "ACGT" * 4 + "NRYacgtu"
    seq1 = "".join(rng.choice(letters) for _ in range(rng.randint(0, 12)))
    seq2 = "".join(rng.choice(letters) for _ in range(rng.randint(0, 12)))
    scores = (rng.randint(0, 4), rng.randint(-4, 1), rng.randint(-5, 0), rng.randint(-3, 0))
    if scores[2] == 0 and scores[3] == 0:
        names = [n for n in NAMES if not n.endswith("_all")]  # free gaps: too many paths
    else:
        names = NAMES
    for name in names:
        max_score, alignments = getattr(tessaly, name)(seq1, seq2, *scores)
        flavour = reference.FLAVOUR_OF[name]
        for align_map, _cigar in alignments:
            check_alignment(flavour, align_map, seq1, seq2)
            assert reference.rescore(align_map, *scores) == max_score, (name, seq1, seq2, scores)


# ---------------------------------------------------------------------------
# Inputs of millions of cells: the best functions keep checkpoint rows and
# fill again, in blocks, only the rows their walks pass through; the _all
# functions keep the whole table. The best walk from an end cell is the first
# path the enumeration finds from it.


def long_related_pair(seed, n, m):
    rng = random.Random(seed)
    seq1 = "".join(rng.choice("ACGT") for _ in range(n))
    start = rng.randint(0, n - m)
    seq2 = [c if rng.random() > 0.05 else rng.choice("ACGT") for c in seq1[start:start + m]]
    for _ in range(3):  # a few gaps, away from the ends
        at = rng.randint(m // 4, 3 * m // 4)
        if rng.random() < 0.5:
            del seq2[at:at + rng.randint(1, 12)]
        else:
            seq2[at:at] = rng.choices("ACGT", k=rng.randint(1, 12))
    return seq1, "".join(seq2)


def first_of_each_end_cell(alignments):
    firsts, last_end = [], None
    for align_map, cigar in alignments:
        end = align_map[-1][1:3]
        if end != last_end:
            firsts.append((align_map, cigar))
        last_end = end
    return firsts


@pytest.mark.parametrize("name, seed, n, m", [
    ("gotoh_local_align", 1, 4200, 3900),
    ("gotoh_local_global_align", 2, 9000, 2000),
    ("gotoh_semi_global_align", 3, 4500, 3500),
])
def test_long_inputs_walked_in_blocks(name, seed, n, m):
    seq1, seq2 = long_related_pair(seed, n, m)
    scores = (2, -3, -5, -2)
    best = getattr(tessaly, name)(seq1, seq2, *scores)
    every = getattr(tessaly, name + "_all")(seq1, seq2, *scores)
    assert best[0] == every[0]
    assert best[1] == first_of_each_end_cell(every[1])
    flavour = reference.FLAVOUR_OF[name]
    for align_map, _cigar in best[1]:
        check_alignment(flavour, align_map, seq1, seq2)
        assert reference.rescore(align_map, *scores) == best[0]


def test_blocks_kept_between_calls_change_no_result():
    # A thread keeps the memory of a call's checkpoints and walks for the next
    # calls; what another pair left in it must not show in a result.
    pair, other = long_related_pair(4, 1200, 1100), long_related_pair(5, 1400, 900)
    scores = (2, -3, -5, -2)
    for name in ("gotoh_local_align", "gotoh_local_global_align", "gotoh_semi_global_align"):
        align = getattr(tessaly, name)
        expected = align(*pair, *scores)
        align(*other, *scores)
        assert align(*pair, *scores) == expected
        assert getattr(tessaly, name + "_all")(*other, *scores)[0] == align(*other, *scores)[0]
        assert align(*pair, *scores) == expected
