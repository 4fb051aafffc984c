"""Time tessaly's best-alignment functions, and optionally peer aligners.

By default every (aligner, flavour, sequence kind, size) runs in a child
interpreter of its own. The child imports the aligner, generates the sequences
and reads its resident set size (the baseline), then calls the aligner several
times; the parent reports the median time, cells per second (cells = n * m),
the child's peak RSS (its VmHWM), and the MiB and bytes per cell above the
baseline. Since nothing else runs in that child, the peak is the aligner's own.

    python bench/bench_align.py                        # local flavour, every size
    python bench/bench_align.py --flavours all --peers # three flavours, peers too
    python bench/bench_align.py --sizes 1000x1000 --kinds random --repeats 3
    python bench/bench_align.py --all               # the _all functions instead

With --alternate each (sequence kind, size) runs in one child instead, the way
a script that compares aligners runs them: the child builds the pair and
imports tessaly and the peers, times the first call of each aligner (tessaly's
first flavour first, so its first call is the first alignment of the process),
then --repeats rounds in which every aligner is called once on the same pair,
the order rotating by one each round. It reports the first call and the median
of the rounds, cells per second, the largest rise of the resident set over the
one just before a call, the score (a peer's must equal gotoh_local_align's)
and each peer's median time over tessaly's. Peers are on by default there and
sit out a pair their calls would take too long for or that would not fit in
memory (--peer-budget, --peer-max-cells); the table says so.

    python bench/bench_align.py --alternate                    # 1,000^2 to 30,000^2
    python bench/bench_align.py --alternate --flavours all --sizes 10000x10000

With --reads the child aligns a batch of short reads against one reference
instead, one call per read (`gotoh_local_align(reference, read, ...)`): 2,000
reads of 150 letters against 1,000 letters by default (--reads COUNT,
--read-shape REFxREAD), half of them copies of a stretch of the reference
with 3% substitutions, the rest unrelated. Each aligner's first call (one
read) is timed alone, then --repeats rounds run the whole batch with every
aligner, the order rotating; the table gives calls per second. The scores of
the batch are summed, and a peer's sum must equal tessaly's. Each batch keeps
its results as a script would: tessaly's whole results (a column tuple per
column), the peers' a score and a CIGAR. A second tessaly row makes the same
calls and keeps what the peers keep, so that the column tuples go at once
instead of being carried (and walked by Python's collector) to the end.
With --batches K each aligner's turn aligns the batch K times and keeps all
K * COUNT results until the turn ends, as a script that collects its results
before writing them does.

    python bench/bench_align.py --alternate --reads --batches 10 --peers parasail

    python bench/bench_align.py --alternate --reads
    python bench/bench_align.py --alternate --reads 5000 --read-shape 1000x100 --peers parasail

Peers (skipped when not importable): Biopython's PairwiseAligner (local mode,
score and first alignment), parasail's striped 16-bit local trace kernel
(score and CIGAR) and SSW's striped 8-bit/16-bit local aligner through
scikit-bio 0.6.2's StripedSmithWaterman (score and CIGAR; later scikit-bio
releases dropped it). They charge a gap of length k as open + (k - 1) * extend,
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
import random
import sys
import time
from typing import Any, Callable

import common

FLAVOURS = {
    "local": "gotoh_local_align",
    "local_global": "gotoh_local_global_align",
    "semi_global": "gotoh_semi_global_align",
}
PEERS = ("biopython", "parasail", "ssw")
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


def make_tessaly_cigar(flavour: str, s1: str, s2: str, scores: Scores) -> tuple[Callable[[], Any], Callable[[Any], dict[str, Any]]]:
    """The same call, keeping what the peers keep: the score and the first
    alignment's CIGAR. The column tuples are dropped as the call returns."""
    import tessaly

    func = getattr(tessaly, FLAVOURS[flavour])

    def call() -> Any:
        score, alignments = func(s1, s2, *scores)
        return score, alignments[0][1] if alignments else ""

    def summary(result: Any) -> dict[str, Any]:
        score, cigar = result
        return {"score": score, "cigar_length": len(cigar)}

    return call, summary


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


def make_ssw(flavour: str, s1: str, s2: str, scores: Scores) -> tuple[Callable[[], Any], Callable[[Any], dict[str, Any]]]:
    from skbio.alignment import StripedSmithWaterman

    match, mismatch, gap_open, gap_extend = scores
    # Like parasail, SSW charges its opening penalty on the first gap letter.
    options = {"gap_open_penalty": -(gap_open + gap_extend), "gap_extend_penalty": -gap_extend,
               "match_score": match, "mismatch_score": mismatch}

    def call() -> Any:
        # 8-bit striped lanes first, 16-bit ones if those saturate; the query
        # profile is built in the call, as every call of the others starts afresh.
        result = StripedSmithWaterman(s1, **options)(s2)
        return result.optimal_alignment_score, result.cigar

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


CIGAR_KEPT = "score and CIGAR kept"

FACTORIES = {
    "tessaly": make_tessaly,
    "tessaly_all": make_tessaly_all,
    "tessaly_cigar": make_tessaly_cigar,
    "biopython": make_biopython,
    "parasail": make_parasail,
    "ssw": make_ssw,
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
    module = {"biopython": "Bio.Align", "parasail": "parasail", "ssw": "skbio.alignment"}[peer]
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
    if task.get("mode") == "alternate":
        alternate_child(task)
        return
    if task.get("mode") == "reads":
        reads_child(task)
        return
    scores: Scores = tuple(task["scores"])  # type: ignore[assignment]
    if task["kind"].startswith("optima"):
        s1, s2 = many_optima_pair(int(task["kind"][len("optima"):]))
    else:
        s1, s2 = common.sequence_pair(task["kind"], task["n"], task["m"], task["seed"])
    call, summary = FACTORIES[task["engine"]](task["flavour"], s1, s2, scores)
    common.reset_peak_rss()  # the peak then leaves out building the pair
    baseline = common.current_rss_bytes()
    seconds, result = common.time_runs(call, task["repeats"], task["budget"])
    common.child_report({"seconds": seconds, "baseline_rss": baseline, **summary(result)})


def read_batch(n: int, m: int, count: int, seed: int) -> tuple[str, list[str]]:
    """A reference of n letters and `count` reads of m letters: every other
    one a copy of a stretch of the reference with 3% substitutions."""
    rng = random.Random(seed)
    reference = common.random_dna(n, rng)
    reads: list[str] = []
    for k in range(count):
        if k % 2 == 0 or m > n:
            reads.append(common.random_dna(m, rng))
            continue
        start = rng.randint(0, n - m)
        read = [
            rng.choice([b for b in common.DNA if b != letter]) if rng.random() < 0.03 else letter
            for letter in reference[start : start + m]
        ]
        reads.append("".join(read))
    return reference, reads


def make_batch(engine: str, reference: str, reads: list[str], scores: Scores) -> tuple[Callable[[], Any], Callable[[], Any], Callable[[Any], dict[str, Any]]]:
    """The first read's call, the whole batch's call and its summary (the
    scores summed, the columns or CIGAR lengths too)."""
    made = [FACTORIES[engine]("local", reference, read, scores) for read in reads]
    calls = [call for call, _ in made]
    summary_of = made[0][1]

    def batch() -> Any:
        return [call() for call in calls]

    def summary(results: Any) -> dict[str, Any]:
        if not isinstance(results, list):
            return {}
        facts = [summary_of(r) for r in results]
        return {"score": sum(f["score"] for f in facts), "calls": len(facts)}

    return calls[0], batch, summary


def reads_child(task: dict[str, Any]) -> None:
    """The read batch of the task, every aligner in this one process."""
    scores: Scores = tuple(task["scores"])  # type: ignore[assignment]
    reference, reads = read_batch(task["n"], task["m"], task["reads"], task["seed"])
    aligners = [(label, *make_batch(engine, reference, reads, scores)) for label, engine, _ in task["aligners"]]
    report: dict[str, dict[str, Any]] = {label: {"seconds": [], "peak_above": []} for label, _, _, _ in aligners}
    for label, first, _, _ in aligners:
        start = time.perf_counter()
        first()
        report[label]["seconds"].append(time.perf_counter() - start)
    for r in range(task["repeats"]):
        shift = r % len(aligners)
        for label, _, batch, summary in aligners[shift:] + aligners[:shift]:
            # Every batch of the round's turn stays alive until its time is taken.
            start = time.perf_counter()
            kept = [batch() for _ in range(task["batches"])]
            report[label]["seconds"].append((time.perf_counter() - start) / task["batches"])
            report[label].update(summary(kept[-1]))
            del kept
    common.child_report({"aligners": report, "baseline_rss": common.current_rss_bytes(), "per_call_peaks": False})


def alternate_child(task: dict[str, Any]) -> None:
    """Every aligner of the task in this one process, on the same pair: the
    first call of each in the order given, then rounds of one call each, the
    order rotating by one per round. With a resettable high-water mark each
    call's peak is measured above the resident set just before it; without
    one, only the first call of the process gets a peak."""
    scores: Scores = tuple(task["scores"])  # type: ignore[assignment]
    s1, s2 = common.sequence_pair(task["kind"], task["n"], task["m"], task["seed"])
    aligners = [(label, *FACTORIES[engine](flavour, s1, s2, scores)) for label, engine, flavour in task["aligners"]]
    per_call_peaks = common.reset_peak_rss()
    baseline = common.current_rss_bytes()
    report: dict[str, dict[str, Any]] = {label: {"seconds": [], "peak_above": []} for label, _, _ in aligners}

    def timed(label: str, call: Callable[[], Any], summary: Callable[[Any], dict[str, Any]], first_of_process: bool) -> None:
        if per_call_peaks:
            common.reset_peak_rss()
        before = common.current_rss_bytes()
        start = time.perf_counter()
        result = call()
        elapsed = time.perf_counter() - start
        entry = report[label]
        entry["seconds"].append(elapsed)
        if per_call_peaks or first_of_process:
            entry["peak_above"].append(common.peak_rss_bytes() - before)
        entry.update(summary(result))

    for k, (label, call, summary) in enumerate(aligners):
        timed(label, call, summary, k == 0)
    for r in range(task["repeats"]):
        shift = r % len(aligners)
        for label, call, summary in aligners[shift:] + aligners[:shift]:
            timed(label, call, summary, False)
    common.child_report({"aligners": report, "baseline_rss": baseline, "per_call_peaks": per_call_peaks})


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
    state_before = common.machine_state()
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
    table = common.markdown_table(
        ["function", "size", "alignments", "columns each", "seconds", "alignments/s", "peak RSS MiB"], rows, right_from=1,
    )
    common.print_report(f"Scores {scores}; median of up to {args.repeats} runs.", state_before, table, [], raw, args.json)
    return 0


def usable_peers(names: list[str], scores: Scores) -> list[str]:
    """The named peers that import and agree with tessaly's best local score on small pairs."""
    peers: list[str] = []
    for peer in names:
        if peer not in PEERS:
            raise SystemExit(f"unknown peer {peer!r}; choose from {', '.join(PEERS)} or none")
        if not peer_available(peer):
            print(f"note: {peer} is not importable; skipped", file=sys.stderr)
            continue
        problem = check_peer_scores(peer, scores)
        if problem:
            print(f"note: {peer} disagrees with tessaly ({problem}); skipped", file=sys.stderr)
            continue
        peers.append(peer)
    return peers


def per_child_main(args: argparse.Namespace, flavours: list[str], scores: Scores, peers: list[str]) -> int:
    plan: list[tuple[str, str]] = [("tessaly", f) for f in flavours]
    if "local" in flavours:
        plan += [(peer, "local") for peer in peers]

    state_before = common.machine_state()
    rows: list[list[str]] = []
    raw: list[dict[str, Any]] = []
    tessaly_seconds: dict[tuple[str, str, int, int], float] = {}
    script = os.path.abspath(__file__)
    for kind in [k.strip() for k in args.kinds.split(",")]:
        for n, m in parse_sizes(args.sizes or DEFAULT_SIZES):
            for engine, flavour in plan:
                task = {
                    "engine": engine, "flavour": flavour, "kind": kind, "n": n, "m": m,
                    "scores": scores, "seed": args.seed, "repeats": args.repeats, "budget": args.budget,
                }
                child = common.run_child([sys.executable, script, "--child", json.dumps(task)])
                if child.returncode != 0 or not child.payload:
                    print(f"{engine} {flavour} {kind} {n}x{m} failed ({common.describe_exit(child.returncode)}):\n{child.output}", file=sys.stderr)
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
                    common.fmt_rate(cells / seconds), common.fmt_mib(payload["peak_rss"]), common.fmt_mib(above),
                    f"{above / cells:.2f}", str(payload["score"]), versus,
                ])
                raw.append({**task, **payload, "median_seconds": seconds})
                print(f"  {engine:<9} {flavour:<12} {kind:<7} {n}x{m}: {common.fmt_seconds(seconds)}", file=sys.stderr)

    headers = ["flavour", "aligner", "DNA", "size", "seconds", "cells/s", "peak RSS MiB", "MiB above baseline", "bytes/cell", "score"]
    if peers:
        headers.append("peer time / tessaly time")
    else:
        rows = [row[:-1] for row in rows]
    intro = (
        f"Scores {scores} (match, mismatch, gap_open, gap_extend); median of up to {args.repeats} calls, "
        "each aligner and size in a child interpreter of its own; the baseline is the child's resident set "
        "after importing the aligner and building the pair."
    )
    common.print_report(intro, state_before, common.markdown_table(headers, rows, right_from=4), [], raw, args.json)
    return 0


# ---------------------------------------------------------------------------
# One process, aligners alternating

ALTERNATE_SIZES = DEFAULT_SIZES + ",30000x30000"

# What a peer is assumed to need before it has been timed in this run: bytes
# per cell (parasail falls back to 32-bit traces, 4 bytes a cell, when 16-bit
# scores saturate) and cells per second (on the slow side).
PEER_COSTS = {"biopython": (2.2, 4e7), "parasail": (4.0, 2e8), "ssw": (0.1, 1e9)}


def peer_skip_reason(peer: str, cells: int, calls: int, args: argparse.Namespace, rates: dict[str, tuple[int, float]]) -> str | None:
    """Why `peer` should sit out a pair of `cells` cells, or None.

    Its speed is the one it had on the largest pair timed so far in this run,
    or PEER_COSTS before that; its memory always comes from PEER_COSTS."""
    if args.peer_max_cells and cells > args.peer_max_cells:
        return f"skipped: more than --peer-max-cells {args.peer_max_cells:,} cells"
    bytes_per_cell, rate = PEER_COSTS[peer]
    if peer in rates:
        rate = rates[peer][1]
    need = bytes_per_cell * cells
    available = common.available_memory_bytes()
    if need > available / 2:
        return f"skipped: would need about {need / 2**30:.1f} GiB, {available / 2**30:.1f} GiB available"
    seconds = calls * cells / rate
    if seconds > args.peer_budget:
        return f"skipped: {calls} calls would take about {seconds:.3g} s (--peer-budget {args.peer_budget:g})"
    return None


def reads_main(args: argparse.Namespace, scores: Scores, peers: list[str]) -> int:
    n, m = parse_sizes(args.read_shape)[0]
    state_before = common.machine_state()
    aligners = [(FLAVOURS["local"], "tessaly", "local"), (CIGAR_KEPT, "tessaly_cigar", "local")]
    aligners += [(peer, peer, "local") for peer in peers]
    task = {
        "mode": "reads", "aligners": aligners, "n": n, "m": m, "reads": args.reads, "batches": args.batches,
        "scores": scores, "seed": args.seed, "repeats": args.repeats,
    }
    print(f"  {args.reads} reads of {m} letters against {n}: {', '.join(label for label, _, _ in aligners)}", file=sys.stderr)
    child = common.run_child([sys.executable, os.path.abspath(__file__), "--child", json.dumps(task)])
    if child.returncode != 0 or not child.payload:
        print(f"the read batch failed ({common.describe_exit(child.returncode)}):\n{child.output}", file=sys.stderr)
        return 1
    report = child.payload["aligners"]
    ours = report[FLAVOURS["local"]]
    ours_median = common.median(ours["seconds"][1:])
    rows: list[list[str]] = []
    notes: list[str] = []
    cells = n * m * args.reads
    kept_median = common.median(report[CIGAR_KEPT]["seconds"][1:])
    for label, engine, _ in aligners:
        entry = report[label]
        first, mid = entry["seconds"][0], common.median(entry["seconds"][1:])
        versus, versus_kept, note = "", "", ""
        if engine != "tessaly":
            versus = f"{mid / ours_median:.2f}"
            if entry["score"] != ours["score"]:
                note = f"summed score differs from tessaly's {ours['score']}"
                notes.append(f"MISMATCH: {label}: summed score {entry['score']}, tessaly {ours['score']}")
        if engine not in ("tessaly", "tessaly_cigar"):
            versus_kept = f"{mid / kept_median:.2f}"
        rows.append([
            label, common.fmt_seconds(first), common.fmt_seconds(mid), f"{args.reads / mid:,.0f}",
            f"{mid / args.reads * 1e6:.1f}", common.fmt_rate(cells / mid), str(entry["score"]), versus, versus_kept,
            note,
        ])
    batches_text = (
        f" {args.batches} times, keeping all {args.batches * args.reads:,} results until its turn ends (times are a "
        "batch's)" if args.batches > 1 else ""
    )
    intro = (
        f"Scores {scores} (match, mismatch, gap_open, gap_extend). {args.reads:,} reads of {m:,} letters (every "
        f"other one a copy of a stretch of the reference with 3% substitutions) against a reference of {n:,} "
        "letters, one call each (reference first), in one child interpreter: each aligner's first call (one read, "
        f"{FLAVOURS['local']}'s the first alignment of the process), then {args.repeats} rounds in which every "
        f"aligner aligns the whole batch{batches_text}, the order rotating by one each round; medians over the rounds. "
        f"Each aligner's batch keeps its results: {FLAVOURS['local']}'s whole results, the peers' a score and a "
        f"CIGAR each, and '{CIGAR_KEPT}' the same calls keeping what the peers keep. ('x tessaly' is the median "
        f"time over {FLAVOURS['local']}'s, 'x CIGAR kept' over that of '{CIGAR_KEPT}'.)"
    )
    headers = ["aligner", "first call", "batch median", "calls/s", "µs a call", "cells/s", "summed score", "x tessaly",
               "x CIGAR kept", "note"]
    table = common.markdown_table(headers, rows, right_from=1, left=[len(headers) - 1])
    common.print_report(intro, state_before, table, notes, [{**task, **child.payload}], args.json)
    return 1 if notes else 0


def alternate_main(args: argparse.Namespace, flavours: list[str], scores: Scores, peers: list[str]) -> int:
    if peers and "local" not in flavours:
        print("note: the peers run the local flavour only; without it they are left out", file=sys.stderr)
        peers = []
    state_before = common.machine_state()
    rows: list[list[str]] = []
    notes: list[str] = []
    raw: list[dict[str, Any]] = []
    rates: dict[str, tuple[int, float]] = {}  # peer -> (cells, median cells/s) of its largest pair so far
    calls = args.repeats + 1
    script = os.path.abspath(__file__)
    for kind in [k.strip() for k in args.kinds.split(",")]:
        for n, m in parse_sizes(args.sizes or ALTERNATE_SIZES):
            cells = n * m
            skipped = {peer: reason for peer in peers if (reason := peer_skip_reason(peer, cells, calls, args, rates))}
            aligners = [(FLAVOURS[f], "tessaly", f) for f in flavours]
            aligners += [(peer, peer, "local") for peer in peers if peer not in skipped]
            task = {
                "mode": "alternate", "aligners": aligners, "kind": kind, "n": n, "m": m,
                "scores": scores, "seed": args.seed, "repeats": args.repeats,
            }
            print(f"  {kind:<7} {n}x{m}: {', '.join(label for label, _, _ in aligners)}", file=sys.stderr)
            child = common.run_child([sys.executable, script, "--child", json.dumps(task)])
            size = f"{n:,} x {m:,}"
            if child.returncode != 0 or not child.payload:
                print(f"{kind} {n}x{m} failed ({common.describe_exit(child.returncode)}):\n{child.output}", file=sys.stderr)
                last = child.output.strip().splitlines()[-1:] or [""]
                rows.append([kind, size, "all", f"failed: {common.describe_exit(child.returncode)}", "", "", "", "", "", "", "", last[0][:120]])
                continue
            raw.append({**task, **child.payload})
            report = child.payload["aligners"]
            ours = report.get(FLAVOURS["local"])
            ours_median = common.median(ours["seconds"][1:]) if ours else None
            for label, engine, _ in aligners:
                entry = report[label]
                first, rounds = entry["seconds"][0], entry["seconds"][1:]
                mid = common.median(rounds) if rounds else first
                peak = common.fmt_mib(max(entry["peak_above"])) if entry["peak_above"] else ""
                versus, note = "", ""
                if engine != "tessaly":
                    if ours_median:
                        versus = f"{mid / ours_median:.2f}"
                    if ours and entry["score"] != ours["score"]:
                        note = f"score differs from tessaly's {ours['score']}"
                        notes.append(f"MISMATCH: {label} {kind} {size}: score {entry['score']}, tessaly {ours['score']}")
                    rate = cells / mid
                    if engine not in rates or cells > rates[engine][0] or (cells == rates[engine][0] and rate < rates[engine][1]):
                        rates[engine] = (cells, rate)
                rows.append([
                    kind, size, label, common.fmt_seconds(first), common.fmt_rate(cells / first), common.fmt_seconds(mid),
                    common.fmt_rate(cells / mid), f"{first / mid:.2f}", peak, str(entry["score"]), versus, note,
                ])
            for peer, reason in skipped.items():
                rows.append([kind, size, peer, "", "", "", "", "", "", "", "", reason])

    intro = (
        f"Scores {scores} (match, mismatch, gap_open, gap_extend). Each DNA kind and size runs in one child "
        "interpreter: it builds the pair and imports every aligner, then makes each aligner's first call in the "
        f"order listed ({FLAVOURS[flavours[0]]}'s is the first alignment of the process), then {args.repeats} rounds "
        "that call every aligner once on the same pair, the order rotating by one each round. 'median' is over "
        "the rounds; 'peak MiB above' is the largest rise of the resident set over the one just before a call"
        " ('x tessaly' is the peer's median time divided by gotoh_local_align's)."
    )
    headers = ["DNA", "size", "aligner", "first call", "first cells/s", "median", "median cells/s", "first / median",
               "peak MiB above", "score", "x tessaly", "note"]
    if raw and not all(r["per_call_peaks"] for r in raw):
        notes.append("note: the kernel does not let a process reset its peak RSS here; peaks are of the first call of each process only")
    table = common.markdown_table(headers, rows, right_from=3, left=[len(headers) - 1])
    common.print_report(intro, state_before, table, notes, raw, args.json)
    return 1 if any(n.startswith("MISMATCH") for n in notes) else 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--flavours", help="comma-separated: local, local_global, semi_global, or all (default: local; with --all: all)")
    parser.add_argument("--kinds", default="random,related", help="comma-separated: random, related")
    parser.add_argument("--sizes", help=f"comma-separated NxM (default {DEFAULT_SIZES}; with --alternate {ALTERNATE_SIZES})")
    parser.add_argument("--peers", nargs="?", const=",".join(PEERS), metavar="LIST",
                        help=f"also time these peers, local flavour (comma-separated; alone: {','.join(PEERS)}; "
                             "'none' for none; --alternate times both unless told otherwise)")
    parser.add_argument("--alternate", action="store_true", help="each DNA kind and size in one process, aligners alternating on the same pair")
    parser.add_argument("--reads", nargs="?", type=int, const=2000, metavar="COUNT",
                        help="with --alternate: a batch of COUNT short reads against a reference, one call each (default 2000)")
    parser.add_argument("--batches", type=int, default=1, metavar="K",
                        help="with --reads: each aligner's turn of a round aligns the batch K times and keeps every "
                             "result until the turn ends (K * COUNT results alive; the time given is a batch's)")
    parser.add_argument("--read-shape", default="1000x150", metavar="REFxREAD",
                        help="with --reads: letters of the reference and of each read (default 1000x150)")
    parser.add_argument("--all", action="store_true", help="time the _all functions on inputs with 10^3 to 10^5 optimal alignments")
    parser.add_argument("--repeats", type=int, default=5, help="runs per measurement, the median is reported (with --alternate: rounds after the first calls)")
    parser.add_argument("--budget", type=float, default=30.0, help="stop repeating once a child has spent this many seconds (not with --alternate)")
    parser.add_argument("--peer-budget", type=float, default=300.0, metavar="SECONDS",
                        help="with --alternate: leave a peer out of a pair its first call and rounds would take longer than this, "
                             "judged by its speed on the largest pair so far (default 300)")
    parser.add_argument("--peer-max-cells", type=int, default=0, metavar="CELLS", help="with --alternate: leave the peers out of pairs with more cells")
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
    if args.repeats < 1:
        parser.error("--repeats must be at least 1")

    flavours = parse_flavours(args.flavours or "local")
    scores: Scores = tuple(int(x) for x in args.scores.split(","))  # type: ignore[assignment]
    if len(scores) != 4:
        parser.error("--scores takes four integers")
    peer_list = args.peers if args.peers is not None else (",".join(PEERS) if args.alternate else "none")
    names = [] if peer_list.strip() == "none" else [p.strip() for p in peer_list.split(",") if p.strip()]
    peers = usable_peers(names, scores)
    if args.reads is not None and not args.alternate:
        parser.error("--reads goes with --alternate")
    if args.batches < 1 or (args.batches != 1 and args.reads is None):
        parser.error("--batches takes a count of at least 1, and goes with --reads")
    if args.alternate and args.reads is not None:
        return reads_main(args, scores, peers)
    if args.alternate:
        return alternate_main(args, flavours, scores, peers)
    return per_child_main(args, flavours, scores, peers)


if __name__ == "__main__":
    sys.exit(main())
