"""Two builds of tessaly side by side in one process: how much faster is a change?

A change to the engine is timed against the build before it. Run one after the
other, two builds meet a machine in different states (other tenants, clock,
caches), and figures move by 5 to 20% from run to run on a small cloud machine:
more than most changes gain. Here both builds are loaded into one interpreter
(each .so under the module name tessaly, from its own path), and every round
times each build's batch of calls in turn, the order alternating, so that both
see the same moments of the machine. A first, untimed batch of each build is
compared: the builds must agree on every result, or the script stops.

Calls are CPU time (time.process_time) with Python's collector off during the
batches and every result dropped at once, so that what is timed is the calls
themselves. Medians and minima over the rounds, and the new build's over the
old one's (below 1: the new build is faster).

    python bench/bench_builds.py OLD NEW                      # the default jobs
    python bench/bench_builds.py OLD NEW local:random:10000x10000:5 reads:related:1000
    python bench/bench_builds.py old/ build/dev --rounds 21 semi_global:random:1000x1000:300

OLD and NEW are a built module (tessaly*.so) or a directory that holds one. A
job is FLAVOUR:KIND:NxM:CALLS (flavour local, local_global or semi_global; kind
random or related, as bench_align.py makes them) or reads:KIND:COUNT (COUNT
reads of 150 letters against 1,000, random ones or copies with 3%
substitutions, as `bench_align.py --reads` makes them, one
gotoh_local_align call each). The kernel is the one each build picks, or the
one TESSALY_KERNEL names.
"""

from __future__ import annotations

import argparse
import gc
import glob
import importlib.machinery
import importlib.util
import os
import statistics
import sys
import time
from types import ModuleType
from typing import Any, Callable

import common
from bench_align import read_batch

FLAVOURS = {
    "local": "gotoh_local_align",
    "local_global": "gotoh_local_global_align",
    "semi_global": "gotoh_semi_global_align",
}
DEFAULT_JOBS = [
    "local:random:10000x10000:5",
    "local:related:10000x10000:3",
    "local:random:1000x1000:300",
    "local_global:random:10000x10000:3",
    "semi_global:random:10000x10000:3",
    "reads:random:1000",
    "reads:related:1000",
]


def load_build(path: str) -> ModuleType:
    """The module at `path` (a .so, or a directory holding one), loaded under
    the name tessaly without touching sys.modules, so that two can live side
    by side."""
    if os.path.isdir(path):
        found = sorted(glob.glob(os.path.join(path, "tessaly*.so")))
        if not found:
            sys.exit(f"no tessaly*.so in {path}")
        path = found[0]
    loader = importlib.machinery.ExtensionFileLoader("tessaly", path)
    spec = importlib.util.spec_from_file_location("tessaly", path, loader=loader)
    if spec is None:
        sys.exit(f"cannot load {path}")
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def make_batch(job: str, scores: tuple[int, int, int, int]) -> tuple[str, Callable[[ModuleType], list[Any]], int]:
    """The job's label, a function that runs its batch with one build and
    returns the results, and the number of calls in the batch."""
    parts = job.split(":")
    try:
        if parts[0] == "reads" and len(parts) == 3:
            kind, count = parts[1], int(parts[2])
            if kind not in ("random", "related"):
                raise ValueError
            reference, reads = read_batch(1000, 150, 2 * count, 1)
            chosen = reads[0::2] if kind == "random" else reads[1::2]

            def reads_batch(module: ModuleType) -> list[Any]:
                align = module.gotoh_local_align
                return [align(reference, read, *scores) for read in chosen]

            return f"{count:,} {kind} reads of 150 against 1,000", reads_batch, count
        flavour, kind, size, calls_text = parts
        n, m = (int(x) for x in size.split("x"))
        calls = int(calls_text)
        name = FLAVOURS[flavour]
        if kind not in ("random", "related"):
            raise ValueError
    except (ValueError, KeyError):
        sys.exit(f"cannot read the job {job!r}: FLAVOUR:KIND:NxM:CALLS or reads:KIND:COUNT")
    a, b = common.sequence_pair(kind, n, m, 1)

    def pair_batch(module: ModuleType) -> list[Any]:
        align = getattr(module, name)
        return [align(a, b, *scores) for _ in range(calls)]

    return f"{flavour} {kind} {n:,} × {m:,}", pair_batch, calls


def fmt_call(seconds: float) -> str:
    return f"{seconds * 1e6:.1f} µs" if seconds < 1e-3 else f"{seconds * 1e3:.3f} ms"


def time_batch(batch: Callable[[ModuleType], list[Any]], module: ModuleType) -> tuple[float, list[Any]]:
    gc.disable()
    try:
        start = time.process_time()
        results = batch(module)
        return time.process_time() - start, results
    finally:
        gc.enable()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old", help="the build before: a tessaly*.so or a directory that holds one")
    parser.add_argument("new", help="the build to time against it")
    parser.add_argument("jobs", nargs="*", default=DEFAULT_JOBS, help="FLAVOUR:KIND:NxM:CALLS or reads:KIND:COUNT")
    parser.add_argument("--rounds", type=int, default=11, help="rounds of each job (each build once a round)")
    parser.add_argument("--scores", default="2,-3,-5,-2", help="match, mismatch, gap_open, gap_extend")
    parser.add_argument("--json", metavar="FILE", help="also write every round's time a call to FILE")
    args = parser.parse_args()
    if args.rounds < 1:
        parser.error("--rounds must be at least 1")
    try:
        match, mismatch, gap_open, gap_extend = (int(x) for x in args.scores.split(","))
    except ValueError:
        parser.error("--scores takes four integers, comma-separated")
    scores = (match, mismatch, gap_open, gap_extend)

    builds = (load_build(args.old), load_build(args.new))
    state_before = common.machine_state()
    rows = []
    raw = []
    for job in args.jobs:
        label, batch, calls = make_batch(job, scores)
        times: tuple[list[float], list[float]] = ([], [])
        # A first batch of each, untimed: first touches of code and memory.
        first = [batch(module) for module in builds]
        if first[0] != first[1]:
            sys.exit(f"{label}: the two builds returned different results")
        del first
        for round_ in range(args.rounds):
            order = (0, 1) if round_ % 2 == 0 else (1, 0)
            for which in order:
                seconds, results = time_batch(batch, builds[which])
                times[which].append(seconds / calls)
                del results
        old_med, new_med = statistics.median(times[0]), statistics.median(times[1])
        old_min, new_min = min(times[0]), min(times[1])
        rows.append([
            label,
            fmt_call(old_med),
            fmt_call(new_med),
            f"{new_med / old_med:.3f}",
            fmt_call(old_min),
            fmt_call(new_min),
            f"{new_min / old_min:.3f}",
        ])
        raw.append({"job": job, "old": times[0], "new": times[1]})
        print(f"  {label}: {new_med / old_med:.3f}", file=sys.stderr)
    table = common.markdown_table(
        ["calls", "old median", "new median", "new / old", "old min", "new min", "new / old (min)"], rows, right_from=1
    )
    intro = (
        f"Scores {scores}. Old: {args.old}; new: {args.new}. CPU time a call, {args.rounds} rounds, the two builds "
        "alternating in one process, the collector off during the batches; the results of the two builds are equal."
    )
    common.print_report(intro, state_before, table, [], raw, args.json)


if __name__ == "__main__":
    main()
