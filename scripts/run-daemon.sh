#!/usr/bin/env bash
# Builds korin (optimised), installs `korin` and `korin-daemon` into ~/.local/bin and runs the
# daemon with the given arguments. For `listen` and `record`, `korin init` first makes sure the
# Whisper model they name (--model, default base.en) is there and usable, downloading it when
# it is not (quick when it is); when that download fails, a file already in place that the
# daemon can load still serves.
# Usage: scripts/run-daemon.sh listen [OPTIONS]
# Everything before the daemon starts goes to standard error: its standard output is the
# daemon's own.
set -euo pipefail
cd "$(dirname "$0")/.."
say() { echo "run-daemon: $*" >&2; }

scripts/setup.sh >&2
export CCACHE_NOHASHDIR=1 CCACHE_BASEDIR="$PWD"
say "building korin (the first build takes a while; later ones are quick)"
cmake --preset release >/dev/null
# The build's own progress and its errors, which the compiler prints on standard output.
cmake --build --preset release -j "$(nproc)" --target korin-daemon korin >&2

bin=build/release
bin_dir=$HOME/.local/bin
install -D -m 0755 -t "$bin_dir" "$bin/korin-cli/korin" "$bin/korin-daemon/korin-daemon"
say "korin and korin-daemon installed in $bin_dir"
if [[ ":$PATH:" != *":$bin_dir:"* ]]; then
  # shellcheck disable=SC2016 # the command as the user types it
  say 'add it to PATH with: export PATH="$HOME/.local/bin:$PATH"'
fi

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
    # Status 3: the download failed, but the file kept in place passes the daemon's model
    # check (korin-cli's KEPT_USABLE_MODEL_STATUS); offline, the daemon still starts with it.
    status=0
    "$bin/korin-cli/korin" init --model "$model" >&2 || status=$?
    case $status in
      0) ;;
      3) say "starting the daemon with the model file kept in place" ;;
      *) exit "$status" ;;
    esac
    ;;
esac
exec "$bin/korin-daemon/korin-daemon" "$@"
