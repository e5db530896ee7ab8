#!/usr/bin/env bash
# Builds korin and runs every test: the fuzz targets, the optimised build, the sanitizer build,
# then the ThreadSanitizer build. Usage: scripts/test.sh [release|dev|tsan]...
# (default: release dev tsan). `tsan` builds only the libraries that do not link whisper.cpp and
# their unit tests (suppressions for the uninstrumented libraries in cmake/tsan.supp).
# Prints how long each stage took at the end, also when one failed, so a slow step shows.
set -euo pipefail
cd "$(dirname "$0")/.."

run_began=$(date +%s)
stage_began=$run_began
stage_name=""
times=()
fuzz_pid=""
# took NAME SECONDS: one line of the closing table.
took() {
  times+=("$(printf '%-14s %3d:%02d' "$1" $(($2 / 60)) $(($2 % 60)))")
}
# stage NAME: ends the stage under way and starts NAME.
stage() {
  [[ -n $stage_name ]] && took "$stage_name" $(($(date +%s) - stage_began))
  stage_name=$1
  stage_began=$(date +%s)
}
report() {
  local status=$?
  [[ -n $fuzz_pid ]] && kill -- -"$fuzz_pid" 2>/dev/null
  [[ -n $stage_name ]] && took "$stage_name" $(($(date +%s) - stage_began))
  took total $(($(date +%s) - run_began))
  echo "== stage times (min:s)"
  printf '%s\n' "${times[@]}"
  ((status == 0)) || echo "== failed in: $stage_name (exit $status)"
  [[ $status != 0 && $stage_name == *" test" ]] && why "${stage_name% test}"
  return 0
}
# why PRESET: the first lines that say why tests failed, last, where a report that shows only
# the end of the output still shows them (everything is in CTest's LastTest.log).
why() {
  local log=build/$1/Testing/Temporary/LastTest.log
  [[ -f $log ]] || return 0
  echo "== why (first lines; all of it in $log)"
  { grep -E '^(FAILED|ERROR) |: Failure$' "$log" | head -n 6; grep -E '^E  ' "$log" | head -n 8; } | cut -c1-300 || true
}
trap report EXIT

stage setup
scripts/setup.sh

presets=("$@")
((${#presets[@]})) || presets=(release dev tsan)
jobs=$(nproc)
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$PWD"
mkdir -p build

# Each libFuzzer target runs for a minute (FUZZ_SECONDS to change, 0 to skip). They build and
# run beside the first preset's tests, which leave most of the cores idle while they wait on
# their daemons, rather than beside its build, which has work for every core. They run in a
# process group of their own: a run lasts its time whatever else the machine does. The second
# build waits for them.
fuzz_log=build/fuzz.log
rm -f build/fuzz.status
start_fuzz() {
  [[ ${FUZZ_SECONDS:-60} != 0 ]] || return 0
  setsid -w bash -c 'began=$(date +%s); fuzz/run.sh; rc=$?; echo "$rc $(($(date +%s) - began))" >build/fuzz.status' \
    >"$fuzz_log" 2>&1 &
  fuzz_pid=$!
}
# Waits for the fuzz targets and shows what they printed.
join_fuzz() {
  [[ -n $fuzz_pid ]] || return 0
  local rc=1 secs=0
  stage "fuzz wait"
  wait "$fuzz_pid" || true
  fuzz_pid=""
  cat "$fuzz_log"
  [[ -f build/fuzz.status ]] && read -r rc secs <build/fuzz.status
  rm -f build/fuzz.status
  took "fuzz (beside)" "$secs"
  if ((rc != 0)); then
    stage_name=fuzz
    exit "$rc"
  fi
}

for preset in "${presets[@]}"; do
  [[ $preset == "${presets[0]}" ]] || join_fuzz
  stage "$preset build"
  echo "== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  [[ $preset == "${presets[0]}" ]] && start_fuzz
  stage "$preset test"
  echo "== $preset: test"
  # One slot more than cores: a whisper-heavy entry counts as two slots and waits on its daemon
  # most of the time, so a light entry beside it uses cores that would idle, while no more of
  # them transcribe side by side than before.
  ctest --preset "$preset" -j "$((jobs + 1))" --timeout 600
done
join_fuzz
