#!/bin/sh
# Runs the self-test host in a fresh process and checks what it prints: exactly one line of the
# report's shape on standard output, one dot a suite, and nothing on standard error.
# Usage: selftest_output.sh PATH_TO_KI_SELFTEST SUITE_COUNT
set -u
host=$1
suites=$2
err=$(mktemp)
trap 'rm -f "$err"' EXIT
out=$("$host" 2>"$err") || { echo "the self-tests failed:"; echo "$out"; exit 1; }
if [ -s "$err" ]; then
  echo "the self-tests wrote to standard error:"
  cat "$err"
  exit 1
fi
lines=$(printf '%s\n' "$out" | wc -l)
pattern="^Running unit tests on Kivrel [0-9.]+ [.]{$suites} OK \\([0-9]+ tests in [0-9.]+ secs\\)\$"
if [ "$lines" -ne 1 ] || ! printf '%s\n' "$out" | grep -Eq "$pattern"; then
  echo "unexpected report: $out"
  exit 1
fi
