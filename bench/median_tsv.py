#!/usr/bin/env python3
"""Writes the per-row median of several runs' ratio files (TSV: executable,
figure, baseline, ratio, goal) to OUT, in the order of the first run. A row
missing from a run (its executable failed), or not judged there ("nan"),
takes the median of the runs that have it."""
import math
import statistics
import sys


def read(path):
    rows = {}
    order = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) != 5:
                continue
            key = tuple(parts[:3])
            if key not in rows:
                order.append(key)
            rows[key] = (float(parts[3]), parts[4])
    return order, rows


def main(argv):
    if len(argv) < 3:
        print("usage: median_tsv.py OUT RUN.tsv...", file=sys.stderr)
        return 2
    out, runs = argv[1], [read(p) for p in argv[2:]]
    order = []
    for o, _ in runs:
        order += [k for k in o if k not in order]
    with open(out, "w", encoding="utf-8") as f:
        for key in order:
            values = [rows[key][0] for _, rows in runs if key in rows and not math.isnan(rows[key][0])]
            goal = next(rows[key][1] for _, rows in runs if key in rows)
            value = f"{statistics.median(values):.4f}" if values else "nan"
            f.write("\t".join(key) + f"\t{value}\t{goal}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
