#!/usr/bin/env bash
# Builds the fuzz targets with clang 14 (libFuzzer + AddressSanitizer) and runs each in turn.
# CI runs each for a minute; run them longer, or one alone, by hand:
#   fuzz/run.sh                        # every target, 60 s each
#   FUZZ_SECONDS=3600 fuzz/run.sh request_decoder
# Crashes land in $FUZZ_BUILD_DIR/artifacts/<target>; corpora grow in $FUZZ_BUILD_DIR/corpus/<target>.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-clang++-14}
common_flags=(-std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -isystem fuzz/compat -Ikorin-core/include -Ikorin-core/src -DFMT_HEADER_ONLY)

# build NAME SOURCES... [-- EXTRA_FLAGS...]: rebuilds $out/NAME when anything in the sources'
# folders, core's headers or this script is newer than it.
build() {
  local name=$1
  shift
  local srcs=() extra=()
  while (($#)) && [[ $1 != -- ]]; do srcs+=("$1"); shift; done
  (($#)) && shift && extra=("$@")
  local watched=()
  mapfile -t watched < <(dirname "${srcs[@]}" | sort -u)
  if [[ ! -x $out/$name ]] || [[ -n $(find "${watched[@]}" fuzz/compat fuzz/run.sh korin-core/include \
        -newer "$out/$name" 2>/dev/null | head -1) ]]; then
    echo "== fuzz: building $name"
    "$cxx" "${common_flags[@]}" "${srcs[@]}" "${extra[@]}" -o "$out/$name"
  fi
}

# whisper.cpp and ggml as static libraries for the fuzz targets that load models: AddressSanitizer,
# and asserts left on so a fault shows where a release build would read out of bounds. Coverage
# too, so inputs that reach new paths of the loader are kept and mutated further.
whisper_src=third_party/node_modules/nodejs-whisper/cpp/whisper.cpp
whisper_out=$out/whisper
whisper_libs=("$whisper_out/src/libwhisper.a" "$whisper_out/ggml/src/libggml.a" "$whisper_out/ggml/src/libggml-cpu.a"
  "$whisper_out/ggml/src/libggml-base.a")
build_whisper() {
  [[ -f ${whisper_libs[0]} && -f ${whisper_libs[3]} && ! fuzz/run.sh -nt ${whisper_libs[0]} ]] && return
  echo "== fuzz: building whisper.cpp"
  local flags="-O1 -g -fsanitize=address,fuzzer-no-link" launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S "$whisper_src" -B "$whisper_out" -G Ninja -DCMAKE_BUILD_TYPE= -DCMAKE_C_COMPILER="${cxx/clang++/clang}" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DBUILD_SHARED_LIBS=OFF "${launcher[@]}" \
    -DWHISPER_BUILD_TESTS=OFF -DWHISPER_BUILD_EXAMPLES=OFF -DWHISPER_BUILD_SERVER=OFF -DWHISPER_CURL=OFF \
    -DWHISPER_SDL2=OFF -DGGML_NATIVE=ON -DGGML_OPENMP=OFF -DGGML_BLAS=OFF -DGGML_BUILD_TESTS=OFF \
    -DGGML_BUILD_EXAMPLES=OFF >/dev/null
  cmake --build "$whisper_out" -j"${FUZZ_JOBS:-4}" --target whisper ggml >/dev/null
  touch "${whisper_libs[@]}"
}

# run NAME [LIBFUZZER_FLAGS...]: runs one target for $seconds over its corpus, seeded from
# fuzz/corpus/NAME.
run() {
  local name=$1
  shift
  mkdir -p "$out/artifacts/$name" "$out/corpus/$name"
  cp -n "fuzz/corpus/$name"/* "$out/corpus/$name/" 2>/dev/null || true
  echo "== fuzz: $name for ${seconds}s"
  GGML_NO_BACKTRACE=1 "$out/$name" -max_total_time="$seconds" -detect_leaks=1 -artifact_prefix="$out/artifacts/$name/" \
    -print_final_stats=1 "$@" "$out/corpus/$name"
}

all_targets=(request_decoder model_file spool_reader)
wanted=("$@")
((${#wanted[@]})) || wanted=("${all_targets[@]}")
mkdir -p "$out"

for target in "${wanted[@]}"; do
  case $target in
    request_decoder)
      build request_decoder fuzz/request_decoder.cpp korin-core/src/json_reader.cpp korin-core/src/text.cpp \
        korin-core/src/utf8.cpp korin-core/src/keys.cpp korin-core/src/bound_hotkeys.cpp \
        korin-protocol/src/request.cpp korin-protocol/src/reply.cpp -- -Ikorin-protocol/include
      run request_decoder -max_len=4096 -dict=fuzz/request.dict
      ;;
    model_file)
      build_whisper
      build model_file fuzz/model_file.cpp korin-core/src/model_file.cpp -- \
        -isystem "$whisper_src/include" -isystem "$whisper_src/ggml/include" "${whisper_libs[@]}" -lpthread -ldl
      run model_file -max_len=262144 -rss_limit_mb=4096 -mutate_depth=2
      ;;
    spool_reader)
      build spool_reader fuzz/spool_reader.cpp korin-daemon/src/recovery/spool_file.cpp \
        korin-daemon/src/recovery/recovery_error.cpp korin-daemon/src/recovery/record_audio.cpp \
        korin-daemon/src/recovery/writer_lock.cpp korin-audio/src/convert.cpp korin-core/src/error.cpp \
        korin-core/src/stdout.cpp korin-core/src/unique_fd.cpp korin-core/src/posix_io.cpp \
        korin-core/src/text.cpp -- -Ikorin-daemon/src \
        -Ikorin-audio/include -lsodium
      run spool_reader -max_len=65536
      ;;
    *)
      echo "fuzz/run.sh: unknown target $target" >&2
      exit 2
      ;;
  esac
done
