#!/usr/bin/env bash
# Builds the request-decoder fuzz target with clang 14 (libFuzzer + AddressSanitizer) and
# runs it. CI runs it for a minute; run it longer by hand:
#   fuzz/run.sh            # 60 s
#   FUZZ_SECONDS=3600 fuzz/run.sh
# Crashes land in $FUZZ_BUILD_DIR/artifacts; the corpus grows in $FUZZ_BUILD_DIR/corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=${FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-clang++-14}
mkdir -p "$out/artifacts" "$out/corpus"

srcs=(
  fuzz/request_decoder.cpp
  korin-core/src/json_reader.cpp
  korin-core/src/text.cpp
  korin-core/src/unicode.cpp
  korin-daemon/src/ipc/protocol.cpp
)
# Rebuild only when a source changed.
if [[ ! -x $out/request_decoder ]] || [[ -n $(find "${srcs[@]}" fuzz/compat korin-core/include korin-daemon/src/ipc \
      -newer "$out/request_decoder" 2>/dev/null | head -1) ]]; then
  echo "== fuzz: building request_decoder"
  "$cxx" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
    -isystem fuzz/compat -Ikorin-core/include -Ikorin-core/src -Ikorin-daemon/src \
    -DFMT_HEADER_ONLY "${srcs[@]}" -o "$out/request_decoder"
fi

echo "== fuzz: request_decoder for ${seconds}s"
cp -n fuzz/corpus/request/* "$out/corpus/" 2>/dev/null || true
"$out/request_decoder" -max_total_time="$seconds" -max_len=4096 -dict=fuzz/request.dict \
  -detect_leaks=1 -artifact_prefix="$out/artifacts/" -print_final_stats=1 "$out/corpus"
