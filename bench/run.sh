#!/usr/bin/env bash
# Size, speed and memory benchmark of qv6-setup against standard tools, on
# a synthetic payload of the production shape (see bench/README.md): the
# shipped build (Zstandard entries) and a build with every entry stored,
# against tar, tar --zstd and makeself archives of the same tree.
#
#   bench/run.sh [--scale F] [--seed N] [--runs N] [--keep] [--baselines-only]
#
#   --scale F          shrink every byte count of the payload by F (0 < F <= 1;
#                      default 1, the full 307 MB); file and folder counts stay
#   --seed N           seed of the payload (default 1)
#   --runs N           timed runs per command, one per round (default 10)
#   --keep             keep the work folder (payload, archives, builds) for the
#                      next run, which makes again only what its inputs changed;
#                      without it the work folder is removed at the end
#   --baselines-only   time the standard tools only, without building qv6-setup
#
# Run as root, on demand; it is no part of the tests. Every command that
# writes or may write (the timing run as a whole, each check, each memory
# run) runs in a private mount namespace with tmpfs over /opt,
# /etc/systemd/system, /run and /tmp and an overlay over /usr/bin
# (bench/sandbox.sh), so the host's /opt, /etc/systemd/system and /usr/bin
# never change. Work folder: $QV6_BENCH_DIR, default /var/tmp/qv6-bench.
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
sandbox="$src/bench/sandbox.sh"

scale=1
seed=1
runs=10
keep=0
baselines_only=0
while (($#)); do
  case "$1" in
    --scale) scale=${2:?--scale needs a value}; shift 2 ;;
    --seed) seed=${2:?--seed needs a value}; shift 2 ;;
    --runs) runs=${2:?--runs needs a value}; shift 2 ;;
    --keep) keep=1; shift ;;
    --baselines-only) baselines_only=1; shift ;;
    -h|--help) sed -n '2,23p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ $scale =~ ^(0?\.[0-9]*[1-9][0-9]*|1|1\.0*)$ ]] || { echo "run.sh: --scale must be in (0, 1]" >&2; exit 2; }
[[ $seed =~ ^[0-9]+$ ]] || { echo "run.sh: --seed must be a whole number" >&2; exit 2; }
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: --runs must be a positive whole number" >&2; exit 2; }
if [[ $(id -u) -ne 0 ]]; then
  echo "run.sh: run as root (the timed commands run in private mount namespaces)" >&2
  exit 1
fi

"$src/scripts/deps.sh"

work=${QV6_BENCH_DIR:-/var/tmp/qv6-bench}
marker="$work/.qv6-bench"
if [[ -e $work && ! -e $marker ]] && [[ -n $(ls -A "$work" 2>/dev/null) ]]; then
  echo "run.sh: $work exists and is not a benchmark work folder; set QV6_BENCH_DIR" >&2
  exit 1
fi
mkdir -p "$work"
touch "$marker"
cleanup() {
  if ((keep)); then
    echo "work folder kept: $work"
  elif [[ -e $marker ]]; then
    rm -rf -- "$work"
  fi
}
trap cleanup EXIT

log() { printf '== %s\n' "$*"; }
jobs=2

# --- 1. payload and archives, made once per seed, scale and generator --------
log "payload generator"
cmake -S "$src" -B "$work/build-tools" -DCMAKE_BUILD_TYPE=Release -DQV6_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build-tools" -j"$jobs" --target qv6_make_payload >/dev/null
generator="$work/build-tools/bench/qv6_make_payload"

tag="seed$seed-scale$scale"
payload="$work/payload-$tag"
stamp="$(sha256sum "$generator" | cut -d' ' -f1) $seed $scale"
if [[ ! -f $payload/stamp || $(cat "$payload/stamp") != "$stamp" ]]; then
  log "making the payload ($tag)"
  # The archives and builds that carry the old payload go with it.
  rm -rf -- "$payload" "$payload.new" "$work/build-$tag" "$work/build-$tag-stored"
  "$generator" --out "$payload.new" --seed "$seed" --scale "$scale"
  echo "$stamp" >"$payload.new/stamp"
  mv "$payload.new" "$payload"
else
  log "payload ($tag) from the cache"
fi
tree="$payload/data/linux_amd64"

# Archives of the tree, each made once per payload (the Zstandard ones at
# level 19 take minutes at full size) and again only when the command that
# makes it or the version of makeself or zstd changed. Each is written under
# a temporary name first, so that an interrupted run leaves no half-made
# archive to be reused.
tools_version="$(makeself --version 2>&1 | head -1); $(zstd -V 2>&1 | head -1)"
archive() {  # archive NAME COMMAND...: makes $payload/NAME with COMMAND, in which @OUT@ is the file
  local out="$payload/$1" tmp="$payload/$1.new" how
  shift
  how="$*; $tools_version"
  if [[ -f $out && -f $out.how && $(cat "$out.how") == "$how" ]]; then
    return 0
  fi
  log "archive ${out##*/}"
  rm -f -- "$tmp" "$out" "$out.how"
  # makeself prints its own progress; only its failure matters here.
  "${@//@OUT@/$tmp}" >/dev/null
  mv -- "$tmp" "$out"
  printf '%s\n' "$how" >"$out.how"
}
archive payload.tar tar -C "$payload/data" -cf @OUT@ linux_amd64
archive payload.tar.zst tar -C "$payload/data" -I "zstd -19 -T$jobs -q" -cf @OUT@ linux_amd64
label="qv6 benchmark payload"
archive payload.run makeself --nocomp --nox11 --quiet "$tree" @OUT@ "$label" true
archive payload-gzip.run makeself --gzip --nox11 --quiet "$tree" @OUT@ "$label" true
archive payload-zstd.run makeself --zstd --complevel 19 --threads "$jobs" --nox11 --quiet "$tree" @OUT@ "$label" true

# The whole payload as files and bytes: every deployment must end with these.
tree_figures() { find "$1" -type f -printf '%s\n' | awk '{ n++; b += $1 } END { printf "%d files, %d bytes", n, b }'; }
expected=$(tree_figures "$tree")
payload_bytes=$(find "$tree" -type f -printf '%s\n' | awk '{ b += $1 } END { print b }')
echo "payload: $expected"

# --- 2. the program: two signed builds with this payload ---------------------
# The shipped build (every entry a Zstandard frame of level 19, or stored
# when that saves under 5 %) and one with every entry stored, each in a build
# folder of its own and signed with the same key. A rerun with --keep lets
# cmake redo only what changed: an unchanged payload is not packed again.
key="$work/signing-key.pem"
built="" why=""
build_program() {  # build_program FOLDER [CMAKE OPTION...]: sets built (the executable) or why
  local dir=$1 buildlog="$1.log"
  shift
  built="" why=""
  if ! cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DQV6_BUILD_TESTS=OFF -DQV6_BUILD_BENCH=OFF \
      -DQV6_PAYLOAD_DIR="$payload" -DQV6_SIGNING_KEY="$key" "$@" >"$buildlog" 2>&1 ||
     ! cmake --build "$dir" -j"$jobs" >>"$buildlog" 2>&1; then
    why="the build failed (see $buildlog)"
  elif [[ ! -f $dir/qv6-setup.sig ]]; then
    why="the build made no qv6-setup.sig (no payload build in this tree yet)"
  else
    # The build's signature must verify on its own terms: Ed25519 over the
    # SHA-512 digest of the executable.
    openssl dgst -sha512 -binary "$dir/qv6-setup" >"$work/digest.bin"
    if openssl pkeyutl -verify -pubin -inkey "$work/signing-key.pub.pem" -rawin -in "$work/digest.bin" \
        -sigfile "$dir/qv6-setup.sig" >/dev/null 2>&1; then
      built="$dir/qv6-setup"
    else
      why="$dir/qv6-setup.sig does not verify as Ed25519 over the SHA-512 of qv6-setup"
    fi
  fi
}

program_reason="" stored_reason=""
exe="" exe_stored=""
if ((baselines_only)); then
  program_reason="--baselines-only"
  stored_reason="--baselines-only"
else
  [[ -f $key ]] || openssl genpkey -algorithm ed25519 -out "$key" 2>/dev/null
  openssl pkey -in "$key" -pubout -out "$work/signing-key.pub.pem"
  log "building qv6-setup with the payload (compressed entries)"
  build_program "$work/build-$tag" -DQV6_PAYLOAD_STORED=OFF
  exe=$built program_reason=$why
  log "building qv6-setup with the payload (stored entries)"
  build_program "$work/build-$tag-stored" -DQV6_PAYLOAD_STORED=ON
  exe_stored=$built stored_reason=$why
fi

# A second name of the compressed executable with a signature that does not
# verify: the check hashes the whole file, then stops.
if [[ -n $exe ]]; then
  mkdir -p "$work/badsig"
  bad="$work/badsig/qv6-setup"
  ln -f "$exe" "$bad" 2>/dev/null || cp "$exe" "$bad"
  cp "$exe.sig" "$bad.sig"
  first=$(od -An -tu1 -N1 "$bad.sig" | tr -d ' ')
  printf '%b' "\\0$(printf '%03o' $((first ^ 1)))" | dd of="$bad.sig" bs=1 count=1 conv=notrunc status=none
fi

# --- 3. the commands ---------------------------------------------------------
# All timed commands run in one sandbox (hyperfine itself runs inside it), and
# an untimed prepare step empties /opt before every run: a namespace of its
# own per run would add the making and tearing down of five mounts (0.2 s
# +- 40 ms on a small VM) to every figure.
dest=/opt/Tellurix/ServerV6
fresh="sh -c 'rm -rf /opt/Tellurix /tmp/qv6-setup*'"
fresh_data="sh -c 'rm -rf /opt/Tellurix && mkdir -p $dest/data'"
extract="--noexec --quiet --noprogress --nox11 --nochown --nodiskspace --target $dest/data"
names=() commands=() prepares=()
add() { names+=("$1"); prepares+=("$2"); commands+=("$3"); }
add "cp -a" "$fresh_data" "cp -a $tree/. $dest/data"
add "tar -xf" "$fresh_data" "tar -xf $payload/payload.tar -C $dest/data --strip-components=1"
# SETUP_NOCHECK=1 skips makeself's own checksum pass: this one stands beside
# the deployment alone, without the signature check.
add "makeself extract" "$fresh_data" "env SETUP_NOCHECK=1 $payload/payload.run $extract"
add "tar --zstd -xf" "$fresh_data" "tar --zstd -xf $payload/payload.tar.zst -C $dest/data --strip-components=1"
# With its checksum pass (CRC and MD5 of the archive): this one stands beside
# the signature check and deployment together.
add "makeself --zstd extract" "$fresh_data" "$payload/payload-zstd.run $extract"
# The floor's decompression part: the whole payload through one zstd thread,
# written nowhere; and the hashing part of the same work by hand.
add "zstd -d one thread" "$fresh" "zstd -d -q -f -T1 $payload/payload.tar.zst -o /dev/null"
add "openssl dgst tar.zst" "$fresh" "openssl dgst -sha512 $payload/payload.tar.zst"

# Each command once, untimed and in a sandbox of its own, to prove that it
# does the work it is timed for.
log "checking each command"
deployed() {  # prepare command: what the command leaves below /opt/Tellurix
  "$sandbox" sh -c "$1; $2 </dev/null >/dev/null 2>&1; find /opt/Tellurix -type f -printf '%s\n' 2>/dev/null |
    awk '{ n++; b += \$1 } END { printf \"%d files, %d bytes\", n, b }'"
}
for i in "${!commands[@]}"; do
  [[ ${names[$i]} != "zstd -d one thread" && ${names[$i]} != "openssl dgst tar.zst" ]] || continue
  got=$(deployed "${prepares[$i]}" "${commands[$i]}")
  if [[ $got != "$expected" ]]; then
    echo "run.sh: ${names[$i]} left $got in $dest, expected $expected" >&2
    exit 1
  fi
  echo "  ${names[$i]}: $got"
done
if [[ -n $exe ]]; then
  out=$("$sandbox" sh -c "$bad install </dev/null; echo \"exit status \$?\"" 2>&1 || true)
  if [[ $out != *"Object signatures validation failed"* || $out != *"exit status 1" ]]; then
    echo "run.sh: the install with a bad signature did not stop at the check:" >&2
    printf '%s\n' "$out" | tail -5 >&2
    exit 1
  fi
  echo "  signature check: stops with exit status 1"
  got=$(deployed "true" "$exe install --norollback")
  if [[ $got != "$expected" ]]; then
    program_reason="the install left $got in $dest, expected $expected"
    exe=""
  else
    echo "  install, compressed: $got"
    add "openssl dgst -sha512" "$fresh" "openssl dgst -sha512 $exe"
    add "signature check" "$fresh" "$bad install"
    add "install" "$fresh" "$exe install --norollback"
  fi
fi
if [[ -n $exe_stored ]]; then
  got=$(deployed "true" "$exe_stored install --norollback")
  if [[ $got != "$expected" ]]; then
    stored_reason="the install left $got in $dest, expected $expected"
    exe_stored=""
  else
    echo "  install, stored: $got"
    add "install stored" "$fresh" "$exe_stored install --norollback"
  fi
fi

# --- 4. timing ---------------------------------------------------------------
# Rounds of one run of every command, so that a machine whose load changes
# (other builds) slows all commands alike instead of the ones timed during the
# busy minute. A first round warms the page cache and is not counted.
log "timing: $runs rounds of one run of each command, after a warm-up round"
args=()
for i in "${!commands[@]}"; do args+=(--prepare "${prepares[$i]}"); done
for i in "${!commands[@]}"; do args+=(-n "${names[$i]}" "${commands[$i]}"); done
rm -f "$work"/round.*.csv
{
  echo 'set -euo pipefail'
  printf 'args=('
  printf '%q ' "${args[@]}"
  echo ')'
  echo "for r in \$(seq 0 $runs); do"
  echo "  printf ' %s' \"\$r\""
  # -i keeps the runs that end with exit status 1 (all install runs do, by
  # design: the checks above proved why); its warning about them is dropped.
  echo "  hyperfine -N -i --runs 1 --style none --export-csv \"$work/round.\$r.csv\" \"\${args[@]}\" 2>&1 >/dev/null |"
  echo "    { grep -v -e 'Ignoring non-zero exit code' -e '^ *\$' >&2 || true; }"
  echo 'done'
  echo 'echo'
} >"$work/rounds.sh"
"$sandbox" bash "$work/rounds.sh"

# The median of a command's runs over the counted rounds, in seconds.
median() {
  local files=()
  for r in $(seq 1 "$runs"); do files+=("$work/round.$r.csv"); done
  awk -F, -v name="$1" 'FNR > 1 && $1 == name { print $2 }' "${files[@]}" | sort -g |
    awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# --- 5. peak memory of the whole install -------------------------------------
peak_rss() {  # peak_rss EXE: the largest maximum resident set of three install runs, in KiB
  rm -f "$work"/rss.*
  for i in 1 2 3; do
    "$sandbox" /usr/bin/time -f %M -o "$work/rss.$i" "$1" install --norollback </dev/null >/dev/null 2>&1 || true
  done
  # time adds a line of its own for the exit status 1; only the number counts
  grep -h '^[0-9][0-9]*$' "$work"/rss.* | sort -n | tail -1
}
rss_kib="" rss_stored_kib=""
if [[ -n $exe || -n $exe_stored ]]; then
  log "peak resident memory of the install (3 runs of each build, largest)"
fi
[[ -z $exe ]] || rss_kib=$(peak_rss "$exe")
[[ -z $exe_stored ]] || rss_stored_kib=$(peak_rss "$exe_stored")

# --- 5b. packing time ---------------------------------------------------------
# The packer of the compressed build on the same program and payload, once on
# all processors as the build runs it and once on one thread, the way every
# entry was packed before frames were compressed in parallel. Timed once
# each (it takes minutes at full size), one after the other.
t_pack="" t_pack1=""
if [[ -n $exe ]]; then
  log "packing time (all processors, then one thread)"
  bdir=${exe%/*}
  { echo data; cut -f1 "$bdir/payload.manifest"; } >"$work/pack.names"
  pack_time() {  # pack_time [PACKER OPTION...]: wall seconds of one packing
    /usr/bin/time -f %e -o "$work/pack.time" "$bdir/qv6-pack" "$bdir/qv6-setup.elf" "$payload" "$work/pack.names" \
      "$work/pack.img" --time 315532800 "$@" >/dev/null
    rm -f "$work/pack.img"
    cat "$work/pack.time"
  }
  t_pack=$(pack_time)
  t_pack1=$(pack_time --threads 1)
fi

# --- 5c. the critical path with 1, 2 and 4 threads ---------------------------
# copyFiles of the compressed build's payload into a folder of the work
# folder, in rounds over the thread counts, with every thread's CPU time
# sampled: the busiest thread bounds the deployment on a machine with as
# many free cores as threads.
critical=""
if [[ -n $exe ]]; then
  log "critical path of the deployment with 1, 2 and 4 threads"
  cmake --build "$work/build-tools" -j"$jobs" --target qv6_deploy_threads >/dev/null
  critical=$("$work/build-tools/bench/qv6_deploy_threads" "$exe" "$work/critical-root" "$runs" 1 2 4)
fi

# --- 6. the tables -----------------------------------------------------------
echo
echo "qv6-setup benchmark: payload $tag ($expected), medians of $runs runs"
row() { printf '%-40s %10s %24s %10s %6s\n' "$@"; }
verdict() { awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN { ok = op == "<=" ? v <= g : v < g; print ok ? "pass" : "FAIL" }'; }
secs() { awk -v s="$1" 'BEGIN { printf "%.3f s", s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
megabytes() { awk -v b="$1" 'BEGIN { printf "%.2f MB", b / 1e6 }'; }
rss_mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }'; }
size_of() { stat -c %s "$1"; }

# Sizes: what is shipped or downloaded, against the bytes of the payload's files.
echo
row "size" "MB" "ratio" "goal" "result"
row "----" "--" "-----" "----" "------"
size_row() {  # size_row FIGURE BYTES
  row "$1" "$(megabytes "$2")" "$(awk -v a="$2" -v b="$payload_bytes" 'BEGIN { printf "%.3f", a / b }')x payload" "" ""
}
s_ms_gzip=$(size_of "$payload/payload-gzip.run")
s_ms_zstd=$(size_of "$payload/payload-zstd.run")
s_ms_nocomp=$(size_of "$payload/payload.run")
row "payload (bytes of its files)" "$(megabytes "$payload_bytes")" "" "" ""
if [[ -n $exe ]]; then
  s_exe=$(size_of "$exe")
  r=$(awk -v a="$s_exe" -v b="$payload_bytes" 'BEGIN { printf "%.3f", a / b }')
  row "qv6-setup, compressed (shipped)" "$(megabytes "$s_exe")" "${r}x payload" "<= 0.400" "$(verdict "$r" "<=" 0.4)"
  r=$(awk -v a="$s_exe" -v b="$s_ms_zstd" 'BEGIN { printf "%.3f", a / b }')
  row "" "" "${r}x makeself --zstd" "<= 1.040" "$(verdict "$r" "<=" 1.04)"
fi
[[ -z $exe_stored ]] || size_row "qv6-setup, stored" "$(size_of "$exe_stored")"
if [[ -n $exe ]]; then
  # What the shipped file is made of: the program as packed (without its
  # symbols), the entries' data, and the ZIP headers and directory.
  objcopy --strip-all "${exe%/*}/qv6-setup.elf" "$work/program.stripped"
  s_program=$(size_of "$work/program.stripped")
  s_data=$(unzip -Zl "$exe" | awk '$1 ~ /^[-d]/ { n += $6 } END { printf "%d", n }')
  size_row "  its program (qv6-setup.elf, stripped)" "$s_program"
  size_row "  its entries' data" "$s_data"
  size_row "  its ZIP headers and directory" "$((s_exe - s_program - s_data))"
fi
size_row "makeself --nocomp" "$s_ms_nocomp"
size_row "makeself --gzip (level 9)" "$s_ms_gzip"
size_row "makeself --zstd --complevel 19" "$s_ms_zstd"
size_row "tar (uncompressed)" "$(size_of "$payload/payload.tar")"
size_row "tar --zstd (zstd -19)" "$(size_of "$payload/payload.tar.zst")"

# Times and memory.
echo
row "time and memory" "median" "ratio" "goal" "result"
row "---------------" "------" "-----" "----" "------"
t_cp=$(median "cp -a")
t_tar=$(median "tar -xf")
t_ms=$(median "makeself extract")
t_tzst=$(median "tar --zstd -xf")
t_mszst=$(median "makeself --zstd extract")
t_zstdd=$(median "zstd -d one thread")
t_dgst_tzst=$(median "openssl dgst tar.zst")
cores=$(nproc)
if [[ -n $exe ]]; then
  t_dgst=$(median "openssl dgst -sha512")
  t_sig=$(median "signature check")
  t_install=$(median "install")
  row "verify and deploy, compressed" "$(secs "$t_install")" "" "" ""
  if [[ -n $exe_stored ]]; then
    r=$(ratio "$t_install" "$(median "install stored")")
    row "" "" "${r}x stored" "<= 1.00" "$(verdict "$r" "<=" 1)"
  fi
  r=$(ratio "$t_install" "$t_tzst")
  row "" "" "${r}x tar --zstd -xf" "< 1.00" "$(verdict "$r" "<" 1)"
  t_floor=$(awk -v d="$t_dgst" -v z="$t_zstdd" -v c="$cores" 'BEGIN { print d + z / c }')
  r=$(ratio "$t_install" "$t_floor")
  row "" "" "${r}x floor" "<= 1.20" "$(verdict "$r" "<=" 1.2)"
  t_hand=$(awk -v a="$t_dgst_tzst" -v b="$t_tzst" 'BEGIN { print a + b }')
  r=$(ratio "$t_install" "$t_hand")
  row "" "" "${r}x dgst + tar --zstd -xf" "<= 0.70" "$(verdict "$r" "<=" 0.7)"
  r=$(ratio "$t_install" "$t_mszst")
  row "" "" "${r}x makeself --zstd" "<= 0.35" "$(verdict "$r" "<=" 0.35)"
fi
[[ -z $exe_stored ]] || row "verify and deploy, stored" "$(secs "$(median "install stored")")" "" "" ""
if [[ -n $exe ]]; then
  r=$(ratio "$t_sig" "$t_dgst")
  row "signature check (compressed)" "$(secs "$t_sig")" "${r}x openssl dgst" "<= 0.80" "$(verdict "$r" "<=" 0.8)"
  t_deploy=$(awk -v a="$t_install" -v b="$t_sig" 'BEGIN { print a - b }')
  r=$(ratio "$t_deploy" "$t_cp")
  row "deployment (install - signature)" "$(secs "$t_deploy")" "${r}x cp -a" "<= 1.10" "$(verdict "$r" "<=" 1.1)"
  row "" "" "$(ratio "$t_deploy" "$t_tar")x tar -xf" "" ""
  row "" "" "$(ratio "$t_deploy" "$t_ms")x makeself" "" ""
  mb=$(rss_mb "$rss_kib")
  row "peak memory of install, compressed" "$mb MB" "" "< 48 MB" "$(verdict "$mb" "<" 48)"
fi
if [[ -n $exe_stored ]]; then
  mb=$(rss_mb "$rss_stored_kib")
  row "peak memory of install, stored" "$mb MB" "" "< 48 MB" "$(verdict "$mb" "<" 48)"
fi
if [[ -n $t_pack ]]; then
  r=$(ratio "$t_pack" "$t_pack1")
  row "packing (qv6-pack, all processors)" "$(secs "$t_pack")" "${r}x one thread" "<= 0.60" "$(verdict "$r" "<=" 0.6)"
  row "packing on one thread (--threads 1)" "$(secs "$t_pack1")" "" "" ""
fi
[[ -z $exe ]] || row "floor: dgst + zstd -d one thread / $cores" "$(secs "$t_floor")" "" "" ""
row "zstd -d, one thread, to /dev/null" "$(secs "$t_zstdd")" "" "" ""
row "openssl dgst -sha512 of payload.tar.zst" "$(secs "$t_dgst_tzst")" "" "" ""
row "tar --zstd -xf" "$(secs "$t_tzst")" "" "" ""
row "makeself --zstd extract (checks on)" "$(secs "$t_mszst")" "" "" ""
[[ -z $exe ]] || row "openssl dgst -sha512" "$(secs "$t_dgst")" "" "" ""
row "cp -a" "$(secs "$t_cp")" "" "" ""
row "tar -xf (uncompressed)" "$(secs "$t_tar")" "" "" ""
row "makeself extract (--nocomp, no check)" "$(secs "$t_ms")" "" "" ""
if [[ -n $critical ]]; then
  echo
  echo "deployment (copyFiles, no signature check) by threads, medians of $runs rounds on $cores cores:"
  printf '%s\n' "$critical"
fi
if [[ -z $exe ]]; then
  echo
  echo "qv6-setup (compressed) not measured: $program_reason"
fi
if [[ -z $exe_stored ]]; then
  [[ -z $exe ]] || echo
  echo "qv6-setup (stored) not measured: $stored_reason"
fi
