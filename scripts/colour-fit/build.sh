#!/usr/bin/env bash
# Builds fit_preset against a built tree: scripts/colour-fit/build.sh [BUILD_DIR] (default build).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
b="$(cd "${1:-$root/build}" && pwd)"
g++ -std=c++20 -O2 -I"$root" "$here/fit_preset.cpp" -o "$b/fit_preset" -Wl,--start-group \
  "$b/host/libtarnocam_host.a" "$b/sim/libtarnocam_sim.a" "$b/minidriver/libtarnocam_minidriver.a" \
  "$b/framework/libtarnocam_framework.a" "$b/sensors/libtarnocam_sensors.a" "$b/imaging/libtarnocam_imaging.a" \
  "$b/platform/libtarnocam_platform.a" -Wl,--end-group -lpng -lpthread
echo "$b/fit_preset"
