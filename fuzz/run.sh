#!/usr/bin/env bash
# Runs each fuzz target for the given number of seconds (default 20) from its seed corpus and
# prints the executions. New inputs go to a scratch directory, never into the committed seeds.
set -euo pipefail
seconds=${1:-20}
cd "$(dirname "$0")/.."
build=build/fuzz
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
total=0
for target in parse_number run_options update_pass; do
  mkdir -p "$scratch/$target"
  log="$scratch/$target.log"
  if ! "$build/fuzz/${target}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$scratch/" "$scratch/$target" "fuzz/corpus/$target" >"$log" 2>&1; then
    tail -40 "$log"
    echo "fuzz: $target FAILED"
    exit 1
  fi
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
  echo "fuzz: $target ${runs} executions in ${seconds} s, no failure"
  total=$((total + runs))
done
echo "fuzz: ${total} executions in all"
