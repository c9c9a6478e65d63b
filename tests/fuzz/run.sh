#!/usr/bin/env bash
# Builds the key-file reader's fuzz target with clang and runs it for a fixed time on a
# copy of the key-file fixtures. Fails when libFuzzer finds a crash, a leak or undefined
# behaviour.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
out=${KALVENTO_FUZZ_DIR:-$top/build-fuzz}
seconds=${KALVENTO_FUZZ_SECONDS:-30}
mkdir -p "$out"

clang++ -std=c++20 -D_FILE_OFFSET_BITS=64 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$top/source" -I"$top/files" \
  "$top/tests/fuzz/key_file_fuzz.cpp" "$top/source/key_file_reader.cpp" \
  "$top/source/key_file_writer.cpp" "$top/files/regular_file.cpp" \
  -o "$out/key_file_fuzz"

# libFuzzer adds what it finds to the corpus; the fixtures stay as they are.
corpus=$(mktemp -d)
trap 'rm -rf "$corpus"' EXIT
cp "$top/tests/fixtures/keyfiles/"* "$corpus/"

"$out/key_file_fuzz" "$corpus" \
  -dict="$top/tests/fuzz/key_file.dict" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$out/"
