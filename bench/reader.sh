#!/usr/bin/env bash
# Benchmarks the payload archive reader on the production shape of the
# payload (2,248 entries: 612 folders, 1,636 files, 306,582,490 bytes), packed
# the way the build packs it:
#   - opening: mean time and bytes read per open (the tree is built from the
#     central directory and local headers; no file data is read);
#   - deploying: copying the whole tree out of the image (copy_file_range in
#     32 KiB chunks) against `cp -r` of the same tree, with hyperfine;
#   - with --many: opening an archive of 70,000 entries (ZIP64 end records),
#     to show that opening grows with the entry count as n log n at worst.
# Run on demand as root on a release build: bench/reader.sh [--many]
# PACK_OPTIONS=--stored packs every entry stored, as a QV6_PAYLOAD_STORED
# build does; by default entries are compressed as the shipped build packs them.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
cmake --build "$build" --target qv6_payload_bench qv6_make_payload qv6-pack qv6-setup -j2 >/dev/null
bench=$build/bench/qv6_payload_bench

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/qv6-bench.XXXXXX")
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT

payload=$work/payload
echo "== making the production-shaped payload in $payload"
"$build/bench/qv6_make_payload" --out "$payload"

pack() {  # pack PAYLOAD IMAGE
  cmake -DPAYLOAD_DIR="$1" -DOUTPUT="$work/manifest" -P cmake/payload_manifest.cmake
  cmake -DPROGRAM="$build/qv6-setup.elf" -DPAYLOAD_DIR="$1" -DMANIFEST="$work/manifest" -DOUTPUT="$2" \
        -DPACKER="$build/qv6-pack" -DPACK_OPTIONS="${PACK_OPTIONS:-}" -DOPENSSL=/usr/bin/openssl -DSIGNING_KEY= \
        -P cmake/pack_setup.cmake
}
echo "== packing"
time pack "$payload" "$work/image"
# unzip can test stored entries only; it reports Zstandard ones as unsupported.
if [[ ${PACK_OPTIONS:-} == --stored ]]; then unzip -tqq "$work/image" && echo "unzip -t: no errors"; fi

echo "== opening"
"$bench" open "$work/image" 50

echo "== deploying: copy out of the image against cp -r"
hyperfine --warmup 1 --runs 5 --prepare "rm -rf $work/dest && sync" \
  "$bench copy $work/image $work/dest" \
  "cp -r $payload/data/linux_amd64 $work/dest"

if [[ ${1:-} == --many ]]; then
  echo "== 70,000 entries"
  many=$work/many
  for ((d = 0; d < 700; d++)); do
    mkdir -p "$many/data/linux_amd64/d$d"
    for ((i = 0; i < 99; i++)); do echo "$i" >"$many/data/linux_amd64/d$d/f$i"; done
  done
  pack "$many" "$work/many.image"
  "$bench" open "$work/many.image" 5
fi
