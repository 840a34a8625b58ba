#!/usr/bin/env python3
"""Draws docs/timeline.svg from the timeline section's JSON: the connections
of one orvex-fetch run against the same gets in a row, as the server saw
them.

Usage: bench/timeline.py [RESULTS] [SVG]   (default: build/bench/results, docs/timeline.svg)
"""

import json
import os
import sys

import matplotlib

matplotlib.use("svg")
import matplotlib.pyplot as plt  # noqa: E402 (after choosing the back end)

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PHASES = (("start-up or the get before, resolve, TCP connect", "#9aa5b1"), ("TLS set-up", "#e07a5f"),
          ("request", "#f2cc8f"), ("server's answer, body, close", "#3d85c6"))
SPELLED = ("one", "two", "three", "four", "five", "six", "seven", "eight")


def segments(connections):
    """Each connection's phases as (start, length) pairs: a get can start only
    when the program is up, and in a row only once the get before it ended."""
    for i, c in enumerate(connections):
        before = [p["ended"] for p in connections[:i] if 0 <= p["ended"] <= c["accepted"]]
        points = [max(before, default=0.0), c["accepted"], c["secured"], c["requested"], c["ended"]]
        yield [(a, b - a) if a >= 0 and b >= 0 else (0, 0) for a, b in zip(points, points[1:])], c["ended"]


def main():
    results = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "bench", "results")
    svg = sys.argv[2] if len(sys.argv) > 2 else os.path.join(ROOT, "docs", "timeline.svg")
    path = os.path.join(results, "timeline", "connections.json")
    if not os.path.exists(path):
        return print("timeline: not measured; %s left as it is" % os.path.relpath(svg), file=sys.stderr)
    with open(path) as f:
        runs = json.load(f)
    tasks = SPELLED[len(runs["orvex-fetch"]) - 1]
    plt.rcParams.update({"svg.fonttype": "none", "svg.hashsalt": "orvex", "font.size": 9})
    fig, axes = plt.subplots(2, 1, sharex=True, figsize=(9, 3.6), constrained_layout=True)
    for ax, (name, title) in zip(axes, (("orvex-fetch", "orvex-fetch"), ("sequential", tasks + " gets in a row"))):
        ax.set_title(title, loc="left", fontsize=9, fontweight="bold")
        for y, (spans, ended) in enumerate(segments(runs[name])):
            for (start, length), (_, colour) in zip(spans, PHASES):
                ax.broken_barh([(start, max(length, 0.3))], (y - 0.35, 0.7), color=colour)
            ax.text(ended + 3, y, "%.0f ms" % ended, va="center", fontsize=7)
        ax.set_yticks(range(len(runs[name])), ["connection %d" % (i + 1) for i in range(len(runs[name]))])
        ax.invert_yaxis()
        ax.grid(axis="x", color="#ddd")
        ax.set_axisbelow(True)
    axes[0].set_xlim(0, max(c["ended"] for cs in runs.values() for c in cs) * 1.1)
    axes[-1].set_xlabel("ms since the program started")
    fig.suptitle("%s HTTPS gets at once (orvex-fetch) and %s in a row, as the loopback server saw them" % (
        tasks.capitalize(), tasks), fontsize=10)
    fig.legend([plt.Rectangle((0, 0), 1, 1, color=c) for _, c in PHASES], [n for n, _ in PHASES], loc="lower center",
               ncol=len(PHASES), frameon=False, fontsize=8, bbox_to_anchor=(0.5, -0.1))
    fig.savefig(svg, metadata={"Date": None}, bbox_inches="tight")


if __name__ == "__main__":
    main()
