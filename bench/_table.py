"""Shared reporting of benchmark results: one row per comparison, collected into one table.

A benchmark calls `record(name, ours, peer, goal=...)` with times in seconds (lower is better) or
`record_ratio` with a ratio computed its own way. When the environment names a table file
(BENCH_TABLE, set by bench/run_all.py), rows are appended to it as JSON lines; `print_table`
prints every row collected.
"""
import json
import os
import statistics
import time

COLUMNS = ("name", "ours", "peer", "ratio", "goal")


def _append(row):
    path = os.environ.get("BENCH_TABLE")
    if path:
        with open(path, "a") as f:
            f.write(json.dumps(row) + "\n")


def fmt_seconds(t):
    if t >= 1.0:
        return f"{t:.2f} s"
    if t >= 1e-3:
        return f"{t * 1e3:.1f} ms"
    return f"{t * 1e6:.1f} us"


def record(name, ours, peer, goal=">= 1.0", peer_name="", target=1.0):
    """Times of ours and of the peer (seconds); the ratio is peer / ours (above 1: we are ahead)."""
    ratio = peer / ours if ours > 0 else float("inf")
    row = dict(name=name, ours=fmt_seconds(ours), peer=f"{fmt_seconds(peer)} {peer_name}".strip(),
               ratio=ratio, goal=goal, met=bool(ratio >= target))
    _append(row)
    return row


def record_ratio(name, ours, peer, ratio, goal, met):
    row = dict(name=name, ours=str(ours), peer=str(peer), ratio=float(ratio), goal=goal, met=bool(met))
    _append(row)
    return row


def alternate(fns, repeat=5):
    """Runs the callables in turn `repeat` times; (min, median) seconds of each."""
    times = [[] for _ in fns]
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            t = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t)
    return [(min(ts), statistics.median(ts)) for ts in times]


def print_table(rows):
    widths = [max(len(c), *(len(_cell(r, c)) for r in rows)) if rows else len(c) for c in COLUMNS]
    line = "  ".join(c.ljust(w) for c, w in zip(COLUMNS, widths)) + "  met"
    print(line)
    print("-" * len(line))
    for r in rows:
        met = "" if r.get("met") is None else ("yes" if r["met"] else "NO")
        print("  ".join(_cell(r, c).ljust(w) for c, w in zip(COLUMNS, widths)) + f"  {met}")


def _cell(row, column):
    v = row.get(column, "")
    if column == "ratio" and isinstance(v, (int, float)):
        return f"{v:.2f}x"
    return str(v)
