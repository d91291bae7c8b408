#!/usr/bin/env bash
# The main job: the richest end-to-end path the driver offers today.
set -euo pipefail
build=${1:-build}
out=${OUT:-out}
mkdir -p "$out"
tool="$build/tools/tarnocam"
"$tool" --help
