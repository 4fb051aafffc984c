"""How close the memory check lets a call come to the memory it really takes.

For each case, a child interpreter makes the call without a limit and reports
its peak address space (VmPeak, what RLIMIT_AS applies to). Further children
then make the same call under RLIMIT_AS limits, bisecting (to --step MiB) for
the smallest limit under which the call returns its result rather than
raising MemoryError. A limit below the peak cannot work; a smallest working
limit far above it means the check refuses results that would fit.

    python bench/memory_edge.py
    python bench/memory_edge.py --cases ends,diagonals --step 4
    python bench/memory_edge.py --cases diagonals-full   # about 10 GiB
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import textwrap

# name: (function, seq1, seq2, scores); the sequences are Python expressions.
CASES = {
    # 2,250,000 end cells, each an empty alignment
    "ends": ("gotoh_local_align", "'ACGT' * 375", "'TGCA' * 375", (0, 0, 0, 0)),
    # every diagonal that holds all of seq2 is a best alignment: 501 of 3,000 columns
    "diagonals": ("gotoh_local_align", "'ACGT' * 875", "'TTGCA' * 600", (1, 1, -1, -1)),
    # the same at 21,186 x 18,355: 2,832 alignments of 18,355 columns
    "diagonals-full": ("gotoh_local_align", "'ACGT' * 5296 + 'AC'", "'TTGCA' * 3671", (1, 1, -1, -1)),
    # 450,276 optimal alignments of 6 x 6 letters with free gaps
    "all": ("gotoh_semi_global_align_all", "'A' * 6", "'A' * 6", (0, 0, 0, 0)),
}

CHILD = textwrap.dedent(
    """
    import json, re, resource, sys
    import tessaly

    def status(key):
        with open("/proc/self/status") as f:
            return int(re.search(key + r":\\s+(\\d+) kB", f.read())[1]) * 1024

    name, seq1, seq2, scores, limit = json.loads(sys.argv[1])
    seq1, seq2 = eval(seq1), eval(seq2)
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
    try:
        score, alignments = getattr(tessaly, name)(seq1, seq2, *scores)
    except MemoryError as e:
        print(json.dumps({"error": str(e), "peak": status("VmPeak")}))
    else:
        columns = sum(len(m) for m, _ in alignments)
        print(json.dumps({"alignments": len(alignments), "columns": columns, "peak": status("VmPeak")}))
    """
)


def run(case: tuple, limit: int) -> dict:
    name, seq1, seq2, scores = case
    out = subprocess.run(
        [sys.executable, "-c", CHILD, json.dumps([name, seq1, seq2, scores, limit])],
        capture_output=True,
        text=True,
        check=True,
    )
    return json.loads(out.stdout.splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--cases", default="ends,diagonals,all", help=f"comma-separated, of {', '.join(CASES)}")
    parser.add_argument("--step", type=int, default=2, help="bisection resolution in MiB (default 2)")
    args = parser.parse_args()
    mib = 1 << 20
    print(f"{'case':<16} {'alignments':>10} {'columns':>12} {'peak MiB':>9} {'smallest limit MiB':>19} {'above peak':>10}")
    for key in args.cases.split(","):
        case = CASES[key]
        free = run(case, 0)
        if "error" in free:
            print(f"{key:<16} MemoryError without a limit: {free['error']}")
            continue
        low, high = free["peak"] // mib, free["peak"] // mib * 4  # low fails (cannot fit), high must work
        while "error" in run(case, high * mib):
            low, high = high, high * 2
        while high - low > args.step:
            middle = (low + high) // 2
            if "error" in run(case, middle * mib):
                low = middle
            else:
                high = middle
        peak = free["peak"] / mib
        print(f"{key:<16} {free['alignments']:>10,} {free['columns']:>12,} {peak:>9.0f} {high:>19} "
              f"{(high / peak - 1) * 100:>9.1f}%")


if __name__ == "__main__":
    main()
