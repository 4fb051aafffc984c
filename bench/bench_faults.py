"""Page faults and time per call of tessaly's best-alignment functions.

Each (flavour, sequence kind, size) runs in a child interpreter of its own, so
that which flavour ran before in the same process cannot move its figures.
The child builds the pair, then calls the function --calls times and reads
getrusage around each call: minor page faults, user and system CPU time, and
wall-clock time. The first call is reported apart (it grows the heap and maps
the module's pages); the rest as medians. The kernel is the one tessaly picks,
or the one TESSALY_KERNEL names (the child inherits the environment).

    python bench/bench_faults.py                                   # 10,000^2 and 30,000^2
    TESSALY_KERNEL=avx2 python bench/bench_faults.py --sizes 10000x10000
    python bench/bench_faults.py --flavours local,semi_global --kinds random --calls 9
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import statistics
import subprocess
import sys
import time

import common

FLAVOURS = {
    "local": "gotoh_local_align",
    "local_global": "gotoh_local_global_align",
    "semi_global": "gotoh_semi_global_align",
}


def child(job: dict) -> None:
    import tessaly

    a, b = common.sequence_pair(job["kind"], job["n"], job["m"], job["seed"])
    func = getattr(tessaly, FLAVOURS[job["flavour"]])
    scores = job["scores"]
    calls = []
    for _ in range(job["calls"]):
        before = resource.getrusage(resource.RUSAGE_SELF)
        start = time.perf_counter()
        result = func(a, b, *scores)
        wall = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_SELF)
        del result
        calls.append({
            "faults": after.ru_minflt - before.ru_minflt,
            "user": after.ru_utime - before.ru_utime,
            "system": after.ru_stime - before.ru_stime,
            "wall": wall,
        })
    print(json.dumps(calls))


def run(job: dict) -> list[dict]:
    out = subprocess.run([sys.executable, __file__, "--child", json.dumps(job)], capture_output=True, text=True,
                         check=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--flavours", default="local,local_global,semi_global")
    parser.add_argument("--kinds", default="random,related")
    parser.add_argument("--sizes", default="10000x10000,30000x30000")
    parser.add_argument("--calls", type=int, default=7, help="calls per child, the first reported apart (default 7)")
    parser.add_argument("--scores", default=",".join(map(str, common.DEFAULT_SCORES)))
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(json.loads(args.child))
        return
    scores = [int(v) for v in args.scores.split(",")]
    print(f"kernel: {os.environ.get('TESSALY_KERNEL', 'default')}; one child per row; first call, then medians of "
          f"{args.calls - 1}")
    print(f"{'flavour':<13} {'kind':<8} {'size':>12} | {'faults':>7} {'ms':>7} | {'faults':>7} {'user ms':>8} "
          f"{'sys ms':>7} {'ms':>7} {'G cells/s':>9}")
    for size in args.sizes.split(","):
        n, m = (int(v) for v in size.split("x"))
        for kind in args.kinds.split(","):
            for flavour in args.flavours.split(","):
                calls = run({"flavour": flavour, "kind": kind, "n": n, "m": m, "seed": args.seed,
                             "scores": scores, "calls": args.calls})
                first, rest = calls[0], calls[1:] or calls

                def median(key: str) -> float:
                    return statistics.median(c[key] for c in rest)

                wall = median("wall")
                print(f"{flavour:<13} {kind:<8} {size:>12} | {first['faults']:>7} {first['wall'] * 1e3:>7.1f} | "
                      f"{median('faults'):>7.0f} {median('user') * 1e3:>8.1f} {median('system') * 1e3:>7.1f} "
                      f"{wall * 1e3:>7.1f} {n * m / wall / 1e9:>9.2f}", flush=True)


if __name__ == "__main__":
    main()
