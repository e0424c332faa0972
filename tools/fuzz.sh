#!/usr/bin/env bash
# Runs every fuzz target of a build for a while on all cores, each with its corpus kept under
# build/fuzz-corpus/ (and its seeds from fuzz/seeds/, when it has some), and prints each target's executions. Fails when a target finds something.
#   tools/fuzz.sh BIN_DIR SECONDS JOBS
set -uo pipefail
bin=$1 seconds=$2 jobs=$3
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
  "$f" "$corpus" $seeds -max_total_time="$seconds" -fork="$jobs" -rss_limit_mb=4096 -artifact_prefix=build/fuzz-logs/"$name"- >"$log" 2>&1
  code=$?
  # The fork mode's lines: "#<executions>: cov: ... corp: ... exec/s: ... oom/timeout/crash: a/b/c ..."
  last=$(grep -E '^#[0-9]+' "$log" | tail -1)
  execs=$(sed -E 's/^#([0-9]+).*/\1/' <<<"$last")
  crashes=$(grep -oE 'oom/timeout/crash: [0-9]+/[0-9]+/[0-9]+' <<<"$last" | sed 's/.*: //')
  if [[ $code -ne 0 ]] || grep -qE '^==[0-9]+==ERROR|SUMMARY: .*Sanitizer|deadly signal' "$log" ||
     [[ -n "$crashes" && "$crashes" != "0/0/0" ]]; then
    echo "FAIL $name: exit $code, ${execs:-?} executions, oom/timeout/crash ${crashes:-?}; see $log"
    status=1
  else
    echo "ok   $name: ${execs:-?} executions, no findings"
  fi
done
exit $status
