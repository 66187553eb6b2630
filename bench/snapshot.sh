#!/usr/bin/env bash
# The cost of the database snapshot an update takes while the database is
# stopped: a 1 GiB data/db (a few hundred files of random data, as a
# database's) on an XFS file system made with reflink=1, where every file is
# cloned (FICLONE), and on ext4, where every file is copied; each against
# `cp -a --reflink=never` of the same tree on the same file system, followed
# by one syncfs as the snapshot's own durability step.
#
#   bench/snapshot.sh [--runs N] [--mib N] [--bench PROGRAM]
#
# --bench names a built qv6_snapshot_bench (target of bench/CMakeLists.txt);
# without it the script builds one in its work folder.
# Run as root on demand. Each file system is an image file in a folder of
# its own (mktemp inside $QV6_BENCH_DIR, default /var/tmp) on a loop device
# with direct I/O (so the host's page cache does not hold the image twice);
# images, loop devices and mounts are removed at the end whatever happens.
# Prints, per file system, the median of the rounds (each round starts from
# a flushed disk) and the ratio to the copy.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=3
mib=1024
bench=
while (($#)); do
  case $1 in
    --runs) runs=${2:?}; shift 2 ;;
    --mib) mib=${2:?}; shift 2 ;;
    --bench) bench=$(realpath "${2:?}"); shift 2 ;;
    *) echo "snapshot.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [[ $(id -u) -ne 0 ]]; then
  echo "snapshot.sh: run as root" >&2
  exit 2
fi
if ! command -v mkfs.xfs >/dev/null; then
  apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive apt-get install -y xfsprogs >/dev/null
fi

work=$(mktemp -d "${QV6_BENCH_DIR:-/var/tmp}/qv6-bench-snapshot.XXXXXX")
loops=()
cleanup() {
  local dir loop
  for dir in "$work"/mnt-*; do
    mountpoint -q "$dir" 2>/dev/null && umount "$dir"
  done
  for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null || true; done
  rm -rf -- "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [[ -z $bench ]]; then
  launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  cmake -S "$here/.." -B "$work/build-tools" -DCMAKE_BUILD_TYPE=Release -DQV6_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
  cmake --build "$work/build-tools" -j2 --target qv6_snapshot_bench >/dev/null
  bench=$work/build-tools/bench/qv6_snapshot_bench
fi

# data/db: 16 files of 1/64 of the size, 192 of 1/256 and 100 of 8 KiB, in
# folders of 32 files, as a database keeps its tables; random content, so
# nothing compresses or deduplicates.
make_db() {
  local db=$1/data/db n=0 size count
  for spec in "16 $((mib * 1024 / 64))" "192 $((mib * 1024 / 256))" "100 8"; do
    read -r count size <<<"$spec"
    for ((i = 0; i < count; i++)); do
      mkdir -p "$db/base/$((n / 32))"
      head -c "$((size * 1024))" /dev/urandom >"$db/base/$((n / 32))/$((16384 + n))"
      n=$((n + 1))
    done
  done
  printf '16\n' >"$db/PG_VERSION"
  chmod -R go-rwx "$db"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Seconds of one command, started on a flushed disk.
timed() {
  sync
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

results=()
for fs in xfs ext4; do
  image=$work/$fs.img
  mnt=$work/mnt-$fs
  truncate -s "$((mib * 4 > 512 ? mib * 4 : 512))M" "$image"
  case $fs in
    xfs) mkfs.xfs -q -m reflink=1 "$image" ;;
    ext4) mkfs.ext4 -q "$image" ;;
  esac
  loop=$(losetup --find --show --direct-io=on "$image")
  loops+=("$loop")
  mkdir -p "$mnt"
  mount "$loop" "$mnt"
  make_db "$mnt"
  files=$(find "$mnt/data/db" -type f | wc -l)
  bytes=$(find "$mnt/data/db" -type f -printf '%s\n' | awk '{ b += $1 } END { print b }')
  snap=()
  copy=()
  method=
  for ((r = 0; r < runs; r++)); do
    sync
    read -r secs method _ < <("$bench" "$mnt")
    snap+=("$secs")
    copy+=("$(timed sh -c "cp -a --reflink=never '$mnt/data/db' '$mnt/copy' && sync -f '$mnt/copy'")")
    rm -rf "$mnt/copy"
  done
  s=$(printf '%s\n' "${snap[@]}" | median)
  c=$(printf '%s\n' "${copy[@]}" | median)
  results+=("$(printf '%-5s %-8s %5d files %6.1f MiB  takeSnapshot %7.3f s  cp -a --reflink=never + syncfs %7.3f s  ratio %.3f  (rounds: snapshot %s; cp %s)' \
    "$fs" "$method" "$files" "$(awk -v b="$bytes" 'BEGIN { print b / 1048576 }')" "$s" "$c" \
    "$(awk -v s="$s" -v c="$c" 'BEGIN { print s / c }')" \
    "$(printf '%.3f ' "${snap[@]}")" "$(printf '%.3f ' "${copy[@]}")")")
  umount "$mnt"
done
printf '%s\n' "${results[@]}"
