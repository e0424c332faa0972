#!/usr/bin/env bash
# A tour of the plug-in through the devkit host: identification, a refused and an accepted factory,
# events answered at once, a VM brought up by an action, put to sleep and woken by the next action,
# a cancelled run, files written, slept over and read back, and two actors of one factory whose VMs
# share one sidecar. Each line the host prints is one JSON record.
set -euo pipefail
host=${1:-build/release/bin/velkor-dev-host}
sidecar=${2:-$(dirname "$host")/velkor-dev-sidecar}

echo "## a configuration that is not JSON is refused"
"$host" --config 'not json' || true

echo
echo "## an actor whose first action brings its VM up in a devkit sidecar; sleep takes it down"
"$host" --config '{}' --sidecar "$sidecar" \
  'event 2' \
  'event 5' \
  'event 4' \
  'action stat ["/"]' \
  'http GET /preview/0f8fad5b-d9cb-469f-a165-70867728950e/index.html' \
  'sleep' \
  'action stat ["/"]' \
  'cancel'

echo
echo "## files land in the actor's storage through the VM, and are there for the next VM after a sleep"
db=$(mktemp -u /tmp/velkor-demo-XXXXXX.db)
"$host" --config '{}' --sidecar "$sidecar" --db "$db" \
  'action writeFiles [[{"path": "/workspace/notes/todo.txt", "content": "write the demo"}, ["/workspace/notes/old.txt", [104, 105]], ["/proc/x", "no"]]]' \
  'action readdirRecursive ["/workspace"]' \
  'action readFile ["/workspace/a//b"]' \
  'sleep' \
  'action readFile ["/workspace/notes/todo.txt"]' \
  'action mkdir ["/workspace/notes/todo.txt"]' \
  'action deleteFile ["/workspace/notes/old.txt"]' \
  'action readdirEntries ["/workspace/notes"]'
echo "## another host process over the same storage file reads them back"
"$host" --config '{}' --sidecar "$sidecar" --db "$db" \
  'action readFiles [["/workspace/notes/todo.txt", "/workspace/notes/old.txt", "relative"]]'
rm -f "$db"

echo
echo "## two actors of one factory share the pooled devkit sidecar: actor 1's sleep leaves actor 2's VM up"
"$host" --config '{}' --sidecar "$sidecar" --actors 2 \
  '@1 action stat ["/"]' \
  '@2 action stat ["/"]' \
  '@1 sleep' \
  '@2 action stat ["/"]'
