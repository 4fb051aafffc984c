"""Time gene_feature_detector with 1 and 2 worker threads, and check what it finds.

The parent writes a random sequence and a feature file of features whose
lengths are drawn between --min-len and --max-len. --planted of them (a
quarter by default, spread over the file) are stretches of the sequence with
mutations (about 90% identity), every other one planted as its reverse
complement; the rest are unrelated random DNA. Each thread count runs in a
child interpreter of its own, which calls the detector --repeats times.

The parent reports the median time, the speed-up over the first thread count,
the cells filled per second (both orientations of every feature: 2 * n * sum
of feature lengths), the child's peak RSS, how far that is above the child's
baseline (its resident set after reading the sequence and importing tessaly)
and that rise divided by the number of workers. It then checks the hits of
each thread count: every planted feature must be reported in the orientation
it was planted in, its alignment's first and last rows within --tolerance
letters of the ends of the stretch it was copied from; no unrelated feature
may be reported. A call that raises MemoryError, or a child that dies, is
reported as such. The last line says PASS or FAIL; so does the exit status.

    python bench/bench_detector.py
    python bench/bench_detector.py --threads 1,2,4 --repeats 5 --features 100
    python bench/bench_detector.py --seq-len 5000000 --features 20 --min-len 1000 --max-len 3000 --repeats 1
"""

from __future__ import annotations

import argparse
import json
import os
import random
import sys
import tempfile
from dataclasses import asdict, dataclass
from typing import Any

import common


@dataclass
class Planted:
    start: int  # 0-based start of the stretch in the sequence
    end: int  # one past its last letter
    forward: bool

    def where(self) -> str:
        return f"{'forward' if self.forward else 'reverse'} at {self.start + 1}..{self.end}"


def planted_indices(count: int, planted: int) -> list[int]:
    """`planted` feature indices spread evenly over `count` features."""
    return [i * count // planted for i in range(planted)] if planted else []


def write_inputs(folder: str, args: argparse.Namespace) -> tuple[str, str, list[int], dict[int, Planted]]:
    """The sequence and feature files; the feature lengths and the planted features by index."""
    rng = random.Random(args.seed)
    seq = common.random_dna(args.seq_len, rng)
    to_plant = {k: i % 2 == 1 for i, k in enumerate(planted_indices(args.features, args.planted))}  # index -> forward
    texts: list[str] = []
    planted: dict[int, Planted] = {}
    for k in range(args.features):
        length = rng.randint(args.min_len, args.max_len)
        if k in to_plant:
            start = rng.randint(0, args.seq_len - length)
            text = common.mutate(seq[start : start + length], rng)
            if not to_plant[k]:
                text = common.reverse_complement(text)
            planted[k] = Planted(start, start + length, to_plant[k])
        else:
            text = common.random_dna(length, rng)
        texts.append(text)
    seq_path = os.path.join(folder, "seq.txt")
    feature_path = os.path.join(folder, "features.csv")
    with open(seq_path, "w") as out:
        out.write(seq)
    with open(feature_path, "w") as out:
        out.write("id,seq,note\n")
        for k, text in enumerate(texts):
            out.write(f"f{k},{text},\"length {len(text)}\"\n")
    return seq_path, feature_path, [len(t) for t in texts], planted


# ---------------------------------------------------------------------------
# Child side


def child_main(task: dict[str, Any]) -> None:
    import tessaly

    with open(task["seq_path"]) as f:
        seq = f.read()
    match, mismatch, gap_open, gap_extend = task["scores"]
    common.reset_peak_rss()
    baseline = common.current_rss_bytes()
    try:
        seconds, hits = common.time_runs(
            lambda: tessaly.gene_feature_detector(
                seq, task["feature_path"], task["threads"], match, mismatch, gap_open, gap_extend, task["min_similarity"]
            ),
            task["repeats"],
            budget_seconds=900.0,
        )
    except MemoryError as error:
        common.child_report({"error": f"MemoryError: {error}", "baseline_rss": baseline})
        return
    found = [
        {
            "index": int(name),
            "forward": bool(forward),
            "score": score,
            "first_row": align_map[0][1],
            "last_row": align_map[-1][1],
            "similarity": sum(1 for column in align_map if column[5] == "|") / length,
        }
        for name, length, forward, score, align_map, _cigar in hits
    ]
    common.child_report({"seconds": seconds, "baseline_rss": baseline, "hits": found})


# ---------------------------------------------------------------------------
# Parent side


def check_hits(hits: list[dict[str, Any]], planted: dict[int, Planted], tolerance: int) -> tuple[list[str], int]:
    """What is wrong with the hits, and the largest distance of a planted
    feature's alignment ends from where it was planted."""
    by_index = {hit["index"]: hit for hit in hits}
    problems: list[str] = []
    worst = 0
    for k, plant in sorted(planted.items()):
        hit = by_index.get(k)
        if hit is None:
            problems.append(f"planted feature {k} ({plant.where()}) not reported")
            continue
        if hit["forward"] != plant.forward:
            problems.append(f"planted feature {k} ({plant.where()}) reported {'forward' if hit['forward'] else 'reverse'}")
        off = max(abs(hit["first_row"] - (plant.start + 1)), abs(hit["last_row"] - plant.end))
        worst = max(worst, off)
        if off > tolerance:
            problems.append(f"planted feature {k} ({plant.where()}) aligned at {hit['first_row']}..{hit['last_row']}")
    for k in sorted(by_index.keys() - planted.keys()):
        hit = by_index[k]
        problems.append(
            f"unrelated feature {k} reported at {hit['first_row']}..{hit['last_row']}, similarity {hit['similarity']:.2f}"
        )
    return problems, worst


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", default="1,2", help="comma-separated worker counts (default 1,2)")
    parser.add_argument("--repeats", type=int, default=3, help="calls per thread count, the median is reported (default 3)")
    parser.add_argument("--seq-len", "--length", type=int, default=10_000, help="letters of the sequence (default 10000)")
    parser.add_argument("--features", type=int, default=200, help="features in the file (default 200)")
    parser.add_argument("--min-len", type=int, default=20, help="shortest feature (default 20)")
    parser.add_argument("--max-len", type=int, default=3000, help="longest feature (default 3000)")
    parser.add_argument("--planted", type=int, help="features copied from the sequence (default a quarter)")
    parser.add_argument("--min-similarity", type=float, default=0.7, help="the detector's threshold (default 0.7)")
    parser.add_argument("--tolerance", type=int, default=20, help="letters an alignment end may be off its planted place (default 20)")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--json", metavar="FILE", help="also write the inputs' facts and the raw measurements to FILE")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        child_main(json.loads(args.child))
        return 0
    if args.planted is None:
        args.planted = args.features // 4
    if not 1 <= args.min_len <= args.max_len <= args.seq_len:
        parser.error("need 1 <= --min-len <= --max-len <= --seq-len")
    if not 0 <= args.planted <= args.features:
        parser.error("--planted must be between 0 and --features")

    thread_counts = [int(t) for t in args.threads.split(",")]
    scores = common.DEFAULT_SCORES
    state_before = common.machine_state()
    rows: list[list[str]] = []
    notes: list[str] = []
    runs: list[dict[str, Any]] = []
    failed = False
    with tempfile.TemporaryDirectory(prefix="tessaly-bench-") as folder:
        seq_path, feature_path, lengths, planted = write_inputs(folder, args)
        cells = 2 * args.seq_len * sum(lengths)
        base = None
        for threads in thread_counts:
            task = {
                "seq_path": seq_path, "feature_path": feature_path, "threads": threads, "repeats": args.repeats,
                "scores": scores, "min_similarity": args.min_similarity,
            }
            print(f"  {threads} thread(s)...", file=sys.stderr)
            child = common.run_child([sys.executable, os.path.abspath(__file__), "--child", json.dumps(task)])
            p = child.payload
            if child.returncode != 0 or not p or "error" in p:
                failed = True
                why = p.get("error") or common.describe_exit(child.returncode)
                if child.returncode != 0:
                    print(child.output, file=sys.stderr)
                rows.append([str(threads), "failed", "", "", "", "", "", "", why.split(":")[0]])
                notes.append(f"FAIL with {threads} thread(s): {why}")
                runs.append({"threads": threads, **p, "returncode": child.returncode})
                continue
            seconds = common.median(p["seconds"])
            base = base if base is not None else seconds
            above = max(0, p["peak_rss"] - p["baseline_rss"])
            problems, worst = check_hits(p["hits"], planted, args.tolerance)
            failed = failed or bool(problems)
            notes += [f"FAIL with {threads} thread(s): {problem}" for problem in problems]
            forward = sum(1 for hit in p["hits"] if hit["forward"])
            rows.append([
                str(threads), common.fmt_seconds(seconds), f"{base / seconds:.2f}x", common.fmt_rate(cells / seconds),
                f"{len(p['hits'])} ({forward} forward)", common.fmt_mib(p["peak_rss"]), common.fmt_mib(above),
                common.fmt_mib(above / threads),
                f"FAIL ({len(problems)})" if problems else f"pass (ends off by {worst} at most)",
            ])
            runs.append({"threads": threads, **p, "median_seconds": seconds})

    forward_count = sum(1 for plant in planted.values() if plant.forward)
    intro = (
        f"gene_feature_detector on a random sequence of {args.seq_len:,} letters against {args.features} features "
        f"of {args.min_len:,} to {args.max_len:,} letters ({forward_count} planted forward and "
        f"{len(planted) - forward_count} reverse-complemented, about 90% identity; the rest unrelated), scores "
        f"{scores}, min_similarity {args.min_similarity}, {cells / 1e9:.2f} G cells per call (both orientations); "
        f"median of up to {args.repeats} calls, each thread count in a child interpreter of its own. Baseline: the "
        "child's resident set after reading the sequence and importing tessaly. A planted feature passes when it "
        f"is reported in its orientation with both alignment ends within {args.tolerance} letters of its place."
    )
    headers = ["threads", "median time", "speed-up", "cells/s", "hits", "peak RSS MiB", "MiB above baseline",
               "MiB above per worker", "check"]
    table = common.markdown_table(headers, rows, right_from=1, left=[len(headers) - 1])
    if failed:
        notes.append("RESULT: FAIL")
    else:
        notes.append(
            f"RESULT: PASS: with every thread count, all {len(planted)} planted features were found in their "
            "orientation and place, and no unrelated feature was reported"
        )
    raw = {"inputs": {**vars(args), "lengths": lengths, "planted": {k: asdict(v) for k, v in planted.items()}}, "runs": runs}
    common.print_report(intro, state_before, table, notes, raw, args.json)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
