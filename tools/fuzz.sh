#!/usr/bin/env bash
# Runs every fuzz target of a build for a while on all cores, each with its corpus kept under
# build/fuzz-corpus/ (and its seeds from fuzz/seeds/, when it has some), and prints each target's executions. Fails when a target finds something.
#   tools/fuzz.sh BIN_DIR SECONDS JOBS
# An input that runs longer than FUZZ_INPUT_TIMEOUT seconds (10) is a finding, as a crash is. A
# target whose run has not ended FUZZ_WALL_GRACE seconds (twice the input time-out and 30 more)
# after its SECONDS is killed, its fork children with it, and fails: a run that no input time-out
# stops (a parent waiting on a child that cannot be interrupted) still ends.
set -uo pipefail
bin=$1 seconds=$2 jobs=$3
input_timeout=${FUZZ_INPUT_TIMEOUT:-10}
grace=${FUZZ_WALL_GRACE:-$((2 * input_timeout + 30))}
mkdir -p build/fuzz-logs
status=0
for f in "$bin"/fuzz_*; do
  name=$(basename "$f")
  corpus=build/fuzz-corpus/$name
  log=build/fuzz-logs/$name.log
  mkdir -p "$corpus"
  # Hand-written seeds, read but never written: fuzz/seeds/<target without fuzz_>.
  seeds=fuzz/seeds/${name#fuzz_}
  [[ -d "$seeds" ]] || seeds=
  # timeout(1) signals its whole process group, so the fork mode's children go with their parent.
  timeout --kill-after=5 $((seconds + grace)) \
    "$f" "$corpus" $seeds -max_total_time="$seconds" -timeout="$input_timeout" -fork="$jobs" -rss_limit_mb=4096 \
    -artifact_prefix=build/fuzz-logs/"$name"- >"$log" 2>&1
  code=$?
  # The fork mode's lines: "#<executions>: cov: ... corp: ... exec/s: ... oom/timeout/crash: a/b/c ..."
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  execs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$last")
  crashes=$(grep -oE 'oom/timeout/crash: [0-9]+/[0-9]+/[0-9]+' <<<"$last" | sed 's/.*: //')
  if [[ $code -eq 124 || $code -eq 137 ]]; then
    echo "FAIL $name: still running $((seconds + grace)) s after its start, killed; ${execs:-?} executions; see $log"
    status=1
  elif [[ $code -eq 70 ]]; then  # libFuzzer's exit for an input over its time-out
    echo "FAIL $name: an input ran longer than $input_timeout s (exit 70), ${execs:-?} executions; see $log and build/fuzz-logs/$name-timeout-*"
    status=1
  elif [[ $code -ne 0 ]] || grep -qE '^==[0-9]+== ?ERROR|SUMMARY: .*Sanitizer|deadly signal|ERROR: libFuzzer' "$log" ||
     [[ -n "$crashes" && "$crashes" != "0/0/0" ]]; then
    echo "FAIL $name: exit $code, ${execs:-?} executions, oom/timeout/crash ${crashes:-?}; see $log"
    status=1
  else
    echo "ok   $name: ${execs:-?} executions, no findings"
  fi
done
exit $status
