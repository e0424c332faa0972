#!/usr/bin/env python3
"""The bench table read from results of its own: which figure each side counts with, the ratio, and
the verdict of every kind of pair."""

import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_table  # noqa: E402


def run(name, real, cpu, unit="ns", **extra):
    entry = {"name": name, "run_name": name, "run_type": "iteration", "real_time": real, "cpu_time": cpu, "time_unit": unit}
    entry.update(extra)
    return entry


RESULTS = {
    "a_bench": [
        # Timed by the clock, three repetitions and their aggregates: the median of the runs counts.
        run("BM_Ours/real_time", 1.9, 0.1, "ms", repetition_index=0),
        run("BM_Ours/real_time", 2.4, 0.1, "ms", repetition_index=1),
        run("BM_Ours/real_time", 2.0, 0.1, "ms", repetition_index=2),
        dict(run("BM_Ours/real_time", 2.1, 0.1, "ms"), run_type="aggregate", aggregate_name="mean"),
        # In another unit than ours.
        run("BM_Base/real_time", 1000.0, 5.0, "us"),
        # Timed by the CPU: its CPU time counts, not the clock's.
        run("BM_Cpu", 500.0, 10.0),
        run("BM_CpuBase", 20.0, 5.0),
        run("BM_Failed/real_time", 0, 0, error_occurred=True, error_message="the reply is not the one expected"),
        # Counted out in the code, compared by a counter.
        run("BM_Fan/1000/iterations:20/repeats:5/real_time", 80.0, 0.1, "ms", per_event=3e-6),
        run("BM_Fan/1/iterations:20/repeats:5/real_time", 50.0, 0.1, "ms", per_event=2e-6),
        run('next_after UTC     "0 0 * * 5#3"', 1.0, 1.0, "us"),
        run('linear_scan UTC    "0 0 * * 5#3"', 100.0, 100.0, "us"),
    ],
    # Only the aggregates reported.
    "c_bench": [
        dict(run("BM_Agg/real_time", 4.0, 1.0, "ms"), run_type="aggregate", aggregate_name="median"),
        dict(run("BM_Agg/real_time", 9.0, 1.0, "ms"), run_type="aggregate", aggregate_name="mean"),
        dict(run("BM_AggBase/real_time", 2.0, 1.0, "ms"), run_type="aggregate", aggregate_name="median"),
    ],
}

PAIRS = """
# a comment, then a blank line

a_bench | BM_Ours | BM_Base | 2.5
a_bench | BM_Ours | BM_Base | 1.5
a_bench | BM_Ours | BM_Base | -
a_bench | BM_Cpu | BM_CpuBase | 2
a_bench | BM_Failed | BM_Base | 3
a_bench | BM_Gone | BM_Base | 3
b_bench | BM_Ours | BM_Base | 3
a_bench | BM_Fan/1000 | BM_Fan/1 | 1.2 | per_event
a_bench | next_after UTC "0 0 * * 5#3" | linear_scan UTC "0 0 * * 5#3" | -
c_bench | BM_Agg | BM_AggBase | 2
"""

# For each pair in order: its ratio and its verdict.
EXPECTED = [
    ("2.00x", "met"),
    ("2.00x", "NOT MET"),
    ("2.00x", "no goal"),
    ("2.00x", "met"),
    ("-", "ours failed: the reply is not the one expected"),
    ("-", "ours missing"),
    ("-", "missing"),
    ("1.50x", "NOT MET"),
    ("0.01x", "no goal"),
    ("2.00x", "met"),
]


class BenchTable(unittest.TestCase):
    def test_every_kind_of_pair(self):
        with tempfile.TemporaryDirectory() as results:
            for binary, entries in RESULTS.items():
                with open(os.path.join(results, binary + ".json"), "w", encoding="utf-8") as f:
                    json.dump({"context": {}, "benchmarks": entries}, f)
            pairs_file = os.path.join(results, "pairs.txt")
            with open(pairs_file, "w", encoding="utf-8") as f:
                f.write(PAIRS)
            rows, counts = bench_table.table(bench_table.read_pairs(pairs_file), results)
        self.assertEqual([(r[5], r[7]) for r in rows], EXPECTED)
        self.assertEqual(counts, (3, 2, 3))
        # The median of three runs with their spread; the baseline in its own unit.
        self.assertEqual(rows[0][3], "2 ms ±12%")
        self.assertEqual(rows[0][4], "1 ms")

    def test_a_malformed_line_is_refused(self):
        for line in ("a_bench | BM_Ours", "a_bench | BM_Ours | BM_Base | soon", " | BM_Ours | BM_Base | 2"):
            with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
                f.write(line + "\n")
            try:
                with self.assertRaises(SystemExit, msg=line):
                    bench_table.read_pairs(f.name)
            finally:
                os.remove(f.name)


if __name__ == "__main__":
    unittest.main()
