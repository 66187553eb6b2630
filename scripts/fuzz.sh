#!/usr/bin/env bash
# Fuzzes the payload archive reader and the trust text parser with libFuzzer (clang, AddressSanitizer,
# UndefinedBehaviorSanitizer).
#   scripts/fuzz.sh            a short run of 60 seconds (part of scripts/test.sh)
#   scripts/fuzz.sh 3600       a long run, on demand
# Every input that ever crashed a target is kept in tests/fuzz/regressions/<target>/
# and replayed first; a new crash is written there (commit it with the fix).
# The growing corpus lives in build-fuzz/corpus/<target>, seeded from tests/fuzz/corpus/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}

CC=clang CXX=clang++ cmake -S tests/fuzz -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j2
# Two thirds of the time for the payload archive reader, a third for the
# trust text parser.
fuzz() {
  local name=$1 seconds=$2 max_len=$3
  local fuzzer=build-fuzz/${name}_fuzz regressions=tests/fuzz/regressions/$name corpus=tests/fuzz/corpus/$name
  shopt -s nullglob
  local kept=("$regressions"/*)
  if ((${#kept[@]} > 0)); then
    echo "== $name: replaying ${#kept[@]} regression inputs"
    "$fuzzer" "${kept[@]}"
  fi
  mkdir -p "build-fuzz/corpus/$name" "$regressions"
  echo "== $name: fuzzing for ${seconds} s"
  "$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" \
    -artifact_prefix="$regressions/" -print_final_stats=1 \
    "build-fuzz/corpus/$name" "$corpus"
}

fuzz payload_archive $((seconds * 2 / 3)) 65536
fuzz trust_text $((seconds - seconds * 2 / 3)) 8192
