#!/usr/bin/env bash
# tools/lint.sh BUILD_DIR JOBS "FOLDERS" "EXCLUDED": clang-tidy-19 (the checks of .clang-tidy) over
# every source file of the build's compile_commands.json under FOLDERS and not under EXCLUDED, JOBS
# at a time; headers are checked where they lie in those folders. Fails on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1 jobs=$2 folders=$3 excluded=${4:-}
root=$(pwd)
alternation() { local out="" f; for f in $1; do out+="${out:+|}${f%/}"; done; echo "$out"; }
include=$(alternation "$folders")
[ -n "$include" ] || { echo "lint: no folders to check" >&2; exit 2; }
exclude=$(alternation "$excluded")
mapfile -t files < <(sed -n 's/^  "file": "\(.*\)"$/\1/p' "$build/compile_commands.json" | sort -u |
  grep -E "^$root/($include)/" | { if [ -n "$exclude" ]; then grep -vE "^$root/($exclude)/"; else cat; fi; })
[ ${#files[@]} -gt 0 ] || { echo "lint: no source files under $folders" >&2; exit 2; }
args=(-p "$build" -j "$jobs" -quiet -header-filter "^$root/($include)/")
[ -z "$exclude" ] || args+=(-exclude-header-filter "^$root/($exclude)/")
echo "lint: ${#files[@]} files under $folders${exclude:+, without $excluded}"
start=$(date +%s)
status=0
run-clang-tidy-19 "${args[@]}" "${files[@]/#/^}" > "$build/lint.log" 2>&1 || status=$?
findings=$(grep -cE ': (warning|error): ' "$build/lint.log" || true)
echo "lint: $findings findings in $(( $(date +%s) - start )) s (full output in $build/lint.log)"
grep -E ': (warning|error): ' "$build/lint.log" | sort -u || true
[ "$status" -eq 0 ] && [ "$findings" -eq 0 ]
