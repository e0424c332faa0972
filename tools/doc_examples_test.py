#!/usr/bin/env python3
"""The examples runner fails on an example that does not hold and passes one that does.

    doc_examples_test.py BUILD/bin
"""

import os
import subprocess
import sys
import tempfile

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "doc_examples.py")

HOLDS = """An example that holds, its frame left out, with a wildcard:

```devkit
$ velkor-dev-host 'action writeFile ["/a.txt", "hi"]' \\
    'action readFile ["/a.txt"]'
{"name":"vmBooted","payload":[{}],"type":"broadcast"}
{"id":1,"ok":true,"type":"reply","value":null}
{"id":2,"ok":true,"type":"reply","value":["$Uint8Array","aGk="]}
{"name":"vmShutdown","payload":[{"reason":"…"}],"type":"broadcast"}
```

A refused factory, shown:

```devkit
$ velkor-dev-host --config '{"nope":1}'
{"error":"…","ok":false,"type":"factory"}
```
"""

CASES = [
    # (what, document, exit status expected)
    ("holds", HOLDS, 0),
    ("a value differs", HOLDS.replace("aGk=", "aGl="), 1),
    ("a line missing", HOLDS.replace('{"id":2,"ok":true,"type":"reply","value":["$Uint8Array","aGk="]}\n', ""), 1),
    ("out of order", HOLDS.replace('{"id":1,"ok":true,"type":"reply","value":null}\n{"id":2', '{"id":2')
     .replace('"aGk="]}\n', '"aGk="]}\n{"id":1,"ok":true,"type":"reply","value":null}\n'), 1),
    ("in any order", HOLDS.replace("```devkit\n$ velkor-dev-host 'action", "```devkit unordered\n$ velkor-dev-host 'action")
     .replace('{"id":1,"ok":true,"type":"reply","value":null}\n{"id":2', '{"id":2')
     .replace('"aGk="]}\n', '"aGk="]}\n{"id":1,"ok":true,"type":"reply","value":null}\n'), 0),
    ("a failure not shown", "```devkit\n$ velkor-dev-host 'nonsense'\n```\n", 1),
    ("no examples", "Nothing to run.\n", 1),
    ("a link to a heading that is there", HOLDS + "\n## The end\n\nSee [the end](#the-end).\n", 0),
    ("a link to a heading that is not", HOLDS + "\nSee [the end](#the-end).\n", 1),
    ("a link to a document that is not", HOLDS + "\nSee [others](others.md#x).\n", 1),
]


def main():
    bindir = sys.argv[1]
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        for what, text, want in CASES:
            path = os.path.join(folder, "doc.md")
            with open(path, "w", encoding="utf-8") as out:
                out.write(text)
            got = subprocess.run([sys.executable, RUNNER, "--bin", bindir, path], capture_output=True, text=True)
            if got.returncode != want:
                failures += 1
                print(f"FAIL {what}: exit {got.returncode}, expected {want}\n{got.stdout}{got.stderr}")
            else:
                print(f"ok   {what}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
