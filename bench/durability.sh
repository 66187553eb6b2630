#!/usr/bin/env bash
# The cost of the durability step that ends every run (one syncfs per file
# system), on the full-shape payload, against writing the same tree without
# a flush and against one fsync per file.
#
#   bench/durability.sh [--scale F] [--runs N]
#
# Run as root on demand; it writes only in a folder of its own that it makes
# with mktemp inside $QV6_BENCH_DIR (default /var/tmp) and removes at the end.
# It never removes a folder it did not make, so QV6_BENCH_DIR may name any
# folder, a home folder included.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scale=1
runs=5
while (($#)); do
  case $1 in
    --scale) scale=${2:?}; shift 2 ;;
    --runs) runs=${2:?}; shift 2 ;;
    *) echo "durability.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
work=$(mktemp -d "${QV6_BENCH_DIR:-/var/tmp}/qv6-bench-durability.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
cmake -S "$here/.." -B "$work/build-tools" -DCMAKE_BUILD_TYPE=Release -DQV6_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build-tools" -j2 --target qv6_make_payload >/dev/null
"$work/build-tools/bench/qv6_make_payload" --out "$work/payload" --seed 1 --scale "$scale" >/dev/null
cd "$work"
hyperfine --runs "$runs" \
  -n 'cp -a (no flush)' --prepare 'rm -rf dest && sync' 'cp -a payload dest' \
  -n 'cp -a, then one syncfs' --prepare 'rm -rf dest && sync' 'cp -a payload dest && sync -f dest' \
  -n 'cp -a, then fsync per file' --prepare 'rm -rf dest && sync' \
  'cp -a payload dest && find dest -type f -exec sync {} +'
