#!/usr/bin/env bash
# Speed and memory benchmark of qv6-setup against standard tools, on a
# synthetic payload of the production shape (see bench/README.md).
#
#   bench/run.sh [--scale F] [--seed N] [--runs N] [--keep] [--baselines-only]
#
#   --scale F          shrink every byte count of the payload by F (0 < F <= 1;
#                      default 1, the full 307 MB); file and folder counts stay
#   --seed N           seed of the payload (default 1)
#   --runs N           timed runs per command, one per round (default 10)
#   --keep             keep the work folder (payload, archives, builds) for the
#                      next run; without it the work folder is removed at the end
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
    -h|--help) sed -n '2,20p' "$0"; exit 0 ;;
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

# --- 1. payload, made once per seed, scale and generator ---------------------
log "payload generator"
cmake -S "$src" -B "$work/build-tools" -DCMAKE_BUILD_TYPE=Release -DQV6_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/build-tools" -j"$jobs" --target qv6_make_payload >/dev/null
generator="$work/build-tools/bench/qv6_make_payload"

tag="seed$seed-scale$scale"
payload="$work/payload-$tag"
stamp="$(sha256sum "$generator" | cut -d' ' -f1) $seed $scale"
if [[ ! -f $payload/stamp || $(cat "$payload/stamp") != "$stamp" ]]; then
  log "making the payload ($tag)"
  # A build that carries the old payload goes with it.
  rm -rf -- "$payload" "$payload.new" "$work/build-$tag"
  "$generator" --out "$payload.new" --seed "$seed" --scale "$scale"
  log "tar and makeself archives of the payload"
  tar -C "$payload.new/data" -cf "$payload.new/payload.tar" linux_amd64
  # makeself prints its own progress; only its failure matters here.
  makeself --nocomp --nox11 --quiet "$payload.new/data/linux_amd64" "$payload.new/payload.run" \
    "qv6 benchmark payload" true >/dev/null
  echo "$stamp" >"$payload.new/stamp"
  mv "$payload.new" "$payload"
else
  log "payload ($tag) from the cache"
fi
tree="$payload/data/linux_amd64"

# The whole payload as files and bytes: every deployment must end with these.
tree_figures() { find "$1" -type f -printf '%s\n' | awk '{ n++; b += $1 } END { printf "%d files, %d bytes", n, b }'; }
expected=$(tree_figures "$tree")
echo "payload: $expected"

# --- 2. the program: a signed build with this payload ------------------------
program_reason=""
exe=""
if ((baselines_only)); then
  program_reason="--baselines-only"
else
  log "building qv6-setup with the payload"
  key="$work/signing-key.pem"
  [[ -f $key ]] || openssl genpkey -algorithm ed25519 -out "$key" 2>/dev/null
  openssl pkey -in "$key" -pubout -out "$work/signing-key.pub.pem"
  build="$work/build-$tag"
  if ! cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV6_BUILD_TESTS=OFF -DQV6_BUILD_BENCH=OFF \
      -DQV6_PAYLOAD_DIR="$payload" -DQV6_SIGNING_KEY="$key" >"$work/build.log" 2>&1 ||
     ! cmake --build "$build" -j"$jobs" >>"$work/build.log" 2>&1; then
    program_reason="the build failed (see $work/build.log)"
  elif [[ ! -f $build/qv6-setup.sig ]]; then
    program_reason="the build made no qv6-setup.sig (no payload build in this tree yet)"
  else
    exe="$build/qv6-setup"
    # The build's signature must verify on its own terms: Ed25519 over the
    # SHA-512 digest of the executable.
    openssl dgst -sha512 -binary "$exe" >"$work/digest.bin"
    if ! openssl pkeyutl -verify -pubin -inkey "$work/signing-key.pub.pem" -rawin -in "$work/digest.bin" \
        -sigfile "$build/qv6-setup.sig" >/dev/null 2>&1; then
      program_reason="qv6-setup.sig does not verify as Ed25519 over the SHA-512 of qv6-setup"
      exe=""
    fi
  fi
fi

# A second name of the same executable with a signature that does not verify:
# the check hashes the whole file, then stops.
if [[ -n $exe ]]; then
  mkdir -p "$work/badsig"
  bad="$work/badsig/qv6-setup"
  ln -f "$exe" "$bad" 2>/dev/null || cp "$exe" "$bad"
  cp "$build/qv6-setup.sig" "$bad.sig"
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
names=() commands=() prepares=()
add() { names+=("$1"); prepares+=("$2"); commands+=("$3"); }
add "cp -a" "$fresh_data" "cp -a $tree/. $dest/data"
add "tar -xf" "$fresh_data" "tar -xf $payload/payload.tar -C $dest/data --strip-components=1"
add "makeself extract" "$fresh_data" \
  "env SETUP_NOCHECK=1 $payload/payload.run --noexec --quiet --noprogress --nox11 --nochown --nodiskspace --target $dest/data"
if [[ -n $exe ]]; then
  add "openssl dgst -sha512" "$fresh" "openssl dgst -sha512 $exe"
  add "signature check" "$fresh" "$bad install"
  add "install" "$fresh" "$exe install --norollback"
fi

# Each command once, untimed and in a sandbox of its own, to prove that it
# does the work it is timed for.
log "checking each command"
deployed() {  # prepare command: what the command leaves below /opt/Tellurix
  "$sandbox" sh -c "$1; $2 </dev/null >/dev/null 2>&1; find /opt/Tellurix -type f -printf '%s\n' 2>/dev/null |
    awk '{ n++; b += \$1 } END { printf \"%d files, %d bytes\", n, b }'"
}
for i in 0 1 2; do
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
    unset 'names[3]' 'names[4]' 'names[5]' 'commands[3]' 'commands[4]' 'commands[5]' \
      'prepares[3]' 'prepares[4]' 'prepares[5]'
  else
    echo "  install: $got"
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
  # -i keeps the runs that end with exit status 1 (both install runs do, by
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
rss_kib=""
if [[ -n $exe ]]; then
  log "peak resident memory of the install (3 runs, largest)"
  rm -f "$work"/rss.*
  for i in 1 2 3; do
    "$sandbox" /usr/bin/time -f %M -o "$work/rss.$i" "$exe" install --norollback </dev/null >/dev/null 2>&1 || true
  done
  # time adds a line of its own for the exit status 1; only the number counts
  rss_kib=$(grep -h '^[0-9][0-9]*$' "$work"/rss.* | sort -n | tail -1)
fi

# --- 6. the table ------------------------------------------------------------
echo
echo "qv6-setup benchmark: payload $tag ($expected), medians of $runs runs"
row() { printf '%-36s %10s %24s %10s %6s\n' "$@"; }
row "figure" "median" "ratio" "goal" "result"
row "------" "------" "-----" "----" "------"
verdict() { awk -v v="$1" -v op="$2" -v g="$3" 'BEGIN { ok = op == "<=" ? v <= g : v < g; print ok ? "pass" : "FAIL" }'; }
secs() { awk -v s="$1" 'BEGIN { printf "%.3f s", s }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

t_cp=$(median "cp -a")
t_tar=$(median "tar -xf")
t_ms=$(median "makeself extract")
if [[ -n $exe ]]; then
  t_dgst=$(median "openssl dgst -sha512")
  t_sig=$(median "signature check")
  t_install=$(median "install")
  t_deploy=$(awk -v a="$t_install" -v b="$t_sig" 'BEGIN { print a - b }')
  r=$(ratio "$t_sig" "$t_dgst")
  row "signature check" "$(secs "$t_sig")" "${r}x openssl dgst" "<= 0.80" "$(verdict "$r" "<=" 0.8)"
  row "install --norollback (whole)" "$(secs "$t_install")" "" "" ""
  r=$(ratio "$t_deploy" "$t_cp")
  row "deployment (install - signature)" "$(secs "$t_deploy")" "${r}x cp -a" "<= 1.10" "$(verdict "$r" "<=" 1.1)"
  row "" "" "$(ratio "$t_deploy" "$t_tar")x tar -xf" "" ""
  row "" "" "$(ratio "$t_deploy" "$t_ms")x makeself" "" ""
  mb=$(awk -v k="$rss_kib" 'BEGIN { printf "%.1f", k * 1024 / 1e6 }')
  row "peak memory of install (max RSS)" "$mb MB" "" "< 16 MB" "$(verdict "$mb" "<" 16)"
  row "openssl dgst -sha512" "$(secs "$t_dgst")" "" "" ""
fi
row "cp -a" "$(secs "$t_cp")" "" "" ""
row "tar -xf (uncompressed)" "$(secs "$t_tar")" "" "" ""
row "makeself extract (--nocomp)" "$(secs "$t_ms")" "" "" ""
if [[ -z $exe ]]; then
  echo
  echo "qv6-setup not measured: $program_reason"
fi
