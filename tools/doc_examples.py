#!/usr/bin/env python3
"""Runs the examples of the documents under docs/ through the devkit host and compares their output.

An example is a fenced block whose info string is `devkit` (or `devkit unordered`):

    ```devkit
    $ velkor-dev-host 'action writeFile ["/a.txt", "hi"]' 'action readFile ["/a.txt"]'
    {"name":"vmBooted","payload":[{}],"type":"broadcast"}
    {"id":1,"ok":true,"type":"reply","value":null}
    {"id":2,"ok":true,"type":"reply","value":["$Uint8Array","aGk="]}
    ```

The first line is the command, after "$ " (a line ending in "\\" goes on on the next one). It is read
the way a shell reads words (quotes included); leading NAME=VALUE words set environment variables, the
program is `velkor-dev-host` and runs from the build's bin folder, with `--sidecar` pointing at the
build's devkit sidecar unless the command names one. It runs in the project's top folder, so a relative
path in a command (a package of a configuration, say) names a file of the project. The lines after it
are what the host prints, one JSON line each, compared line by line in order (`devkit unordered`: in
any order). A "…" in an expected line stands for any text. The lines of the run's frame (types "abi",
"factory", "run_end" and "ledger") are left out of the comparison unless the example shows a line of
that type. Every run must keep its books balanced, and must exit 0 unless the example shows an "error"
line or a refused factory.

    doc_examples.py --bin BUILD/bin [--print] FILE.md...

`--print` runs each example and prints what it printed (the frame left out), to write a new one.
Every link of a document to a heading (`other.md#anchor` or `#anchor`) must name a heading that is
there, and every linked document must exist.
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys

FRAME = {"abi", "factory", "run_end", "ledger"}
TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUN_SECONDS = 180


class Example:
    def __init__(self, path, line, info, command, expected):
        self.path, self.line, self.info, self.command, self.expected = path, line, info, command, expected

    def where(self):
        return f"{self.path}:{self.line}"


def examples_of(path):
    """The examples of one document, in order."""
    found = []
    lines = open(path, encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        fence = re.match(r"^(\s*)```(devkit(?: unordered)?)\s*$", lines[i])
        if not fence:
            i += 1
            continue
        start, info, body = i + 1, fence.group(2), []
        i += 1
        while i < len(lines) and lines[i].strip() != "```":
            body.append(lines[i][len(fence.group(1)):] if lines[i].startswith(fence.group(1)) else lines[i])
            i += 1
        if i == len(lines):
            raise SystemExit(f"{path}:{start}: the example's block is not closed")
        i += 1
        if not body or not body[0].startswith("$ "):
            raise SystemExit(f"{path}:{start}: an example starts with \"$ \" and its command")
        command = body[0][2:]
        k = 1
        while command.endswith("\\") and k < len(body):
            command = command[:-1] + " " + body[k].strip()
            k += 1
        expected = [line for line in body[k:] if line.strip()]
        found.append(Example(path, start, info, command, expected))
    return found


def argv_of(example, bindir):
    words = shlex.split(example.command)
    env = dict(os.environ)
    while words and re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", words[0]):
        name, value = words.pop(0).split("=", 1)
        env[name] = value
    if not words or words[0] != "velkor-dev-host":
        raise SystemExit(f"{example.where()}: the command runs velkor-dev-host")
    bindir = os.path.abspath(bindir)
    argv = [os.path.join(bindir, "velkor-dev-host")] + words[1:]
    if "--sidecar" not in words:
        argv[1:1] = ["--sidecar", os.path.join(bindir, "velkor-dev-sidecar")]
    return argv, env


def run(example, bindir):
    """The host's lines, its exit status and its standard error."""
    argv, env = argv_of(example, bindir)
    try:
        done = subprocess.run(argv, env=env, cwd=TOP, capture_output=True, text=True, timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        return None, None, f"no end within {RUN_SECONDS} s"
    return done.stdout.splitlines(), done.returncode, done.stderr


def type_of(line):
    try:
        value = json.loads(line)
    except ValueError:
        return None
    return value.get("type") if isinstance(value, dict) else None


def pattern_of(expected):
    return re.compile("^" + ".*?".join(re.escape(piece) for piece in expected.split("…")) + "$")


def compared(example, lines):
    shown = {type_of(line) for line in example.expected}
    return [line for line in lines if type_of(line) not in FRAME or type_of(line) in shown]


def check(example, bindir):
    """None when the example holds, else what differs."""
    lines, status, stderr = run(example, bindir)
    if lines is None:
        return stderr
    problems = []
    ledgers = [json.loads(line) for line in lines if type_of(line) == "ledger"]
    if any(not ledger.get("balanced") for ledger in ledgers):
        problems.append("the host's books are not balanced")
    shows_failure = any(type_of(line) == "error" or re.search(r'"ok":false,"type":"factory"', line)
                        for line in example.expected)
    if status != 0 and not shows_failure:
        problems.append(f"the host exited {status}")
    actual = compared(example, lines)
    patterns = [pattern_of(line) for line in example.expected]
    if example.info.endswith("unordered"):
        left = list(actual)
        for expected, pattern in zip(example.expected, patterns):
            hit = next((a for a in left if pattern.match(a)), None)
            if hit is None:
                problems.append(f"no line matches: {expected}")
            else:
                left.remove(hit)
        problems += [f"not expected: {line}" for line in left]
    else:
        for k in range(max(len(actual), len(patterns))):
            if k >= len(actual):
                problems.append(f"missing line {k + 1}: {example.expected[k]}")
            elif k >= len(patterns):
                problems.append(f"not expected line {k + 1}: {actual[k]}")
            elif not patterns[k].match(actual[k]):
                problems.append(f"line {k + 1} differs:\n    expected: {example.expected[k]}\n    printed:  {actual[k]}")
    if not problems:
        return None
    tail = "\n".join(stderr.splitlines()[-10:]) if stderr else ""
    return "\n  ".join(problems) + (f"\n  standard error (end):\n{tail}" if tail else "")


def anchor_of(heading):
    """The anchor a heading's text gets: lower case, punctuation dropped, spaces as "-"."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def broken_links(path):
    """The links of one document whose document or heading is not there."""
    def anchors(doc):
        found = set()
        in_code = False
        for line in open(doc, encoding="utf-8"):
            if line.lstrip().startswith("```"):
                in_code = not in_code
            elif not in_code and line.startswith("#"):
                found.add(anchor_of(line.lstrip("#")))
        return found

    folder = os.path.dirname(os.path.abspath(path))
    broken = []
    text = open(path, encoding="utf-8").read()
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"^[a-z]+:", target):
            continue
        doc, _, anchor = target.partition("#")
        doc_path = os.path.join(folder, doc) if doc else os.path.abspath(path)
        if not os.path.exists(doc_path):
            broken.append(f"{target}: no such document")
        elif anchor and doc_path.endswith(".md") and anchor not in anchors(doc_path):
            broken.append(f"{target}: no such heading")
    return broken


def main():
    parser = argparse.ArgumentParser(description="Runs the documents' devkit examples.")
    parser.add_argument("--bin", required=True, help="the build's bin folder")
    parser.add_argument("--print", action="store_true", help="print each example's output instead")
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    failed = 0
    total = 0
    broken = 0
    for path in args.files:
        for link in broken_links(path):
            broken += 1
            print(f"FAIL {path}: a link leads nowhere: {link}")
        for example in examples_of(path):
            total += 1
            if args.print:
                lines, status, stderr = run(example, args.bin)
                print(f"== {example.where()} (exit {status})\n$ {example.command}")
                print("\n".join(compared(example, lines or [])))
                continue
            problem = check(example, args.bin)
            if problem:
                failed += 1
                print(f"FAIL {example.where()}: {example.command}\n  {problem}")
            else:
                print(f"ok   {example.where()}")
    if total == 0:
        print("no examples found")
        return 1
    print(f"{total - failed} of {total} examples hold" + (f"; {broken} links lead nowhere" if broken else ""))
    return 1 if failed or broken else 0


if __name__ == "__main__":
    sys.exit(main())
