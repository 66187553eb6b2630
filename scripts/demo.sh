#!/usr/bin/env bash
# The main job: builds qv6-setup with its demo payload, boots a throwaway
# systemd container (the host's own system on a fresh tmpfs root, /usr with a
# writable layer that is thrown away), runs `qv6-setup install` in it, and
# shows the operator's console, the services' state and the answer of the
# Web/REST server at the hand-over address. The host is not changed.
#
#   scripts/demo.sh [--keep]    --keep leaves the container running
set -euo pipefail
cd "$(dirname "$0")/.."
keep=false
[[ ${1:-} == --keep ]] && keep=true

if [[ $(id -u) -ne 0 ]]; then
  echo "demo.sh: run as root" >&2
  exit 1
fi
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)" --target qv6-setup

# shellcheck source=tests/system/container.sh
source tests/system/container.sh
console=$(mktemp)
cleanup() {
  rm -f "$console"
  $keep || container_stop
}
trap cleanup EXIT
echo "== booting a throwaway systemd container"
container_start qv6-demo "$PWD/build"

echo "== qv6-setup install"
ct env TERM="${TERM:-xterm}" /qv6/qv6-setup install | tee "$console"

echo
echo "== services"
ct systemctl --no-pager --lines=0 status qv6-marlodb qv6-webrest || true

echo
echo "== the Web/REST server at the hand-over address"
url=$(sed 's/\x1b\[[0-9;]*m//g' "$console" | grep -o 'https://[^ ]*:6443/init/setup?ssc=[A-Za-z0-9_-]*' | head -n 1)
if [[ -n $url ]]; then
  host=${url#https://}
  host=${host%%:*}
  echo "GET $url"
  ct curl -sk --max-time 10 --resolve "$host:6443:127.0.0.1" "$url"
  echo
fi

if $keep; then
  echo "== the container keeps running; enter it with:"
  echo "   nsenter -t $CT_INIT_PID -a bash"
  echo "   stop it with: kill $CT_NSPAWN_PID"
fi
