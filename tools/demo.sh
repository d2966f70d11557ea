#!/usr/bin/env bash
# Installs what the build needs (tools/needs build), builds ZAPMARK, generates a sample message base of 6 records in a temporary directory and
# runs it twice, showing the flags with zapmark-list before and after: first the private flag
# is toggled on every message (no backup yet: status 6), then the delete flag is set on
# message 3 (status 0), and zapmark-list --changed shows what that last run changed. The
# temporary directory goes when it ends.
set -uo pipefail
cd "$(dirname "$0")/.."
tools/needs build || exit 1
cmake --preset dev >/dev/null &&
  cmake --build --preset dev --target zapmark zapmark-list make_sample_base >/dev/null || exit 1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
base=$work/mireth
show() { echo "+ $*"; "$@"; }
show build/dev/tools/make_sample_base "$base" 12 6 || exit 1
echo
show build/dev/src/zapmark-list "$base" 12 || exit 1

statuses=()
for switches in "/M:0 /F:P /S:2" "/M:3 /F:D /S:1"; do
  echo
  # shellcheck disable=SC2086 # the switches are five words on purpose
  show build/dev/src/zapmark "/D:$base" /C:12 $switches
  status=$?
  statuses+=("$status")
  echo "+ exit status: $status"
  echo
  show build/dev/src/zapmark-list "$base" 12 || exit 1
done
echo
show build/dev/src/zapmark-list --changed "$base" 12 || exit 1
echo
show ls -l "$base/MWORK"
[[ "${statuses[*]}" == "6 0" ]]
