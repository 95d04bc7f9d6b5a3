#!/usr/bin/env bash
# Installs what the build needs (on Debian 12), builds the release preset and runs its tests.
# Usage: scripts/test.sh [preset]   (release by default; debug, asan and tsan also work)
#   KI_JOBS=n limits the build and the tests to n jobs; KIVREL_SKY_DATA names the sky tables'
#   data file (empty: build without them).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-release}

scripts/install-deps.sh

jobs=${KI_JOBS:-$(nproc)}
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
status=0
ctest --preset "$preset" -j "$jobs" || status=$?
# ctest names the tests that skipped but not why: each says what it needs in its own output.
log="build/$preset/Testing/Temporary/LastTest.log"
reasons=$(grep -A1 -E ': Skipped$' "$log" 2>/dev/null | grep -vE ': Skipped$|^--$|^$' | sort | uniq -c || true)
if [ -n "$reasons" ]; then
  echo "Tests skipped, by what they need:"
  echo "$reasons"
fi
exit "$status"
