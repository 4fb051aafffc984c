"""Compare two builds of tessaly on many seeded random calls.

A change of how the engine reads, stores or computes must leave every result
as it was. This script makes the same seeded calls of the six aligners and the
feature detector against one build and records a digest of each result (or of
the exception it raised); a second run against another build, compared with
the first, names every call whose result differs.

    # record with the last landed build, then with the new one
    python tools/compare_builds.py record --module-dir /path/to/old old.pkl
    python tools/compare_builds.py record --module-dir build/dev new.pkl
    python tools/compare_builds.py compare old.pkl new.pkl

--module-dir is put first on sys.path, so that `import tessaly` takes the .so
found there. The calls mix plain bases with every IUPAC letter, lower case,
U, letters outside ASCII, invalid letters and empty partners; related pairs
(one a mutated copy of the other) make long walks, and --large adds pairs of
a few thousand letters, big enough for the table-saving fill strategies.
MemoryError messages are compared with their byte figures blanked, since the
size a call would need may change with how the engine stores it.
"""

from __future__ import annotations

import argparse
import hashlib
import os
import pickle
import random
import re
import sys
import tempfile

ALIGNERS = (
    "gotoh_local_align",
    "gotoh_local_global_align",
    "gotoh_semi_global_align",
)
ENUMERATORS = (
    "gotoh_local_align_all",
    "gotoh_local_global_align_all",
    "gotoh_semi_global_align_all",
)

COMMON = "ACGT" * 8 + "acgt" * 2 + "Uu"
RARE = "RYSWKMBDHVNrysw kmbdhvn-.Xx".replace(" ", "")
OUTSIDE_ASCII = "éü\u00e7\u4e2d\U0001F600"
INVALID = "ZEJ*1 "


def letters(rng: random.Random, n: int, odd: float, bad: float = 0.0) -> str:
    out = []
    for _ in range(n):
        roll = rng.random()
        if roll < bad:
            out.append(rng.choice(INVALID + OUTSIDE_ASCII))
        elif roll < odd:
            out.append(rng.choice(RARE))
        else:
            out.append(rng.choice(COMMON))
    return "".join(out)


def mutate(rng: random.Random, seq: str, rate: float) -> str:
    out = []
    for ch in seq:
        roll = rng.random()
        if roll < rate / 3:
            continue
        if roll < 2 * rate / 3:
            out.append(rng.choice("ACGT"))
        elif roll < rate:
            out.append(ch)
            out.append(rng.choice("ACGT"))
        else:
            out.append(ch)
    return "".join(out)


def scores(rng: random.Random) -> tuple[int, int, int, int]:
    kind = rng.random()
    if kind < 0.5:
        return (2, -3, -5, -2)
    if kind < 0.8:
        return (rng.randint(-1, 6), rng.randint(-6, 2), rng.randint(-8, 1), rng.randint(-4, 1))
    # large magnitudes: the wide lanes and the hand-overs between them
    big = rng.choice((100, 1000, 30000, 2**20, 2**31 - 1))
    return (rng.randint(0, big), -rng.randint(0, big), -rng.randint(0, big), -rng.randint(0, big))


def pair(rng: random.Random, maxlen: int) -> tuple[str, str]:
    odd = rng.choice((0.0, 0.0, 0.05, 0.3))
    bad = 0.002 if rng.random() < 0.1 else 0.0
    n = rng.randint(0, maxlen) if rng.random() > 0.05 else 0
    a = letters(rng, n, odd, bad)
    if rng.random() < 0.5 and a:
        b = mutate(rng, a, rng.choice((0.01, 0.05, 0.2)))
        lo = rng.randint(0, len(b))
        b = b[lo:lo + rng.randint(0, len(b))] if rng.random() < 0.3 else b
    else:
        b = letters(rng, rng.randint(0, maxlen), odd, bad)
    return (a, b) if rng.random() < 0.5 else (b, a)


def digest(value: object) -> str:
    return hashlib.sha256(repr(value).encode("utf-8", "surrogatepass")).hexdigest()


def outcome(func, *args) -> str:
    try:
        return "ok " + digest(func(*args))
    except MemoryError as exc:
        return "MemoryError " + re.sub(r"[0-9][0-9,._]*", "#", str(exc))
    except BaseException as exc:  # noqa: BLE001 - the module's own panic type derives from BaseException
        if isinstance(exc, KeyboardInterrupt):
            raise
        return f"{type(exc).__name__} {exc}"


def calls(seed: int, count: int, maxlen: int, large: int):
    rng = random.Random(seed)
    for i in range(count):
        a, b = pair(rng, maxlen)
        sc = scores(rng)
        for name in ALIGNERS:
            yield (f"{seed}:{i}:{name}", name, (a, b) + sc)
        if len(a) <= 40 and len(b) <= 40 and rng.random() < 0.5:
            for name in ENUMERATORS:
                yield (f"{seed}:{i}:{name}", name, (a, b) + sc)
    for i in range(large):
        n = rng.choice((1500, 3000, 5000))
        a = letters(rng, n, 0.0)
        b = mutate(rng, a, rng.choice((0.01, 0.05))) if rng.random() < 0.7 else letters(rng, rng.randint(1, 2 * n), 0.0)
        sc = scores(rng) if rng.random() < 0.3 else (2, -3, -5, -2)
        for name in ALIGNERS:
            yield (f"{seed}:large{i}:{name}", name, (a, b) + sc)


def detector_calls(seed: int, count: int, folder: str):
    rng = random.Random(seed * 7919 + 1)
    for i in range(count):
        seq = letters(rng, rng.randint(0, 4000), rng.choice((0.0, 0.02)))
        features = []
        for _ in range(rng.randint(0, 6)):
            if seq and rng.random() < 0.6:
                lo = rng.randint(0, len(seq) - 1)
                feat = mutate(rng, seq[lo:lo + rng.randint(1, 400)], 0.05)
            else:
                feat = letters(rng, rng.randint(0, 300), 0.0)
            features.append(feat)
        path = os.path.join(folder, f"features_{seed}_{i}.csv")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write("name,seq\n")
            for k, feat in enumerate(features):
                handle.write(f"f{k},{feat}\n")
        args = (seq, path, rng.randint(1, 3)) + scores(rng) + (rng.choice((0.0, 0.5, 0.8, 0.95)),)
        yield (f"{seed}:detector{i}", args)


def record(args: argparse.Namespace) -> None:
    sys.path.insert(0, os.path.abspath(args.module_dir))
    import tessaly

    print("module:", tessaly.__file__, file=sys.stderr)
    results: dict[str, str] = {}
    for seed in args.seeds:
        for key, name, call_args in calls(seed, args.count, args.maxlen, args.large):
            results[key] = outcome(getattr(tessaly, name), *call_args)
        with tempfile.TemporaryDirectory() as folder:
            for key, call_args in detector_calls(seed, args.detector, folder):
                results[key] = outcome(tessaly.gene_feature_detector, *call_args)
    with open(args.out, "wb") as handle:
        pickle.dump(results, handle)
    print(f"{len(results)} calls recorded in {args.out}", file=sys.stderr)


def compare(args: argparse.Namespace) -> int:
    with open(args.old, "rb") as handle:
        old = pickle.load(handle)
    with open(args.new, "rb") as handle:
        new = pickle.load(handle)
    differ = [key for key in old if old[key] != new.get(key)]
    missing = [key for key in new if key not in old]
    for key in differ[:20]:
        print(f"DIFFERS {key}\n  old: {old[key]}\n  new: {new.get(key)}")
    print(f"{len(old)} calls, {len(differ)} differ, {len(missing)} only in the new record")
    return 1 if differ or missing else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    rec = sub.add_parser("record", help="make the calls and record their results")
    rec.add_argument("out")
    rec.add_argument("--module-dir", required=True, help="folder holding the tessaly build to import")
    rec.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3, 4])
    rec.add_argument("--count", type=int, default=1500, help="random pairs per seed")
    rec.add_argument("--maxlen", type=int, default=300)
    rec.add_argument("--large", type=int, default=6, help="pairs of thousands of letters per seed")
    rec.add_argument("--detector", type=int, default=10, help="detector calls per seed")
    cmp_ = sub.add_parser("compare", help="compare two records")
    cmp_.add_argument("old")
    cmp_.add_argument("new")
    args = parser.parse_args()
    if args.command == "record":
        record(args)
        return 0
    return compare(args)


if __name__ == "__main__":
    sys.exit(main())
