"""Time gene_feature_detector with 1 and 2 worker threads.

The parent writes a 10,000-letter random sequence and a feature file of 200
features of 20 to 3,000 letters: a quarter of them are stretches of the
sequence with mutations (about 90% identity), half of those planted as their
reverse complement; the rest are unrelated random DNA. Each thread count runs
in a child interpreter of its own, which calls the detector several times;
the parent reports the median time, the speed-up over one thread, the cells
filled per second (both orientations of every feature: 2 * n * sum of
feature lengths) and the child's peak RSS.

    python bench/bench_detector.py
    python bench/bench_detector.py --threads 1,2,4 --repeats 5 --features 100
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import tempfile

import common

MIN_SIMILARITY = 0.7


def write_inputs(folder: str, seq_len: int, count: int, seed: int) -> tuple[str, str, dict[str, int]]:
    rng = random.Random(seed)
    seq = common.random_dna(seq_len, rng)
    features: list[str] = []
    planted = {"forward": 0, "reverse": 0}
    for k in range(count):
        length = rng.randint(20, 3000)
        if k % 4 == 0:
            start = rng.randint(0, seq_len - length)
            text = common.mutate(seq[start : start + length], rng)
            if k % 8 == 0:
                text = common.reverse_complement(text)
                planted["reverse"] += 1
            else:
                planted["forward"] += 1
        else:
            text = common.random_dna(length, rng)
        features.append(text)
    seq_path = os.path.join(folder, "seq.txt")
    feature_path = os.path.join(folder, "features.csv")
    with open(seq_path, "w") as out:
        out.write(seq)
    with open(feature_path, "w") as out:
        out.write("id,seq,note\n")
        for k, text in enumerate(features):
            out.write(f"f{k},{text},\"length {len(text)}\"\n")
    planted["cells"] = 2 * seq_len * sum(len(t) for t in features)
    return seq_path, feature_path, planted


def child(seq_path: str, feature_path: str, threads: int, repeats: int) -> None:
    import tessaly

    with open(seq_path) as f:
        seq = f.read()
    scores = common.DEFAULT_SCORES
    seconds, hits = common.time_runs(
        lambda: tessaly.gene_feature_detector(seq, feature_path, threads, *scores, MIN_SIMILARITY),
        repeats,
        budget_seconds=900.0,
    )
    forward = sum(1 for h in hits if h[2])
    common.child_report({"seconds": seconds, "hits": len(hits), "forward": forward})


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", default="1,2", help="comma-separated worker counts (default 1,2)")
    parser.add_argument("--repeats", type=int, default=3, help="calls per thread count (default 3)")
    parser.add_argument("--length", type=int, default=10_000, help="letters of the sequence (default 10000)")
    parser.add_argument("--features", type=int, default=200, help="features in the file (default 200)")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--child", nargs=4, metavar=("SEQ", "FEATURES", "THREADS", "REPEATS"), help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        seq_path, feature_path, threads, repeats = args.child
        child(seq_path, feature_path, int(threads), int(repeats))
        return

    thread_counts = [int(t) for t in args.threads.split(",")]
    with tempfile.TemporaryDirectory(prefix="tessaly-bench-") as folder:
        seq_path, feature_path, facts = write_inputs(folder, args.length, args.features, args.seed)
        print(common.machine_summary())
        print(
            f"sequence {args.length} letters, {args.features} features of 20 to 3000 letters "
            f"({facts['forward']} planted forward, {facts['reverse']} reverse-complemented), "
            f"scores {common.DEFAULT_SCORES}, min_similarity {MIN_SIMILARITY}, "
            f"{facts['cells'] / 1e9:.2f} G cells per call\n"
        )
        rows = []
        base = None
        for threads in thread_counts:
            res = common.run_child(
                [sys.executable, __file__, "--child", seq_path, feature_path, str(threads), str(args.repeats)]
            )
            if res.returncode != 0:
                print(res.output, file=sys.stderr)
                rows.append([str(threads), "failed", "", "", "", ""])
                continue
            p = res.payload
            seconds = common.median(p["seconds"])
            base = base if base is not None else seconds
            rows.append(
                [
                    str(threads),
                    common.fmt_seconds(seconds),
                    f"{base / seconds:.2f}x",
                    common.fmt_rate(facts["cells"] / seconds) + " cells/s",
                    f"{p['hits']} ({p['forward']} forward)",
                    common.fmt_mib(p["peak_rss"]),
                ]
            )
        headers = ["threads", "median time", "speed-up", "fill rate", "hits", "peak RSS (MiB)"]
        print(common.markdown_table(headers, rows, right_from=1))


if __name__ == "__main__":
    main()
