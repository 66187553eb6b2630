#!/usr/bin/env bash
# Fuzzes the payload archive reader with libFuzzer (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer).
#   scripts/fuzz.sh            a short run of 60 seconds (part of scripts/test.sh)
#   scripts/fuzz.sh 3600       a long run, on demand
# Every input that ever crashed the reader is kept in tests/fuzz/regressions/
# and replayed first; a new crash is written there (commit it with the fix).
# The growing corpus lives in build-fuzz/corpus, seeded from tests/fuzz/corpus/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

CC=clang CXX=clang++ cmake -S tests/fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j2
fuzzer=build-fuzz/payload_archive_fuzz

shopt -s nullglob
regressions=(tests/fuzz/regressions/*)
if ((${#regressions[@]} > 0)); then
  echo "== replaying ${#regressions[@]} regression inputs"
  "$fuzzer" "${regressions[@]}"
fi

mkdir -p build-fuzz/corpus
echo "== fuzzing for ${seconds} s"
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
  -artifact_prefix=tests/fuzz/regressions/ -print_final_stats=1 \
  build-fuzz/corpus tests/fuzz/corpus
