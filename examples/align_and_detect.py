"""A short tour of tessaly on small, real-looking DNA.

1. Align a sequencing read against a stretch of a reference with the three
   alignment flavours and print the best alignment.
2. Write a feature file (comma-separated, with a "seq" column) into a
   temporary folder and look for those features, in both orientations, in a
   plasmid-like sequence on two worker threads.

Run it with:  python examples/align_and_detect.py
"""

from __future__ import annotations

import csv
import sys
import tempfile
from pathlib import Path

import tessaly

# Scores are added: penalties are negative. A gap of length k costs
# GAP_OPEN + k * GAP_EXTEND, so a one-letter gap costs -7 here.
MATCH, MISMATCH, GAP_OPEN, GAP_EXTEND = 2, -3, -5, -2

# A stretch of a cloning vector around its multiple cloning site ...
REFERENCE = (
    "GCGCAACGCAATTAATGTGAGTTAGCTCACTCATTAGGCACCCCAGGCTTTACACTTTATGCTTCCGGCTCG"
    "TATGTTGTGTGGAATTGTGAGCGGATAACAATTTCACACAGGAAACAGCTATGACCATGATTACGCCAAGC"
)
# ... and a read from it: one substitution (C→T), one base the sequencer could
# not call (N) and four bases missing from a CA repeat.
READ = "CTTTATGCTTCCGGTTCGTATGTTGTGTGGAATTGTGANCGGATAACAATTTCAGGAAACAGCTATGACC"

# Features to look for, as a lab would keep them in a spreadsheet. The
# detector reads only the "seq" column and names each hit by its data row.
FEATURES: list[tuple[str, str, str]] = [
    ("T7 promoter", "TAATACGACTCACTATAGGG", "T7 RNA polymerase promoter"),
    ("lac operator", "TTGTGAGCGGATAACAA", "LacI binding site"),
    ("M13 fwd", "GTAAAACGACGGCCAGT", "sequencing primer"),
    ("Kozak", "GCCGCCACCATGG", "eukaryotic translation start"),
]


def reverse_complement(dna: str) -> str:
    return dna[::-1].translate(str.maketrans("ACGTacgt", "TGCAtgca"))


Column = tuple[str, int, int, str, str, str]
AlignResult = tuple[int, list[tuple[list[Column], str]]]


def show_best(title: str, result: AlignResult) -> None:
    score, alignments = result
    align_map, cigar = alignments[0]
    print(f"{title}: score {score}, {len(alignments)} best alignment(s), CIGAR {cigar}")
    # print_align_map writes straight to file descriptor 1, past Python's own
    # buffer: flush ours first so the lines come out in order.
    sys.stdout.flush()
    tessaly.print_align_map(score, align_map)


def align_read() -> None:
    print("== Aligning a read against the reference ==")
    show_best("local", tessaly.gotoh_local_align(REFERENCE, READ, MATCH, MISMATCH, GAP_OPEN, GAP_EXTEND))
    show_best(
        "local-global (the whole read)",
        tessaly.gotoh_local_global_align(REFERENCE, READ, MATCH, MISMATCH, GAP_OPEN, GAP_EXTEND),
    )
    # The deletion can sit at several places in the repeat, all equally good.
    score, every = tessaly.gotoh_local_align_all(REFERENCE, READ, MATCH, MISMATCH, GAP_OPEN, GAP_EXTEND)
    print(f"every optimal local alignment (score {score}): {', '.join(cigar for _, cigar in every)}")
    print()


def plasmid_like_sequence() -> str:
    # A made-up construct: backbone, a T7 promoter, the lac operator in the
    # reverse orientation with one mutation, more backbone.
    t7, lac_operator = FEATURES[0][1], FEATURES[1][1]
    mutated_operator = lac_operator[:8] + "T" + lac_operator[9:]
    return (
        "GACGGATCGGGAGATCTCCCGATCCCCTATGGTGCACTCTCAGTACAATCTGCTCTGATGCCGCATAG"
        + t7
        + "GAGACCACAACGGTTTCCCTCTAGAAATAATTTTGTTTAACTTTAAGAAGGAGATATACAT"
        + reverse_complement(mutated_operator)
        + "ATGGCTAGCATGACTGGTGGACAGCAAATGGGTCGCGGATCCGAATTCGAGCTCCGTCGACAAGCTT"
    )


def detect_features(workdir: Path) -> None:
    print("== Looking for known features ==")
    feature_file = workdir / "features.csv"
    with feature_file.open("w", newline="") as handle:
        writer = csv.writer(handle)
        writer.writerow(["name", "seq", "description"])
        writer.writerows(FEATURES)

    hits = tessaly.gene_feature_detector(
        plasmid_like_sequence(), str(feature_file), 2, MATCH, MISMATCH, GAP_OPEN, GAP_EXTEND, 0.8
    )
    # Hits come back named by their data row; sort them for a stable report
    # (with several threads the order depends on which worker ran which row).
    for row, length, forward, score, align_map, cigar in sorted(hits, key=lambda hit: int(hit[0])):
        name = FEATURES[int(row)][0]
        strand = "+" if forward else "-"
        matches = sum(column[5] == "|" for column in align_map)
        print(f"{name:<13} strand {strand}  score {score:>3}  {matches}/{length} letters match  CIGAR {cigar}")
    found = {FEATURES[int(hit[0])][0] for hit in hits}
    missing = [name for name, _, _ in FEATURES if name not in found]
    print(f"not found: {', '.join(missing) if missing else 'none'}")


def main() -> None:
    align_read()
    with tempfile.TemporaryDirectory() as workdir:
        detect_features(Path(workdir))


if __name__ == "__main__":
    main()
