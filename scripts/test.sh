#!/usr/bin/env bash
# Builds korin and runs every test: the optimised build, then the sanitizer build.
# Usage: scripts/test.sh [release|dev]...   (default: both)
# Prints how long each stage took at the end, also when one failed, so a slow step shows.
set -euo pipefail
cd "$(dirname "$0")/.."

run_began=$(date +%s)
stage_began=$run_began
stage_name=""
times=()
# took NAME SINCE: one line of the closing table.
took() {
  local s=$(($(date +%s) - $2))
  times+=("$(printf '%-14s %3d:%02d' "$1" $((s / 60)) $((s % 60)))")
}
# stage NAME: ends the stage under way and starts NAME.
stage() {
  [[ -n $stage_name ]] && took "$stage_name" "$stage_began"
  stage_name=$1
  stage_began=$(date +%s)
}
report() {
  local status=$?
  [[ -n $stage_name ]] && took "$stage_name" "$stage_began"
  took total "$run_began"
  echo "== stage times (min:s)"
  printf '%s\n' "${times[@]}"
  ((status == 0)) || echo "== failed in: $stage_name (exit $status)"
}
trap report EXIT

stage setup
scripts/setup.sh

presets=("$@")
((${#presets[@]})) || presets=(release dev)
jobs=$(nproc)
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$PWD"

# The request decoder under libFuzzer for a minute (FUZZ_SECONDS to change, 0 to skip).
if [[ ${FUZZ_SECONDS:-60} != 0 ]]; then
  stage fuzz
  fuzz/run.sh
fi

for preset in "${presets[@]}"; do
  stage "$preset build"
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  stage "$preset test"
  echo "== $preset: test"
  ctest --preset "$preset" -j "$jobs" --timeout 600
done
