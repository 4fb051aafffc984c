"""Helpers shared by the benchmark scripts in this folder.

Each measurement runs in a child interpreter of its own, so that its peak
resident set size belongs to that measurement alone. The child prints one JSON
object, its peak RSS included, on its last line of output; the parent reads it.
"""

from __future__ import annotations

import json
import os
import random
import signal
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from typing import Any, Callable, Sequence

DNA = "ACGT"

# Scores used by every benchmark unless told otherwise (tessaly's convention:
# added to the score, a gap of length k costs open + k * extend).
DEFAULT_SCORES = (2, -3, -5, -2)


# ---------------------------------------------------------------------------
# Sequences


def random_dna(length: int, rng: random.Random) -> str:
    return "".join(rng.choices(DNA, k=length))


def mutate(seq: str, rng: random.Random, substitution: float = 0.08, indel: float = 0.01) -> str:
    """A copy of `seq` with point substitutions and short insertions and deletions."""
    out: list[str] = []
    i = 0
    while i < len(seq):
        roll = rng.random()
        if roll < indel / 2:  # deletion of 1 to 3 letters
            i += rng.randint(1, 3)
            continue
        if roll < indel:  # insertion of 1 to 3 letters before this one
            out.append(random_dna(rng.randint(1, 3), rng))
        letter = seq[i]
        if rng.random() < substitution:
            letter = rng.choice([b for b in DNA if b != letter])
        out.append(letter)
        i += 1
    return "".join(out)


def sequence_pair(kind: str, n: int, m: int, seed: int = 1) -> tuple[str, str]:
    """Two sequences of lengths about n and m.

    "random": unrelated uniform DNA. "related": the shorter sequence is a
    mutated copy of a stretch of the longer one (about 90% identity), so the
    best local alignment spans the whole shorter sequence.
    """
    rng = random.Random(seed)
    if kind == "random":
        return random_dna(n, rng), random_dna(m, rng)
    if kind != "related":
        raise ValueError(f"unknown sequence kind {kind!r}")
    longer = random_dna(max(n, m), rng)
    short_len = min(n, m)
    start = rng.randint(0, len(longer) - short_len)
    shorter = mutate(longer[start : start + short_len], rng)[:short_len]
    return (longer, shorter) if n >= m else (shorter, longer)


def reverse_complement(seq: str) -> str:
    return seq[::-1].translate(str.maketrans("ACGTacgt", "TGCAtgca"))


# ---------------------------------------------------------------------------
# Memory


def _status_bytes(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} not found in /proc/self/status")


def current_rss_bytes() -> int:
    """Resident set size of this process now (VmRSS)."""
    return _status_bytes("VmRSS")


def reset_peak_rss() -> bool:
    """Lower this process's high-water mark to its current resident set, so
    that the next peak_rss_bytes() covers only what ran since. Returns False
    where the kernel does not allow it (the mark then keeps its old value)."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
    except OSError:
        return False
    return True


def available_memory_bytes() -> int:
    """MemAvailable from /proc/meminfo: what new allocations can take without swapping."""
    with open("/proc/meminfo") as meminfo:
        for line in meminfo:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("MemAvailable not found in /proc/meminfo")


def peak_rss_bytes() -> int:
    """High-water mark of this process's resident set (VmHWM).

    Read in the child itself: the ru_maxrss that the parent gets from wait4
    also counts the high-water mark of the parent's address space that the
    child replaced at exec, so for a small child it reports the parent."""
    return _status_bytes("VmHWM")


# ---------------------------------------------------------------------------
# Child processes


def time_runs(func: Callable[[], Any], repeats: int, budget_seconds: float = 60.0) -> tuple[list[float], Any]:
    """Call `func` `repeats` times (fewer if the budget runs out after the
    first call); return the wall-clock seconds of each call and the last result."""
    seconds: list[float] = []
    result: Any = None
    spent = 0.0
    for _ in range(repeats):
        result = None  # drop the previous result before the next call
        start = time.perf_counter()
        result = func()
        elapsed = time.perf_counter() - start
        seconds.append(elapsed)
        spent += elapsed
        if spent > budget_seconds:
            break
    return seconds, result


def child_report(payload: dict[str, Any]) -> None:
    """Print the child's result, with its peak RSS, as the last line of its output."""
    sys.stdout.flush()
    print(json.dumps({**payload, "peak_rss": peak_rss_bytes()}), flush=True)


@dataclass
class ChildResult:
    payload: dict[str, Any]  # what the child reported, "peak_rss" included
    returncode: int
    output: str


def run_child(argv: Sequence[str]) -> ChildResult:
    """Run `argv` (a command that ends with child_report) and collect its JSON payload."""
    proc = subprocess.run(list(argv), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    payload: dict[str, Any] = {}
    lines = [line for line in proc.stdout.splitlines() if line.strip()]
    if proc.returncode == 0 and lines:
        payload = json.loads(lines[-1])
    return ChildResult(payload, proc.returncode, proc.stdout)


def describe_exit(returncode: int) -> str:
    """'exit 1', or the signal that ended a child ('SIGKILL' is usually the OOM killer)."""
    if returncode >= 0:
        return f"exit {returncode}"
    try:
        name = signal.Signals(-returncode).name
    except ValueError:
        name = f"signal {-returncode}"
    return f"killed by {name}" + (" (out of memory?)" if name == "SIGKILL" else "")


# ---------------------------------------------------------------------------
# Reporting


def median(values: Sequence[float]) -> float:
    return statistics.median(values)


def fmt_seconds(seconds: float) -> str:
    if seconds < 0.01:
        return f"{seconds * 1000:.2f} ms"
    return f"{seconds:.3f} s"


def fmt_rate(per_second: float) -> str:
    if per_second >= 1e9:
        return f"{per_second / 1e9:.2f} G"
    if per_second >= 1e6:
        return f"{per_second / 1e6:.1f} M"
    if per_second >= 1e3:
        return f"{per_second / 1e3:.1f} k"
    return f"{per_second:.0f}"


def fmt_mib(n_bytes: float) -> str:
    return f"{n_bytes / 2**20:.1f}"


def markdown_table(headers: Sequence[str], rows: Sequence[Sequence[str]], right_from: int = 0, left: Sequence[int] = ()) -> str:
    """A Markdown table; columns from index `right_from` on are right-aligned, except those in `left`."""
    widths = [len(h) for h in headers]
    for row in rows:
        widths = [max(w, len(cell)) for w, cell in zip(widths, row)]

    def line(cells: Sequence[str]) -> str:
        padded = [
            cell.rjust(w) if i >= right_from and i not in left else cell.ljust(w) for i, (cell, w) in enumerate(zip(cells, widths))
        ]
        return "| " + " | ".join(padded) + " |"

    rule = ["-" * (w - 1) + ":" if i >= right_from and i not in left else "-" * w for i, w in enumerate(widths)]
    return "\n".join([line(headers), "|" + "|".join(f" {r} " for r in rule) + "|"] + [line(r) for r in rows])


def machine_summary() -> str:
    """One line naming the processor and the interpreter."""
    cpu = "unknown processor"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} logical CPUs, Python {sys.version.split()[0]}"


def _cpu_ticks_by_process() -> dict[int, tuple[str, int]]:
    """pid -> (command name, user + system clock ticks so far) of every process we may read."""
    ticks: dict[int, tuple[str, int]] = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                text = stat.read()
        except OSError:
            continue  # gone, or not ours to read
        name = text[text.index("(") + 1 : text.rindex(")")]
        fields = text[text.rindex(")") + 2 :].split()
        ticks[int(entry)] = (name, int(fields[11]) + int(fields[12]))  # utime, stime
    return ticks


def busy_processes(interval: float = 0.5, threshold: float = 0.1) -> list[str]:
    """Other processes that used more than `threshold` of a CPU over `interval` seconds, busiest first."""
    hz = os.sysconf("SC_CLK_TCK")
    before = _cpu_ticks_by_process()
    time.sleep(interval)
    after = _cpu_ticks_by_process()
    busy = []
    for pid, (name, ticks) in after.items():
        if pid == os.getpid() or pid not in before:
            continue
        share = (ticks - before[pid][1]) / hz / interval
        if share > threshold:
            busy.append((share, f"{name} {share:.0%}"))
    return [text for _, text in sorted(busy, reverse=True)]


def machine_state() -> str:
    """What the machine is doing now: load averages, the other processes busy
    on a CPU, free memory, and the transparent huge page mode (it changes what
    touching new memory costs)."""
    one, five, fifteen = os.getloadavg()
    parts = [f"load average {one:.2f} / {five:.2f} / {fifteen:.2f} (1 / 5 / 15 min)"]
    busy = busy_processes()
    parts.append("busy: " + ", ".join(busy[:5]) if busy else "no other process busy")
    try:
        parts.append(f"{available_memory_bytes() / 2**30:.1f} GiB available")
    except (OSError, RuntimeError):
        pass
    try:
        with open("/sys/kernel/mm/transparent_hugepage/enabled") as thp:
            mode = thp.read().split("[", 1)[1].split("]", 1)[0]
        parts.append(f"transparent huge pages: {mode}")
    except (OSError, IndexError):
        pass
    return ", ".join(parts)


def print_report(intro: str, state_before: str, table: str, notes: Sequence[str], raw: Any, json_path: str | None) -> None:
    """What a benchmark prints: what it measured, on which machine, what the
    machine was doing before and after, the table and any notes; and the raw
    measurements to `json_path` if given."""
    print(intro)
    print(f"Machine: {machine_summary()}.")
    print(f"Before: {state_before}.")
    print(f"After: {machine_state()}.")
    print()
    print(table)
    for note in notes:
        print(note)
    if json_path:
        with open(json_path, "w") as out:
            json.dump(raw, out, indent=1)
