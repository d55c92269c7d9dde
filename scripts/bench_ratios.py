#!/usr/bin/env python3
"""Prints peer/ours ratios from Google Benchmark JSON files.

Benchmarks are named CASE/vorl for our code and CASE/PEER for each peer
(a trailing /threads:N or other argument part is kept in CASE).  Every time
is converted to nanoseconds by its row's time_unit before two rows are
divided, so a peer kept in milliseconds pairs with ours in microseconds.
Wall-clock time is compared when either side of a pair is threaded or
measures real time (a peer run as a separate program, timed by hand), CPU
time otherwise; the summary says which, per row.
"""
import json
import sys
from collections import defaultdict

# Nanoseconds per unit of Google Benchmark's time_unit field.
UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}


class Side:
    """One side of a case: its two times in nanoseconds and how it was timed."""

    def __init__(self, bench):
        unit = bench.get("time_unit", "ns")
        if unit not in UNIT_NS:
            raise ValueError(f"{bench['name']}: unknown time_unit {unit!r}")
        scale = UNIT_NS[unit]
        self.real = float(bench["real_time"]) * scale
        self.cpu = float(bench["cpu_time"]) * scale
        name = bench["name"]
        self.wall = "threads:" in name or "real_time" in name or "manual_time" in name


def case_and_side(name):
    """Splits a benchmark name into its case and its side (vorl or a peer)."""
    parts = name.split("/")
    if len(parts) < 2:
        return None, None
    # How a side was timed (real_time, manual_time, iterations:N) is no
    # part of the case, so a peer timed by hand pairs with ours.
    rest = [p for p in parts[2:]
            if p not in ("real_time", "manual_time") and not p.startswith("iterations:")]
    return "/".join([parts[0]] + rest), parts[1]


class Repeats:
    """The repetitions of one side: their median real and CPU times."""

    def __init__(self):
        self.runs = []

    def add(self, side):
        self.runs.append(side)

    @staticmethod
    def _median(values):
        values = sorted(values)
        mid = len(values) // 2
        return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2

    @property
    def real(self):
        return self._median(r.real for r in self.runs)

    @property
    def cpu(self):
        return self._median(r.cpu for r in self.runs)

    @property
    def wall(self):
        return any(r.wall for r in self.runs)


def load(paths):
    """Reads the JSON files into {(file, case): {side: Repeats}}; unreadable
    files are skipped.

    Sides pair only within one file: two programs may both name a case (each
    with its own input) and each pairs ours with its own peers.  A side run
    several times (repetitions) counts with its median."""
    rows = defaultdict(lambda: defaultdict(Repeats))
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError) as e:
            print(f"{path}: skipped ({e})", file=sys.stderr)
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" or b.get("error_occurred"):
                continue
            case, side = case_and_side(b["name"])
            if case is None:
                continue
            rows[(path, case)][side].add(Side(b))
    return rows


def ratios(rows):
    """Yields (case, peer, timing, ratio peer/vorl) for every case with our side."""
    for key in sorted(rows, key=lambda k: (k[1], k[0])):
        case, sides = key[1], rows[key]
        ours = sides.get("vorl")
        if ours is None:
            continue
        for peer, theirs in sorted(sides.items()):
            if peer == "vorl":
                continue
            timing = "real" if ours.wall or theirs.wall else "cpu"
            num = theirs.real if timing == "real" else theirs.cpu
            den = ours.real if timing == "real" else ours.cpu
            yield case, peer, timing, (num / den if den > 0 else float("inf"))


def main(paths):
    print(f"{'case':40} {'peer':16} {'time':>4} {'ratio (peer/vorl)':>18}")
    for case, peer, timing, ratio in ratios(load(paths)):
        print(f"{case:40} {peer:16} {timing:>4} {ratio:18.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
