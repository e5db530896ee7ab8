#!/usr/bin/env bash
# Builds korin and runs every test: the optimised build, then the sanitizer build.
# Usage: scripts/test.sh [release|dev]...   (default: both)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

presets=("$@")
((${#presets[@]})) || presets=(release dev)
jobs=$(nproc)
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$PWD"

# The request decoder under libFuzzer for a minute (FUZZ_SECONDS to change, 0 to skip).
if [[ ${FUZZ_SECONDS:-60} != 0 ]]; then
  fuzz/run.sh
fi

for preset in "${presets[@]}"; do
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs" --timeout 600
done
