#!/usr/bin/env bash
# Builds korin (optimised) and runs the daemon with the given arguments. For `listen` and
# `record`, the Whisper model they name (--model, default base.en) is downloaded first when
# it is not in the models directory yet.
# Usage: scripts/run-daemon.sh listen [OPTIONS]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$PWD"
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target korin-daemon korin >/dev/null

bin=build/release
case "${1:-}" in
  listen | record)
    model=base.en
    args=("$@")
    for ((i = 0; i < ${#args[@]}; i++)); do
      case "${args[i]}" in
        --model) model=${args[i + 1]:-$model} ;;
        --model=*) model=${args[i]#--model=} ;;
      esac
    done
    models=$("$bin/korin-cli/korin" where)
    [ -f "$models/ggml-$model.bin" ] || "$bin/korin-cli/korin" init --model "$model"
    ;;
esac
exec "$bin/korin-daemon/korin-daemon" "$@"
