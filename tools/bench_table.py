#!/usr/bin/env python3
"""Prints the table of benchmark pairs that `make bench` ends with.

    tools/bench_table.py PAIRS RESULTS_DIR

PAIRS lists the pairs (bench/pairs.txt describes its lines); RESULTS_DIR holds one JSON file per
benchmark binary, NAME.json, as `--benchmark_out` writes it. Each pair is printed with our time, the
baseline's, their ratio (ours over the baseline's), the goal and whether the ratio meets it. A
benchmark that was run several times (repetitions) counts with its median; the spread printed beside
a time is half the distance between the fastest and the slowest run, against the median. A pair whose
benchmark is not in the results prints as missing, one that failed as failed: neither meets a goal.
"""

import json
import os
import re
import statistics
import sys

UNITS = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
TIME_SUFFIXES = ("/real_time", "/manual_time")


RUN_SETTINGS = re.compile(r"/(iterations|repeats|min_time|min_warmup_time|threads):[^/]*")


def normal(name):
    """A benchmark's name as pairs refer to it: runs of blanks as one, without the settings of its run
    (a fixed count of iterations or repetitions) and without the suffix of its timing."""
    name = re.sub(r"\s+", " ", name.strip())
    for suffix in TIME_SUFFIXES:
        if name.endswith(suffix):
            name = name[: -len(suffix)]
    return RUN_SETTINGS.sub("", name)


class Pair:
    def __init__(self, line_no, binary, ours, baseline, goal, measure):
        self.line_no = line_no
        self.binary = binary
        self.ours = ours
        self.baseline = baseline
        self.goal = goal
        self.measure = measure


def read_pairs(path):
    pairs = []
    with open(path, encoding="utf-8") as f:
        for line_no, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith("#"):
                continue
            fields = [field.strip() for field in text.split("|")]
            if len(fields) == 4:
                fields.append("time")
            if len(fields) != 5 or not all(fields[:3]):
                raise SystemExit(f"{path}:{line_no}: expected 'binary | ours | baseline | goal [| measure]'")
            binary, ours, baseline, goal, measure = fields
            if goal == "-":
                goal_value = None
            else:
                try:
                    goal_value = float(goal)
                except ValueError:
                    raise SystemExit(f"{path}:{line_no}: the goal '{goal}' is neither a number nor '-'")
            pairs.append(Pair(line_no, binary, normal(ours), normal(baseline), goal_value, measure or "time"))
    return pairs


class Result:
    """One benchmark's figure: the median of its runs and their spread, or why there is none."""

    def __init__(self, value=None, spread=None, runs=0, failure=None):
        self.value = value
        self.spread = spread
        self.runs = runs
        self.failure = failure


def figure(entry, measure):
    """The entry's time per item in seconds, or the counter named by `measure`; None when absent."""
    if measure == "time":
        # The time the benchmark itself reports: the clock's for one timed by the clock (or by hand),
        # the CPU's otherwise.
        clocked = entry["run_name"].endswith(TIME_SUFFIXES) if "run_name" in entry else entry["name"].endswith(TIME_SUFFIXES)
        key = "real_time" if clocked else "cpu_time"
        if key not in entry:
            return None
        return float(entry[key]) * UNITS.get(entry.get("time_unit", "ns"), 1e-9)
    value = entry.get(measure)
    return float(value) if isinstance(value, (int, float)) else None


def failed(entry):
    if entry.get("error_occurred"):
        return entry.get("error_message") or "failed"
    skipped = entry.get("skipped")
    if skipped not in (None, False, 0, "not_skipped"):
        return entry.get("skip_message") or entry.get("error_message") or "skipped"
    return None


def load(results_dir, binary):
    """The entries of one binary's results by name, or None when it left none."""
    path = os.path.join(results_dir, binary + ".json")
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError):
        return None
    entries = {}
    for entry in data.get("benchmarks", []):
        name = normal(entry.get("run_name", entry.get("name", "")))
        entries.setdefault(name, []).append(entry)
    return entries


def result_of(entries, name, measure):
    if entries is None or name not in entries:
        return Result(failure="missing")
    runs = [e for e in entries[name] if e.get("run_type", "iteration") == "iteration"]
    for e in entries[name]:
        why = failed(e)
        if why:
            return Result(failure="failed: " + why)
    values = [v for v in (figure(e, measure) for e in runs) if v is not None]
    if not values:
        # Only the aggregates were reported.
        medians = [e for e in entries[name] if e.get("aggregate_name") == "median"]
        values = [v for v in (figure(e, measure) for e in medians) if v is not None]
        if not values:
            return Result(failure=f"missing: no '{measure}'")
        return Result(values[0], None, len(values))
    median = statistics.median(values)
    spread = (max(values) - min(values)) / 2 / median if len(values) > 1 and median > 0 else None
    return Result(median, spread, len(values))


def seconds_text(value):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if abs(value) >= scale:
            shown = value / scale
            return f"{shown:.3g} {unit}" if shown < 100 else f"{shown:.0f} {unit}"
    return f"{value / 1e-9:.3g} ns"


def value_text(result, measure):
    if result.value is None:
        return "-"
    # Counters named "per_..." or "cpu_per_..." are times per event, in seconds.
    if measure == "time" or measure.startswith(("per_", "cpu_per_")):
        text = seconds_text(result.value)
    else:
        text = f"{result.value:.4g}"
    if result.spread is not None:
        text += f" ±{result.spread * 100:.0f}%"
    return text


HEADER = ("bench", "ours", "baseline", "ours", "baseline", "ratio", "goal", "")


def table(pairs, results_dir):
    """The rows of the table, one per pair, as in HEADER; and the counts of goals met, not met, and of
    pairs missing or failed."""
    loaded = {}
    rows = []
    met = not_met = unsure = 0
    for pair in pairs:
        if pair.binary not in loaded:
            loaded[pair.binary] = load(results_dir, pair.binary)
        entries = loaded[pair.binary]
        ours = result_of(entries, pair.ours, pair.measure)
        base = result_of(entries, pair.baseline, pair.measure)
        ratio = None
        if ours.value is not None and base.value is not None and base.value > 0:
            ratio = ours.value / base.value
        goal = "-" if pair.goal is None else f"{pair.goal:g}x"
        if ours.failure or base.failure:
            if ours.failure == base.failure:
                verdict = ours.failure
            else:
                verdict = "; ".join(f"{side} {r.failure}" for side, r in (("ours", ours), ("baseline", base)) if r.failure)
            unsure += 1
        elif pair.goal is None:
            verdict = "no goal"
        elif ratio is not None and ratio <= pair.goal:
            verdict = "met"
            met += 1
        else:
            verdict = "NOT MET"
            not_met += 1
        measure = "" if pair.measure == "time" else f" [{pair.measure}]"
        rows.append(
            (
                pair.binary,
                pair.ours + measure,
                pair.baseline,
                value_text(ours, pair.measure),
                value_text(base, pair.measure),
                "-" if ratio is None else f"{ratio:.2f}x" if ratio >= 0.1 else f"{ratio:.2g}x",
                goal,
                verdict,
            )
        )
    return rows, (met, not_met, unsure)


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    rows, (met, not_met, unsure) = table(read_pairs(argv[1]), argv[2])
    widths = [max(len(r[i]) for r in rows + [HEADER]) for i in range(len(HEADER))]
    right = {3, 4, 5, 6}

    def line(cells):
        out = []
        for i, cell in enumerate(cells):
            out.append(cell.rjust(widths[i]) if i in right else cell.ljust(widths[i]))
        return "  ".join(out).rstrip()

    print()
    print("== the pairs: ours against its baseline, from the same run")
    print(line(HEADER))
    print(line(tuple("-" * w for w in widths)))
    for r in rows:
        print(line(r))
    print(f"{len(rows)} pairs: {met} goals met, {not_met} not met, {unsure} missing or failed, "
          f"{len(rows) - met - not_met - unsure} without a goal")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
