#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, side by side, each from its seed corpus.
#   fuzz/run-all.sh BUILD_DIR [SECONDS]
# A crash, a leak or a sanitizer report fails the run; the input is left in
# BUILD_DIR/fuzz-artifacts/ to be added to fuzz/corpus/TARGET/ as a regression test.
set -uo pipefail
build=${1:?build directory}
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
pids=()
targets=(message roundtrip writer hex decrypt properties download http_client tool_parsers file_parsers)
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"
  mkdir -p "$work"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$work" "$here/corpus/$t" \
    >"$build/fuzz-$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then
    runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$build/fuzz-$t.log" | grep -o '[0-9]*$')
    echo "fuzz $t: ${runs:-?} executions in ${seconds}s, no crash"
  else
    echo "fuzz $t: FAILED (see $build/fuzz-$t.log)"
    tail -n 40 "$build/fuzz-$t.log"
    status=1
  fi
done
exit $status
