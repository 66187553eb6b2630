#!/usr/bin/env bash
# The downtime of an update on the full-shape payload: from the first
# service stop to the end of the Web/REST unit's start, for one or more
# source trees of qv6-setup built with the same payload and key.
#
#   bench/update_downtime.sh [--runs N] [--scale F] [--settle-ms MS] [--compressed] [--work DIR]
#                            [LABEL=SOURCE[,FLAG...]]...
#
# Without a LABEL=SOURCE, the tree the script is in ("current"). FLAGs are
# added to the timed `install -u` (",--rollback-on-failure"); a source
# named twice is built once. Each round runs in a mount namespace of its
# own (bench/sandbox.sh) with the installation root bound to a folder on
# disk in the work folder, the test double of systemctl (its calls timed by
# a wrapper) and the stand-in server programs padded to the synthetic
# programs' sizes (so the tree has the production shape and its programs
# run): a new installation, a flush, then the timed update. Printed per
# label: the median of the rounds of the downtime and of the copy window
# (first stop to the database's start), the rounds, and the disk the kept
# previous version takes.
#
# The builds store the payload's entries (-DQV6_PAYLOAD_STORED=ON) unless
# --compressed is given (level 19: minutes per build). The service starts'
# settle period is the program's default unless --settle-ms is given. Run
# as root on demand; the work folder (mktemp in $QV6_BENCH_DIR, default
# /var/tmp) is removed at the end unless --work names one, which is kept and
# reused (payload, key, builds).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=3
scale=1
settle=
stored=ON
work=
while (($#)); do
  case $1 in
    --runs) runs=${2:?}; shift 2 ;;
    --scale) scale=${2:?}; shift 2 ;;
    --settle-ms) settle=${2:?}; shift 2 ;;
    --compressed) stored=OFF; shift ;;
    --work) work=$(realpath -m "${2:?}"); shift 2 ;;
    --*) echo "update_downtime.sh: unknown argument $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
(($#)) || set -- "current=$(cd "$here/.." && pwd)"
if [[ $(id -u) -ne 0 ]]; then
  echo "update_downtime.sh: run as root" >&2
  exit 2
fi
if [[ -z $work ]]; then
  work=$(mktemp -d "${QV6_BENCH_DIR:-/var/tmp}/qv6-bench-downtime.XXXXXX")
  trap 'rm -rf -- "$work"' EXIT
fi
mkdir -p "$work"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi

# The payload generator, the systemctl double and the stand-ins.
tools=$work/build-tools
cmake -S "$here/.." -B "$tools" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" >/dev/null
cmake --build "$tools" -j2 --target qv6_make_payload qv6_systemctl_double qv6_demo_payload >/dev/null
demo=$tools/demo-payload/data/linux_amd64

payload=$work/payload-scale$scale
if [[ ! -d $payload ]]; then
  rm -rf "$payload.tmp"
  "$tools/bench/qv6_make_payload" --out "$payload.tmp" --seed 1 --scale "$scale" >/dev/null
  tree=$payload.tmp/data/linux_amd64
  for program in marlod qv6-webrest qv6-wrk; do
    size=$(stat -c %s "$tree/$program")
    cp "$demo/$program" "$tree/$program.new"
    pad=$((size - $(stat -c %s "$demo/$program")))
    ((pad <= 0)) || head -c "$pad" "$tree/$program" >>"$tree/$program.new"
    mv "$tree/$program.new" "$tree/$program"
  done
  cp "$demo/marlod.toml" "$tree/marlod.toml"
  mv "$payload.tmp" "$payload"
fi
key=$work/signing.pem
[[ -f $key ]] || openssl genpkey -algorithm ed25519 -out "$key" 2>/dev/null

cat >"$work/systemctl" <<EOF
#!/bin/sh
# The systemctl double, each call recorded as "<start> <end> <arguments>".
start=\$(date +%s.%N)
"$tools/tests/doubles/bin/systemctl" "\$@"
status=\$?
printf '%s %s %s\n' "\$start" "\$(date +%s.%N)" "\$*" >>/run/qv6-bench-calls
exit \$status
EOF
chmod 0755 "$work/systemctl"

# One round, inside its namespace: $1 the program, $2 the root's folder on
# disk, then the update's flags. Prints "<downtime> <copy window>
# <bytes of .qv6-previous>".
cat >"$work/round.sh" <<'EOF'
set -eu
exe=$1 disk=$2 work=$3
shift 3
mount --bind "$disk" /opt
cp "$work/systemctl" /usr/bin/systemctl
mkdir -p /run/standin-control
export LANG=C.UTF-8 QV6_STANDIN_CONTROL=/run/standin-control
"$exe" install --progress=none >/run/install.out 2>&1 || { tail -5 /run/install.out >&2; exit 1; }
sync
: >/run/qv6-bench-calls
"$exe" install -u --progress=none "$@" >/run/update.out 2>&1 || { tail -5 /run/update.out >&2; exit 1; }
previous=none
if [ -d /opt/Tellurix/ServerV6/.qv6-previous ]; then
  previous=$(du -sb /opt/Tellurix/ServerV6/.qv6-previous | cut -f1)
fi
awk -v previous="$previous" '
  $3 == "stop" && first == "" { first = $1 }
  $3 == "start" && $4 == "qv6-marlodb" && database == "" { database = $1 }
  $3 == "start" && $4 == "qv6-webrest" { webrest = $2 }
  END { printf "%.3f %.3f %s\n", webrest - first, database - first, previous }' /run/qv6-bench-calls
EOF

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A built
report=()
for spec in "$@"; do
  label=${spec%%=*}
  rest=${spec#*=}
  IFS=, read -r -a parts <<<"$rest"
  source=$(realpath "${parts[0]}")
  flags=("${parts[@]:1}")
  build=$work/build-$(printf '%s' "$source" | md5sum | cut -c1-8)
  if [[ -z ${built[$source]:-} ]]; then
    echo "building $label from $source" >&2
    cmake -S "$source" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQV6_BUILD_TESTS=OFF -DQV6_BUILD_BENCH=OFF \
      -DQV6_PAYLOAD_DIR="$payload" -DQV6_SIGNING_KEY="$key" -DQV6_PAYLOAD_STORED=$stored "${launcher[@]}" >/dev/null
    cmake --build "$build" -j2 --target qv6-setup >/dev/null
    built[$source]=1
  fi
  downtimes=()
  windows=()
  previous=
  for ((r = 0; r < runs; r++)); do
    disk=$work/opt
    rm -rf "$disk"
    mkdir -p "$disk"
    env ${settle:+QV6SETUP_SETTLE_MS=$settle} "$here/sandbox.sh" sh "$work/round.sh" "$build/qv6-setup" "$disk" \
      "$work" "${flags[@]}" >"$work/round.out"
    read -r downtime window previous <"$work/round.out"
    downtimes+=("$downtime")
    windows+=("$window")
    echo "$label round $r: downtime $downtime s, copy window $window s" >&2
  done
  rm -rf "$work/opt"
  report+=("$(printf '%-14s downtime %7.3f s  copy window %7.3f s  (rounds: %s| %s)  previous kept: %s bytes  [%s]' \
    "$label" "$(printf '%s\n' "${downtimes[@]}" | median)" "$(printf '%s\n' "${windows[@]}" | median)" \
    "$(printf '%s ' "${downtimes[@]}")" "$(printf '%s ' "${windows[@]}")" "$previous" "install -u ${flags[*]}")")
done
printf '%s\n' "${report[@]}"
