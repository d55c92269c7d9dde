#!/usr/bin/env python3
"""Checks the benchmark ratio summary over a fixture of mixed time units,
CPU- and wall-timed sides, repetitions, aggregates and broken rows."""
import contextlib
import importlib.util
import io
import json
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "bench_ratios.py")
FIXTURE = os.path.join(HERE, "bench_ratios_fixture.json")

spec = importlib.util.spec_from_file_location("bench_ratios", SCRIPT)
bench_ratios = importlib.util.module_from_spec(spec)
spec.loader.exec_module(bench_ratios)


def summary(paths):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        bench_ratios.main(paths)
    return out.getvalue().splitlines()


class Ratios(unittest.TestCase):
    def setUp(self):
        self.rows = {(c, p): (t, r) for c, p, t, r in
                     bench_ratios.ratios(bench_ratios.load([FIXTURE]))}

    def test_each_pair_converts_units_and_compares_the_right_time(self):
        # (case, peer, timing compared, peer/vorl)
        cases = [
            # A peer in ms timed by hand beside ours in us: 13x slower, in real time.
            ("AliasLoad/10000", "postalias", "real", 13.0),
            # Both CPU-timed, ns beside us.
            ("Digest/4096", "openssl", "cpu", 0.5),
            # Threaded: wall clock, ms beside us.
            ("Counters/threads:4", "boost", "real", 1.5),
            # Real-time rows in seconds beside milliseconds.
            ("Startup", "postconf", "real", 2.5),
            # Three repetitions a side, timed by hand: medians 60 ms and 20 ms
            # (the last repetitions alone would give 40 / 30).
            ("Dequeue/10000/repeats:3", "postfix", "real", 3.0),
        ]
        for case, peer, timing, ratio in cases:
            with self.subTest(case=case, peer=peer):
                self.assertIn((case, peer), self.rows)
                got_timing, got_ratio = self.rows[(case, peer)]
                self.assertEqual(got_timing, timing)
                self.assertAlmostEqual(got_ratio, ratio, places=6)

    def test_rows_without_a_sound_pair_of_ours_are_left_out(self):
        # Aggregates do not replace iterations; a case whose own side failed,
        # a peer alone and a name without a side print nothing.
        self.assertEqual(sorted(self.rows), sorted([
            ("AliasLoad/10000", "postalias"), ("Digest/4096", "openssl"),
            ("Counters/threads:4", "boost"), ("Startup", "postconf"),
            ("Dequeue/10000/repeats:3", "postfix")]))

    def test_summary_names_the_time_compared_on_every_row(self):
        lines = summary([FIXTURE])
        self.assertIn("time", lines[0].split())
        body = {tuple(line.split()[:2]): line.split()[2:] for line in lines[1:]}
        self.assertEqual(body[("AliasLoad/10000", "postalias")], ["real", "13.00"])
        self.assertEqual(body[("Digest/4096", "openssl")], ["cpu", "0.50"])
        self.assertEqual(len(body), 5)

    def test_a_case_named_in_two_files_pairs_within_each_file(self):
        # Another program with its own Digest/4096: ours there takes 100 us
        # beside its peer's 300 us; neither side mixes with the fixture's.
        with tempfile.TemporaryDirectory() as d:
            other = os.path.join(d, "other.json")
            with open(other, "w") as f:
                json.dump({"benchmarks": [
                    {"name": "Digest/vorl/4096", "run_type": "iteration", "real_time": 100,
                     "cpu_time": 100, "time_unit": "us"},
                    {"name": "Digest/gnutls/4096", "run_type": "iteration", "real_time": 300,
                     "cpu_time": 300, "time_unit": "us"}]}, f)
            got = {(c, p): r for c, p, _, r in bench_ratios.ratios(bench_ratios.load([FIXTURE, other]))}
        self.assertAlmostEqual(got[("Digest/4096", "openssl")], 0.5)
        self.assertAlmostEqual(got[("Digest/4096", "gnutls")], 3.0)

    def test_an_unknown_unit_is_refused_and_an_unreadable_file_skipped(self):
        with tempfile.TemporaryDirectory() as d:
            bad = os.path.join(d, "bad.json")
            with open(bad, "w") as f:
                json.dump({"benchmarks": [{"name": "X/vorl", "real_time": 1, "cpu_time": 1,
                                           "time_unit": "fortnights"}]}, f)
            with self.assertRaises(ValueError):
                bench_ratios.load([bad])
            broken = os.path.join(d, "broken.json")
            with open(broken, "w") as f:
                f.write("{ not json")
            with contextlib.redirect_stderr(io.StringIO()):
                lines = summary([broken, FIXTURE])
            self.assertEqual(len(lines), 6)


if __name__ == "__main__":
    unittest.main()
