#!/usr/bin/env bash
# Builds korin (optimised) and runs the daemon with the given arguments.
# Usage: scripts/run-daemon.sh listen [OPTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$PWD"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target korin-daemon korin >/dev/null
exec build/release/korin-daemon/korin-daemon "$@"
