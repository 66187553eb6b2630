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
# Run on demand as root on a release build: scripts/bench_payload.sh [--many]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
cmake --build "$build" --target qv6_payload_bench qv6-setup -j2 >/dev/null
bench=$build/tests/qv6_payload_bench

work=$(mktemp -d "${BENCH_DIR:-/var/tmp}/qv6-bench.XXXXXX")
trap '[[ -n ${KEEP:-} ]] || rm -rf "$work"' EXIT

# file PATH SIZE: a file of SIZE bytes of incompressible data.
random_source=$work/random
head -c $((16 * 1024 * 1024)) /dev/urandom >"$random_source"
file() {
  mkdir -p "$(dirname "$1")"
  local left=$2
  : >"$1"
  while ((left > 0)); do
    local n=$((left < 16777216 ? left : 16777216))
    head -c "$n" "$random_source" >>"$1"
    left=$((left - n))
  done
}

# webroot NAME FILES FOLDERS BYTES: a web root with that many files below
# that many folders (the root's own folder not counted).
webroot() {
  local root=$payload/data/linux_amd64/roots/$1 files=$2 folders=$3 bytes=$4
  mkdir -p "$root"
  for ((d = 0; d < folders; d++)); do mkdir -p "$root/assets/d$((d / 20))/f$d"; done
  local per=$((bytes / files)) rest=$((bytes % files))
  for ((i = 0; i < files; i++)); do
    local size=$per
    ((i == 0)) && size=$((per + rest))
    local d=$((i % folders))
    file "$root/assets/d$((d / 20))/f$d/file$i.js" "$size"
  done
}

payload=$work/payload
echo "== making the production-shaped payload in $payload"
top=$payload/data/linux_amd64
file "$top/marlod" 39801016
file "$top/marlod.toml" 1879
file "$top/qv6-webrest" 38244536
file "$top/qv6-wrk" 104050872
file "$top/qvseula.pdf" 63147
file "$top/templates/notification.html" 21240
file "$top/templates/notification.txt" 5
# Folder counts include the assets/dN grouping folders, so they are chosen to
# give the real totals: 612 folders and 1,636 files in all.
webroot admin 1228 536 90016550
webroot setup 106 8 11611813
webroot superadmin 150 13 11562864
webroot webclient 145 13 11208568
echo "folders: $(find "$payload/data" -type d | wc -l)  files: $(find "$payload/data" -type f | wc -l)" \
     " bytes: $(find "$payload/data" -type f -printf '%s\n' | awk '{s += $1} END {print s}')"

pack() {  # pack PAYLOAD IMAGE
  cmake -DPAYLOAD_DIR="$1" -DOUTPUT="$work/manifest" -P cmake/payload_manifest.cmake
  cmake -DPROGRAM="$build/qv6-setup.elf" -DPAYLOAD_DIR="$1" -DMANIFEST="$work/manifest" -DOUTPUT="$2" \
        -DZIP=/usr/bin/zip -DOPENSSL=/usr/bin/openssl -DSIGNING_KEY= -P cmake/pack_setup.cmake
}
echo "== packing"
time pack "$payload" "$work/image"
unzip -tqq "$work/image" && echo "unzip -t: no errors"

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
