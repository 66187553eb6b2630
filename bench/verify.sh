#!/usr/bin/env bash
# Benchmarks the installation check of `qv6-setup verify` on an installation
# of the production shape (1,636 files, 306,582,490 bytes): the check against
# `sha256sum` of the same files in one process, both on a warm page cache,
# with hyperfine; and the check's peak memory (maximum resident set, largest
# of three runs). Goals: ≤ 0.6 × sha256sum, < 32 MB.
# Run on demand on a release build: bench/verify.sh [--scale F]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
cmake --build "$build" --target qv6_verify_bench qv6_make_payload -j2 >/dev/null
tool=$build/bench/qv6_verify_bench

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/qv6-verify-bench.XXXXXX")
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT

echo "== making the production-shaped payload and its installation in $work"
"$build/bench/qv6_make_payload" --out "$work/payload" "$@" >/dev/null
tree=$work/payload/data/linux_amd64
root=$work/root
mkdir -p "$root/bin" "$root/data"
cp -a "$tree/roots" "$tree/templates" "$tree/marlod.toml" "$root/data/"
cp -a "$tree/marlod" "$tree/qv6-webrest" "$tree/qv6-wrk" "$tree/qvseula.pdf" "$root/bin/"
"$tool" record "$work/payload" "$root" "$work/installation.json"
find "$root" -type f | LC_ALL=C sort >"$work/files"
echo "files: $(wc -l <"$work/files"), bytes: $(du -sb --apparent-size "$root" | cut -f1)"
"$tool" check "$root" "$work/installation.json"

echo "== time (warm cache)"
hyperfine --warmup 2 --runs "${RUNS:-10}" --export-json "$work/times.json" \
  -n verify "$tool check $root $work/installation.json" \
  -n sha256sum "xargs -d '\\n' -s 1000000 -a $work/files sha256sum >/dev/null"
python3 - "$work/times.json" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
ratio = r["verify"] / r["sha256sum"]
print(f"verify {r['verify']*1000:.0f} ms, sha256sum {r['sha256sum']*1000:.0f} ms: ratio {ratio:.2f} (goal <= 0.60)")
PY

echo "== peak memory"
peak=0
for _ in 1 2 3; do
  kb=$( { /usr/bin/time -f %M "$tool" check "$root" "$work/installation.json" >/dev/null; } 2>&1 | tail -1)
  ((kb > peak)) && peak=$kb
done
echo "verify peak resident set: $((peak / 1024)) MB ($peak kB; goal < 32 MB)"
