#!/usr/bin/python3
"""Our cron schedules against croniter, an independent cron library, in UTC.

    cron_oracle.py compare PROGRAM   random expressions, 20 fire times each from fixed instants,
                                     ours printed by PROGRAM (cron_next), compared with croniter's
    cron_oracle.py bench             croniter's time for one next fire time of each schedule read
                                     from standard input, one a line

Only the forms croniter reads are compared: its six-field form puts the seconds last, it writes the
last Friday "L5" where we write "5L", and it has no "W", "LW", "?" or year field. Exits 77 (skipped)
with the reason when croniter is not installed for this interpreter (Debian's python3-croniter is
for Debian's own /usr/bin/python3).
"""

import random
import subprocess
import sys
import time
from datetime import datetime, timezone

try:
    from croniter import croniter, CroniterBadDateError
except ImportError:
    print("skipped: croniter is not installed for %s (Debian: python3-croniter)" % sys.executable)
    sys.exit(77)

FIRES = 20
MINUTE_HORIZON = 2196 * 86400
SECOND_HORIZON = 732 * 86400

MONTHS = ["jan", "FEB", "Mar", "apr", "MAY", "jun", "JUL", "aug", "sep", "OCT", "nov", "DEC"]
WEEKDAYS = ["sun", "MON", "Tue", "wed", "THU", "fri", "SAT"]


def to_croniter(ours):
    """croniter's form of one of our expressions, or None where it has no such form."""
    fields = ours.split()
    if len(fields) == 7 or any("?" in f or "W" in f.upper() for f in fields):
        return None
    if len(fields) == 6:
        fields = fields[1:] + fields[:1]
    dow = fields[4]
    if dow.upper().endswith("L"):
        fields[4] = "L" + dow[:-1]
    return " ".join(fields)


class Expressions:
    """Random expressions in our syntax, of the forms croniter reads."""

    def __init__(self, seed):
        self.r = random.Random(seed)

    def items(self, lo, hi, wild, names=None):
        r = self.r
        k = r.randrange(10)
        if k < wild:
            return "*"
        if k < wild + 2:
            return "*/%d" % r.randint(1, max(1, (hi - lo) // 3))
        if k < wild + 4:
            a = r.randint(lo, hi)
            b = r.randint(a, hi)
            text = "%s-%s" % (self.name(a, lo, names), self.name(b, lo, names))
            return text + ("/%d" % r.randint(1, 5) if r.randrange(2) else "")
        values = sorted(set(r.randint(lo, hi) for _ in range(r.randint(1, 4))))
        return ",".join(self.name(v, lo, names) for v in values)

    def name(self, v, lo, names):
        if names and v - lo < len(names) and self.r.randrange(3) == 0:
            return names[v - lo]
        return str(v)

    def day_of_week(self):
        r = self.r
        k = r.randrange(12)
        if k == 0:
            return "%dL" % r.randint(0, 7)
        if k == 1:
            return "%d#%d" % (r.randint(0, 6), r.randint(1, 5))
        return self.items(0, 7, 5, WEEKDAYS)

    def day_of_month(self):
        return "L" if self.r.randrange(10) == 0 else self.items(1, 31, 5)

    def expression(self):
        r = self.r
        fields = [self.items(0, 59, 2), self.items(0, 23, 3), self.day_of_month(),
                  self.items(1, 12, 6, MONTHS), self.day_of_week()]
        if r.randrange(3) == 0:
            fields.insert(0, self.items(0, 59, 3))
        return " ".join(fields)


def values_of(field, lo, hi, names=()):
    """The values of a list field as we read it (the generator's forms only)."""
    def value(token):
        upper = [n.upper() for n in names]
        return upper.index(token.upper()) + lo if token.upper() in upper else int(token)
    values = set()
    for item in field.split(","):
        part, _, step = item.partition("/")
        a, b = (lo, hi) if part == "*" else (value(part.split("-")[0]), value(part.split("-")[-1]))
        values.update(range(a, b + 1, int(step) if step else 1))
    return sorted(values)


def read_alike(ours):
    """Whether croniter reads the expression as we do. It differs in three ways: a day field whose
    values cover its whole range counts as unrestricted ("0-7", "*/1"), where for us only "*" and
    "?" do; beside a restricted day of month, a last or nth weekday does not widen the days (its "L5"
    or "5#3" with "1-10" is not "either"); and its six-field form does not read 7 as Sunday."""
    fields = ours.split()[-5:]
    dom, dow = fields[2], fields[4]
    if len(ours.split()) == 6 and "7" in dow:
        return False
    if dow.upper().endswith("L") or "#" in dow:
        return dom == "*"
    if dom not in ("*", "L") and values_of(dom, 1, 31) == list(range(1, 32)):
        return False
    return dow == "*" or sorted({v % 7 for v in values_of(dow, 0, 7, WEEKDAYS)}) != list(range(7))


def croniter_fires(expr, after, n):
    it = croniter(expr, datetime.fromtimestamp(after, timezone.utc))
    out = []
    try:
        for _ in range(n):
            out.append(int(it.get_next(float)))
    except CroniterBadDateError:
        pass
    return out


def compare(program):
    bases = [int(datetime(y, m, d, h, mi, tzinfo=timezone.utc).timestamp())
             for (y, m, d, h, mi) in [(2001, 3, 4, 5, 6), (2025, 12, 31, 23, 59), (2063, 7, 15, 12, 30)]]
    gen = Expressions(31)
    cases = []
    while len(cases) < 300 * len(bases):
        ours = gen.expression()
        theirs = to_croniter(ours)
        if theirs is None or not read_alike(ours):
            continue
        try:
            croniter(theirs)
        except Exception as e:  # a form croniter refuses: not ours to judge
            print("croniter refuses %r: %s" % (theirs, e))
            continue
        cases.extend((ours, theirs, base) for base in bases)
    lines = "".join("%d %d %s\n" % (base, FIRES, ours) for ours, _, base in cases)
    answers = subprocess.run([program], input=lines, capture_output=True, text=True, check=True,
                             env={"TZ": "UTC"}).stdout.splitlines()
    assert len(answers) == len(cases), "%d answers for %d cases" % (len(answers), len(cases))
    failures = 0
    times = 0
    for (ours, theirs, base), answer in zip(cases, answers):
        words = answer.split()
        if words == ["invalid"]:
            print("MISMATCH %r: ours refuses it, croniter reads %r" % (ours, theirs))
            failures += 1
            continue
        ended = words[-1:] == ["none"]
        mine = [int(w) for w in words if w != "none"]
        want = croniter_fires(theirs, base, FIRES)
        by_seconds = len(ours.split()) == 6 and values_of(ours.split()[0], 0, 59) != [0]
        horizon = SECOND_HORIZON if by_seconds else MINUTE_HORIZON
        ok = mine == want[:len(mine)]
        if ok and ended and len(want) > len(mine):
            # Ours ended at the horizon: croniter's next must lie beyond it.
            prev = mine[-1] if mine else base
            ok = want[len(mine)] > prev + horizon
        if ok and not ended and len(want) < FIRES:
            ok = False
        if not ok:
            failures += 1
            if failures <= 10:
                print("MISMATCH %r (croniter %r) after %d:\n  ours     %s\n  croniter %s"
                      % (ours, theirs, base, answer, " ".join(map(str, want))))
        times += len(mine)
    print("%d expressions from %d instants, %d fire times compared with croniter, %d mismatches"
          % (len(cases) // len(bases), len(bases), times, failures))
    return 1 if failures else 0


def bench():
    base = datetime(2025, 6, 1, 12, 0, 7, tzinfo=timezone.utc)
    print("%-28s %-28s %14s" % ("schedule", "croniter's form", "croniter/call"))
    for line in sys.stdin:
        ours = line.strip()
        if not ours:
            continue
        theirs = to_croniter(ours)
        if theirs is None:
            print("%-28s %-28s %14s" % (ours, "(none)", "-"))
            continue
        it = croniter(theirs, base)
        calls = 0
        start = time.perf_counter()
        while True:
            it.set_current(base, force=True)
            try:
                it.get_next(float)
            except CroniterBadDateError:
                pass
            calls += 1
            spent = time.perf_counter() - start
            if spent > 0.1:
                break
        print("%-28s %-28s %11.1f us" % (ours, theirs, spent / calls * 1e6))
    return 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "compare":
        sys.exit(compare(sys.argv[2]))
    if len(sys.argv) == 2 and sys.argv[1] == "bench":
        sys.exit(bench())
    print(__doc__)
    sys.exit(2)
