#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
pkgs=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev libpng-dev gnuplot-nox)
[ "${1:-}" = "--bench" ] && pkgs+=(libopencv-dev libswscale-dev)
# clang-14 and, through Debian's "clang", the plain clang/clang++ names a CMake user passes.
[ "${1:-}" = "--clang" ] && pkgs+=(clang-14 clang libclang-rt-14-dev)
[ "${1:-}" = "--fuzz" ] && pkgs+=(clang-14 libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
