"""Time tessaly's best-alignment functions, and optionally peer aligners.

Every (aligner, flavour, sequence kind, size) runs in a child interpreter of
its own. The child imports the aligner, generates the sequences and reads its
resident set size (the baseline), then calls the aligner several times; the
parent reports the median time, cells per second (cells = n * m), the child's
peak RSS (its VmHWM) and the bytes per cell above the baseline.

    python bench/bench_align.py                        # local flavour, every size
    python bench/bench_align.py --flavours all --peers # three flavours, peers too
    python bench/bench_align.py --sizes 1000x1000 --kinds random --repeats 3
    python bench/bench_align.py --all               # the _all functions instead

Peers (skipped when not importable): Biopython's PairwiseAligner (local mode,
score and first alignment) and parasail's striped 16-bit local trace kernel
(score and CIGAR). They charge a gap of length k as open + (k - 1) * extend,
tessaly as open + k * extend, so their opening penalty is tessaly's
gap_open + gap_extend; the parent checks on a small pair that their best local
score equals tessaly's before timing them. Peers run the local flavour only.

With --all the script times the three `_all` functions instead, on pairs with
10^3, 10^4 and 10^5 optimal alignments: k runs of ten A against runs of nine,
between spacers without A, so that each run's one-letter gap has ten equally
good places (10^k alignments; twice that in the semi-global flavour, whose
bottom-right end cell is reported twice).
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from typing import Any, Callable

import common

FLAVOURS = {
    "local": "gotoh_local_align",
    "local_global": "gotoh_local_global_align",
    "semi_global": "gotoh_semi_global_align",
}
PEERS = ("biopython", "parasail")
DEFAULT_SIZES = "1000x1000,3000x3000,10000x10000,1000x10000"


# ---------------------------------------------------------------------------
# Aligners, as (call, summary) factories. Each returns a function that aligns
# and a function that turns its result into {"score": ..., ...}.

Scores = tuple[int, int, int, int]


def make_tessaly(flavour: str, s1: str, s2: str, scores: Scores) -> tuple[Callable[[], Any], Callable[[Any], dict[str, Any]]]:
    import tessaly

    func = getattr(tessaly, FLAVOURS[flavour])

    def summary(result: Any) -> dict[str, Any]:
        score, alignments = result
        columns = len(alignments[0][0]) if alignments else 0
        return {"score": score, "alignments": len(alignments), "columns": columns}

    return (lambda: func(s1, s2, *scores)), summary


def make_biopython(flavour: str, s1: str, s2: str, scores: Scores) -> tuple[Callable[[], Any], Callable[[Any], dict[str, Any]]]:
    from Bio.Align import PairwiseAligner

    match, mismatch, gap_open, gap_extend = scores
    aligner = PairwiseAligner(
        mode="local",
        match_score=match,
        mismatch_score=mismatch,
        open_gap_score=gap_open + gap_extend,
        extend_gap_score=gap_extend,
    )

    def call() -> Any:
        alignments = aligner.align(s1, s2)
        return alignments.score, alignments[0]  # [0] runs the traceback

    def summary(result: Any) -> dict[str, Any]:
        score, alignment = result
        return {"score": int(score), "columns": int(alignment.length)}

    return call, summary


def make_parasail(flavour: str, s1: str, s2: str, scores: Scores) -> tuple[Callable[[], Any], Callable[[Any], dict[str, Any]]]:
    import parasail

    match, mismatch, gap_open, gap_extend = scores
    matrix = parasail.matrix_create("ACGT", match, mismatch)
    # parasail takes positive penalties: open for the first gap letter.
    open_penalty, extend_penalty = -(gap_open + gap_extend), -gap_extend

    def call() -> Any:
        result = parasail.sw_trace_striped_16(s1, s2, open_penalty, extend_penalty, matrix)
        if result.saturated:
            result = parasail.sw_trace_striped_32(s1, s2, open_penalty, extend_penalty, matrix)
        return result.score, result.cigar.decode  # the CIGAR runs the traceback

    def summary(result: Any) -> dict[str, Any]:
        score, cigar = result
        return {"score": int(score), "cigar_length": len(cigar)}

    return call, summary


def make_tessaly_all(flavour: str, s1: str, s2: str, scores: Scores) -> tuple[Callable[[], Any], Callable[[Any], dict[str, Any]]]:
    import tessaly

    func = getattr(tessaly, FLAVOURS[flavour] + "_all")

    def summary(result: Any) -> dict[str, Any]:
        score, alignments = result
        columns = sum(len(align_map) for align_map, _ in alignments)
        return {"score": score, "alignments": len(alignments), "columns": columns}

    return (lambda: func(s1, s2, *scores)), summary


FACTORIES = {
    "tessaly": make_tessaly,
    "tessaly_all": make_tessaly_all,
    "biopython": make_biopython,
    "parasail": make_parasail,
}

ALL_SPACERS = ("CGTCGC", "GTCCTG", "TCGGCT", "CTGTCG", "GCTCGT", "TGCCGT", "CCTGCG", "GTGCTC")


def many_optima_pair(runs: int) -> tuple[str, str]:
    """A pair with 10^runs optimal alignments (see the module docstring)."""
    if runs >= len(ALL_SPACERS):
        raise ValueError(f"at most {len(ALL_SPACERS) - 1} runs")
    s1 = s2 = ALL_SPACERS[0]
    for r in range(1, runs + 1):
        s1 += "A" * 10 + ALL_SPACERS[r]
        s2 += "A" * 9 + ALL_SPACERS[r]
    return s1, s2


def peer_available(peer: str) -> bool:
    module = {"biopython": "Bio.Align", "parasail": "parasail"}[peer]
    try:
        __import__(module)
    except ImportError:
        return False
    return True


def check_peer_scores(peer: str, scores: Scores) -> str | None:
    """Compare the peer's best local score with tessaly's on small pairs;
    return a description of the first disagreement, or None."""
    for kind, n, m, seed in (("related", 300, 240, 7), ("random", 200, 260, 8), ("related", 50, 500, 9)):
        s1, s2 = common.sequence_pair(kind, n, m, seed)
        ours_call, ours_summary = make_tessaly("local", s1, s2, scores)
        theirs_call, theirs_summary = FACTORIES[peer]("local", s1, s2, scores)
        ours = ours_summary(ours_call())["score"]
        theirs = theirs_summary(theirs_call())["score"]
        if ours != theirs:
            return f"{kind} {n}x{m}: tessaly {ours}, {peer} {theirs}"
    return None


# ---------------------------------------------------------------------------
# Child side


def child_main(task: dict[str, Any]) -> None:
    scores: Scores = tuple(task["scores"])  # type: ignore[assignment]
    if task["kind"].startswith("optima"):
        s1, s2 = many_optima_pair(int(task["kind"][len("optima"):]))
    else:
        s1, s2 = common.sequence_pair(task["kind"], task["n"], task["m"], task["seed"])
    call, summary = FACTORIES[task["engine"]](task["flavour"], s1, s2, scores)
    baseline = common.current_rss_bytes()
    seconds, result = common.time_runs(call, task["repeats"], task["budget"])
    common.child_report({"seconds": seconds, "baseline_rss": baseline, **summary(result)})


# ---------------------------------------------------------------------------
# Parent side


def parse_flavours(text: str) -> list[str]:
    flavours = list(FLAVOURS) if text == "all" else [f.strip() for f in text.split(",")]
    for flavour in flavours:
        if flavour not in FLAVOURS:
            raise SystemExit(f"unknown flavour {flavour!r}; choose from {', '.join(FLAVOURS)} or all")
    return flavours


def parse_sizes(text: str) -> list[tuple[int, int]]:
    sizes = []
    for item in text.split(","):
        n, _, m = item.strip().lower().partition("x")
        sizes.append((int(n), int(m)))
    return sizes


def all_main(args: argparse.Namespace) -> int:
    flavours = parse_flavours(args.flavours or "all")
    scores = tuple(int(x) for x in args.scores.split(","))
    rows: list[list[str]] = []
    raw: list[dict[str, Any]] = []
    script = os.path.abspath(__file__)
    for runs in (3, 4, 5):
        s1, s2 = many_optima_pair(runs)
        for flavour in flavours:
            task = {
                "engine": "tessaly_all", "flavour": flavour, "kind": f"optima{runs}", "n": len(s1), "m": len(s2),
                "scores": scores, "seed": args.seed, "repeats": args.repeats, "budget": args.budget,
            }
            child = common.run_child([sys.executable, script, "--child", json.dumps(task)])
            if child.returncode != 0 or not child.payload:
                print(f"{flavour} _all with 10^{runs} optima failed (exit {child.returncode}):\n{child.output}", file=sys.stderr)
                continue
            payload = child.payload
            seconds = common.median(payload["seconds"])
            count = payload["alignments"]
            rows.append([
                FLAVOURS[flavour] + "_all", f"{len(s1)} x {len(s2)}", f"{count:,}",
                f"{payload['columns'] / count:.0f}", common.fmt_seconds(seconds),
                common.fmt_rate(count / seconds), common.fmt_mib(payload["peak_rss"]),
            ])
            raw.append({**task, **payload, "median_seconds": seconds})
            print(f"  {flavour:<12} 10^{runs}: {common.fmt_seconds(seconds)}", file=sys.stderr)
    print(f"Scores {scores}; median of up to {args.repeats} runs; {common.machine_summary()}; load average {os.getloadavg()[0]:.2f} at the end.")
    print()
    print(common.markdown_table(
        ["function", "size", "alignments", "columns each", "seconds", "alignments/s", "peak RSS MiB"], rows, right_from=1,
    ))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(raw, out, indent=1)
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--flavours", help="comma-separated: local, local_global, semi_global, or all (default: local; with --all: all)")
    parser.add_argument("--kinds", default="random,related", help="comma-separated: random, related")
    parser.add_argument("--sizes", default=DEFAULT_SIZES, help=f"comma-separated NxM (default {DEFAULT_SIZES})")
    parser.add_argument("--peers", action="store_true", help="also time Biopython and parasail (local flavour)")
    parser.add_argument("--all", action="store_true", help="time the _all functions on inputs with 10^3 to 10^5 optimal alignments")
    parser.add_argument("--repeats", type=int, default=5, help="runs per measurement; the median is reported")
    parser.add_argument("--budget", type=float, default=30.0, help="stop repeating once a child has spent this many seconds")
    parser.add_argument("--scores", default=",".join(map(str, common.DEFAULT_SCORES)), help="match,mismatch,gap_open,gap_extend")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--json", metavar="FILE", help="also write the raw measurements to FILE")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.child:
        child_main(json.loads(args.child))
        return 0
    if args.all:
        return all_main(args)

    flavours = parse_flavours(args.flavours or "local")
    scores: Scores = tuple(int(x) for x in args.scores.split(","))  # type: ignore[assignment]
    if len(scores) != 4:
        parser.error("--scores takes four integers")

    peers: list[str] = []
    if args.peers:
        for peer in PEERS:
            if not peer_available(peer):
                print(f"note: {peer} is not importable; skipped", file=sys.stderr)
                continue
            problem = check_peer_scores(peer, scores)
            if problem:
                print(f"note: {peer} disagrees with tessaly ({problem}); skipped", file=sys.stderr)
                continue
            peers.append(peer)

    plan: list[tuple[str, str]] = [("tessaly", f) for f in flavours]
    if "local" in flavours:
        plan += [(peer, "local") for peer in peers]

    rows: list[list[str]] = []
    raw: list[dict[str, Any]] = []
    tessaly_seconds: dict[tuple[str, str, int, int], float] = {}
    script = os.path.abspath(__file__)
    for kind in [k.strip() for k in args.kinds.split(",")]:
        for n, m in parse_sizes(args.sizes):
            for engine, flavour in plan:
                task = {
                    "engine": engine, "flavour": flavour, "kind": kind, "n": n, "m": m,
                    "scores": scores, "seed": args.seed, "repeats": args.repeats, "budget": args.budget,
                }
                child = common.run_child([sys.executable, script, "--child", json.dumps(task)])
                if child.returncode != 0 or not child.payload:
                    print(f"{engine} {flavour} {kind} {n}x{m} failed (exit {child.returncode}):\n{child.output}", file=sys.stderr)
                    continue
                payload = child.payload
                seconds = common.median(payload["seconds"])
                cells = n * m
                above = max(0, payload["peak_rss"] - payload["baseline_rss"])
                if engine == "tessaly":
                    tessaly_seconds[(flavour, kind, n, m)] = seconds
                    versus = ""
                else:
                    ours = tessaly_seconds.get((flavour, kind, n, m))
                    versus = f"{seconds / ours:.2f}" if ours else ""
                rows.append([
                    flavour, engine, kind, f"{n:,} x {m:,}", common.fmt_seconds(seconds),
                    common.fmt_rate(cells / seconds), common.fmt_mib(payload["peak_rss"]),
                    f"{above / cells:.2f}", str(payload["score"]), versus,
                ])
                raw.append({**task, **payload, "median_seconds": seconds})
                print(f"  {engine:<9} {flavour:<12} {kind:<7} {n}x{m}: {common.fmt_seconds(seconds)}", file=sys.stderr)

    print(f"Scores {scores} (match, mismatch, gap_open, gap_extend); median of up to {args.repeats} runs; {common.machine_summary()}; load average {os.getloadavg()[0]:.2f} at the end.")
    print()
    headers = ["flavour", "aligner", "DNA", "size", "seconds", "cells/s", "peak RSS MiB", "bytes/cell", "score"]
    if peers:
        headers.append("peer time / tessaly time")
    else:
        rows = [row[:-1] for row in rows]
    print(common.markdown_table(headers, rows, right_from=4))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(raw, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
