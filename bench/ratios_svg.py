#!/usr/bin/python3
"""Draws the benchmark goals as bars: ratios_svg.py OUT.svg NATIVE.tsv WINDOWS.tsv

Each goal gets one bar per platform that has a table (tab-separated: bench,
figure, baseline, ratio, goal; goal 0 means a context row, not drawn). A bar
is the ratio divided by its goal, so every goal line sits at the same place;
the figures are written beside the bars. A population row's goal is on its
99th percentile over ids; a black tick in its bar marks the median. A goal
that was not judged has no bar. Missing tables are skipped.
"""
import math
import os
import sys
from xml.sax.saxutils import escape

PLATFORMS = [("native", "#3b75af"), ("windows", "#e08a2c")]
SCALE_MAX = 2.0  # bars are clipped at twice their goal
LABEL_W, BAR_W, VALUE_W = 560, 360, 230
BAR_H, ROW_GAP = 11, 8


def short(name):
    for suffix in ("/real_time/threads:1", "/real_time"):
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return name.replace("/real_time/threads:", " x")


def read(path):
    """The goal rows, and every row's ratio (context rows included)."""
    rows, ratios = {}, {}
    if not os.path.exists(path):
        return None, None
    with open(path) as f:
        for line in f:
            bench, figure, baseline, ratio, goal = line.rstrip("\n").split("\t")
            ratios[(bench, figure, baseline)] = float(ratio)
            if float(goal) > 0:
                rows[(bench, figure, baseline)] = (float(ratio), float(goal))
    return rows, ratios


def median_of(key, ratios):
    """A population row's median beside its 99th percentile, if the table has it."""
    bench, figure, baseline = key
    if not figure.endswith("/p99") or baseline == figure[: -len("/p99")] + "/p50":
        return None
    return ratios.get((bench, figure[: -len("/p99")] + "/p50", baseline))


def main(out, native, windows):
    tables = [(name, colour) + read(path) for (name, colour), path in zip(PLATFORMS, (native, windows))]
    tables = [t for t in tables if t[2] is not None]
    keys = []
    for _, _, rows, _ in tables:
        keys += [k for k in rows if k not in keys]
    row_h = BAR_H * len(tables) + ROW_GAP
    top = 50
    height = top + row_h * len(keys) + 20
    width = LABEL_W + BAR_W + VALUE_W
    goal_x = LABEL_W + BAR_W / SCALE_MAX
    met = {name: sum(r <= g for r, g in rows.values()) for name, _, rows, _ in tables}
    svg = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif" font-size="11">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        '<text x="10" y="18" font-size="14">Benchmark ratios against their goals (bar = ratio / goal; the line is the goal)</text>',
    ]
    x = 10
    for name, colour, rows, _ in tables:
        svg.append(f'<rect x="{x}" y="28" width="10" height="10" fill="{colour}"/>')
        svg.append(f'<text x="{x + 14}" y="37">{name}: {met[name]} of {len(rows)} goals met</text>')
        x += 220
    for i, key in enumerate(keys):
        bench, figure, baseline = key
        y = top + i * row_h
        label = f"{bench}: {short(figure)} / {short(baseline)}"
        svg.append(f'<text x="{LABEL_W - 6}" y="{y + BAR_H * len(tables) / 2 + 4}" text-anchor="end">{escape(label)}</text>')
        values = []
        for j, (name, colour, rows, ratios) in enumerate(tables):
            if key not in rows:
                continue
            ratio, goal = rows[key]
            last_goal = goal
            if math.isnan(ratio):
                values.append("not judged !")
                continue
            w = min(ratio / goal, SCALE_MAX) * BAR_W / SCALE_MAX
            med = median_of(key, ratios)
            if med is not None and not math.isnan(med):
                # a population row's median: a tick inside its 99th percentile's bar
                mx = LABEL_W + min(med / goal, SCALE_MAX) * BAR_W / SCALE_MAX
                svg.append(f'<line x1="{mx:.1f}" y1="{y + j * BAR_H}" x2="{mx:.1f}" y2="{y + (j + 1) * BAR_H - 1}" stroke="black" stroke-width="2"/>')
            opacity = "1" if ratio <= goal else "0.55"
            svg.append(f'<rect x="{LABEL_W}" y="{y + j * BAR_H}" width="{w:.1f}" height="{BAR_H - 1}" fill="{colour}" fill-opacity="{opacity}"/>')
            values.append(f"{ratio:.2f}" + ("" if ratio <= goal else " !"))
        if values:
            text = " | ".join(values) + f"  (goal {last_goal:.2f})"
            svg.append(f'<text x="{LABEL_W + BAR_W + 6}" y="{y + BAR_H * len(tables) / 2 + 4}">{escape(text)}</text>')
    svg.append(f'<line x1="{goal_x}" y1="{top - 4}" x2="{goal_x}" y2="{height - 16}" stroke="#c00" stroke-width="1.5"/>')
    svg.append("</svg>")
    with open(out, "w") as f:
        f.write("\n".join(svg) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
