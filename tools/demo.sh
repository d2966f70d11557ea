#!/usr/bin/env bash
# Builds ZAPMARK, generates a sample message base in a temporary directory and toggles the
# private flag on every message twice: the first run finds no backup yet (status 6), the
# second succeeds (status 0).
set -uo pipefail
cd "$(dirname "$0")/.."
cmake --preset dev >/dev/null && cmake --build --preset dev --target zapmark make_sample_base >/dev/null || exit 1

base=$(mktemp -d)/mireth
show() { echo "+ $*"; "$@"; }
show build/dev/tools/make_sample_base "$base" 12 40 || exit 1

statuses=()
for run in first second; do
  echo
  show build/dev/src/zapmark "/D:$base" /C:12 /M:0 /F:P /S:2
  status=$?
  statuses+=("$status")
  echo "+ exit status of the $run run: $status"
  show ls -l "$base/MWORK"
done
[[ "${statuses[*]}" == "6 0" ]]
