#!/usr/bin/env python3
"""The closing summary of a bench run: summary.py GOALS.tsv RUN.tsv PLATFORM [FAILED...]

GOALS.tsv lists every goal of bench/GOALS.md (tab-separated: executable,
figure, baseline, limit, platforms: "all", "native" or "windows"); RUN.tsv
holds the run's ratios (executable, figure, baseline, ratio, limit; "nan" for
a goal whose figure is missing). A goal the run did not judge (its
executable failed, crashed or is not built, its benchmark errored) counts as
missed. FAILED names the executables that exited with an error. Exits 1 when
an executable failed or a goal went unjudged.
"""
import math
import sys


def read_goals(path, platform):
    goals = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            if not line.strip() or line.startswith("#"):
                continue
            exe, figure, baseline, limit, where = line.rstrip("\n").split("\t")
            if where in ("all", platform):
                goals.append(((exe, figure, baseline), float(limit)))
    return goals


def read_run(path):
    rows = {}
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 5 and float(parts[4]) > 0:
                    rows[tuple(parts[:3])] = (float(parts[3]), float(parts[4]))
    except FileNotFoundError:
        pass
    return rows


def describe(key):
    exe, figure, baseline = key
    return f"{exe}: {figure} / {baseline}" if baseline else f"{exe}: {figure}"


def main(argv):
    if len(argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    goals, rows, failed = read_goals(argv[1], argv[3]), read_run(argv[2]), argv[4:]
    listed = {k for k, _ in goals}
    met = total = unjudged = 0
    for key, limit in goals + [(k, v[1]) for k, v in rows.items() if k not in listed]:
        total += 1
        if key not in listed:
            print(f"note: {describe(key)} has a goal that bench/goals.tsv does not list")
        ratio = rows.get(key, (math.nan, limit))[0]
        if math.isnan(ratio):
            unjudged += 1
            print(f"missed: {describe(key)} not judged (goal <= {limit:.2f}; no figure: its benchmark failed or did not run)")
        elif ratio <= limit:
            met += 1
        else:
            print(f"missed: {describe(key)} = {ratio:.3f} (goal <= {limit:.2f})")
    for exe in failed:
        print(f"failed: {exe}")
    print(f"goals met: {met} of {total}" + (f" ({unjudged} not judged)" if unjudged else ""))
    return 1 if failed or unjudged else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
