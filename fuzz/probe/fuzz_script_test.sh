#!/usr/bin/env bash
# tools/fuzz.sh against a target that never finishes an input must fail, and end: through the
# per-input time-out, keeping the input, and (the time-out's signal blocked) through the bound on the
# whole run, leaving no process behind.
#   fuzz_script_test.sh FUZZ_SH PROBE_DIR
set -u
script=$(realpath "$1") probe_dir=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
failed=0

run() {  # mode, then the patterns its output must hold
  local mode=$1 out code start elapsed
  shift
  start=$SECONDS
  out=$(VELKOR_HANG_PROBE=$mode FUZZ_INPUT_TIMEOUT=1 FUZZ_WALL_GRACE=4 "$script" "$probe_dir" 2 1)
  code=$?
  elapsed=$((SECONDS - start))
  echo "$mode: exit $code after ${elapsed} s: $out"
  [[ $mode == stuck ]] || ls build/fuzz-logs/fuzz_hang-timeout-* >/dev/null 2>&1 || { echo "  expected the input kept"; failed=1; }
  rm -rf build
  [[ $code -eq 1 ]] || { echo "  expected exit 1"; failed=1; }
  (( elapsed < 30 )) || { echo "  expected an end within 30 s"; failed=1; }
  for pattern in "$@"; do
    grep -qE "$pattern" <<<"$out" || { echo "  expected /$pattern/"; failed=1; }
  done
}

run input '^FAIL fuzz_hang: an input ran longer than 1 s \(exit 70\)'
run stuck '^FAIL fuzz_hang: still running 6 s after its start, killed'
# Nothing of the probe is left running (a process being killed may take a moment to go).
for ((i = 0; i < 100; ++i)); do
  pgrep -f "$probe_dir/fuzz_hang" >/dev/null || break
  sleep 0.1
done
if pgrep -f "$probe_dir/fuzz_hang" >/dev/null; then echo "  a probe process outlived its run"; failed=1; fi
exit $failed
