"""Runs every bench/bench_*.py and prints one table of all their comparisons.

Benchmarks that record rows through bench/_table.py give them directly; for the others, every
printed line that reports a ratio ("... 3.2x ..." or "ratio ... 3.2") becomes a row named after the
script, its goal left to the script's own output.

Every script runs with glibc malloc's thresholds pinned by environment variables (see
bench/_alloc.py), inherited by the processes it starts in turn.
"""
import json
import os
import pathlib
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from _alloc import ENV as MALLOC_ENV  # noqa: E402
from _table import print_table  # noqa: E402

RATIO = re.compile(r"(\d+(?:\.\d+)?)\s*x\b")
AFTER_RATIO = re.compile(r"ratio[^0-9]*?(\d+(?:\.\d+)?)", re.IGNORECASE)


def rows_from_output(script, text):
    """Rows from printed lines: the first "<number>x" of a line, or the number after "ratio"."""
    rows = []
    for line in text.splitlines():
        found = RATIO.findall(line) or AFTER_RATIO.findall(line)
        if not found:
            continue
        label = line.strip()
        rows.append(dict(name=f"{script}: {label[:70]}", ours="", peer="", ratio=float(found[0]),
                         goal="(printed by the script)", met=None))
    return rows


def main():
    here = pathlib.Path(__file__).parent
    scripts = sorted(here.glob("bench_*.py"))
    only = sys.argv[1:]
    if only:
        scripts = [s for s in scripts if any(o in s.name for o in only)]
    rows = []
    for script in scripts:
        print(f"== {script.name}", flush=True)
        with tempfile.NamedTemporaryFile("r", suffix=".jsonl") as table:
            env = dict(MALLOC_ENV, **os.environ, BENCH_TABLE=table.name)
            proc = subprocess.run([sys.executable, str(script)], env=env, capture_output=True, text=True)
            sys.stdout.write(proc.stdout)
            if proc.returncode:
                sys.stdout.write(proc.stderr)
                rows.append(dict(name=script.name, ours="failed", peer="", ratio="", goal="", met=False))
                continue
            recorded = [json.loads(line) for line in open(table.name) if line.strip()]
        rows.extend(recorded or rows_from_output(script.stem, proc.stdout))
    print("\n== all benchmarks")
    print_table(rows)


if __name__ == "__main__":
    main()
