#!/usr/bin/env bash
# Runs every benchmark program in the bench build folder.
set -euo pipefail
build=${1:-build-bench}
for b in "$build"/bench/*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.2
done
