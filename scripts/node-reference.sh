#!/usr/bin/env bash
# Writes docs/nodes.md, the reference of every node type, from the library itself.
# Usage: scripts/node-reference.sh [--check]   (--check fails when the page is out of date)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset release >/dev/null
cmake --build --preset release --target node_reference -j "${KI_JOBS:-$(nproc)}" >/dev/null
page=$(mktemp)
trap 'rm -f "$page"' EXIT
build/release/bin/node_reference >"$page"
if [ "${1:-}" = "--check" ]; then
  if ! diff -u docs/nodes.md "$page"; then
    echo "docs/nodes.md is out of date: run scripts/node-reference.sh" >&2
    exit 1
  fi
  echo "node reference: up to date"
else
  cp "$page" docs/nodes.md
  echo "node reference: docs/nodes.md written"
fi
