#!/usr/bin/env python3
"""Prints peer/ours ratios from Google Benchmark JSON files.

Benchmarks are named CASE/vorl for our code and CASE/PEER for each peer
(a trailing /threads:N or other argument part is kept in CASE).
Wall-clock time is compared for threaded benchmarks and for those that
measure real time (a peer run as a separate program), CPU time otherwise.
"""
import json
import sys
from collections import defaultdict


def main(paths):
    rows = defaultdict(dict)
    for path in paths:
        try:
            with open(path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            continue
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate":
                continue
            parts = b["name"].split("/")
            if len(parts) < 2:
                continue
            side = parts[1]
            # How a side was timed (real_time, manual_time, iterations:N)
            # is no part of the case, so a peer timed by hand pairs with ours.
            rest = [p for p in parts[2:] if p not in ("real_time", "manual_time") and not p.startswith("iterations:")]
            case = "/".join([parts[0]] + rest)
            rows[case][side] = b["real_time"] if ("threads:" in b["name"] or "real_time" in b["name"] or "manual_time" in b["name"]) else b["cpu_time"]
    print(f"{'case':40} {'peer':16} {'ratio (peer/vorl)':>18}")
    for case in sorted(rows):
        sides = rows[case]
        if "vorl" not in sides:
            continue
        for peer, t in sorted(sides.items()):
            if peer == "vorl":
                continue
            print(f"{case:40} {peer:16} {t / sides['vorl']:18.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
