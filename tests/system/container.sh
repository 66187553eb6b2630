# shellcheck shell=bash
# Boots the host's own system as a throwaway container with a real systemd
# (systemd-nspawn --volatile=yes: a fresh tmpfs root, /usr from the host with
# a writable layer in a folder of our own that is thrown away with the
# container, even after a SIGKILL), and runs commands inside it.
# Sourced by the system tests and the demo; nothing here changes the host's
# /opt, /etc or /usr.

# container_start NAME BUILD_DIR [NSPAWN_ARG...]: boots; sets CT_NSPAWN_PID
# and CT_INIT_PID. Further arguments go to systemd-nspawn (binds of host
# folders that must outlive the container).
container_start() {
  local name=$1 build=$2 log
  shift 2
  CT_DIR=$(mktemp -d /var/tmp/qv6-nspawn.XXXXXX)
  mkdir "$CT_DIR/usr"
  log=$CT_DIR/nspawn.log
  systemd-nspawn -D / --volatile=yes --overlay="/usr:$CT_DIR/usr:/usr" --register=no --keep-unit \
    -M "$name" --bind-ro="$build":/qv6 "$@" --boot --console=pipe </dev/null >"$log" 2>&1 &
  CT_NSPAWN_PID=$!
  CT_INIT_PID=""
  local i state
  for ((i = 0; i < 600; i++)); do
    if [[ -z $CT_INIT_PID ]]; then
      CT_INIT_PID=$(pgrep -P "$CT_NSPAWN_PID" -x systemd || true)
    fi
    if [[ -n $CT_INIT_PID ]]; then
      state=$(nsenter -t "$CT_INIT_PID" -a systemctl is-system-running 2>/dev/null || true)
      case $state in
        running | degraded) return 0 ;;
      esac
    fi
    if ! kill -0 "$CT_NSPAWN_PID" 2>/dev/null; then
      echo "container: systemd-nspawn ended early:" >&2
      cat "$log" >&2
      rm -rf "$CT_DIR"
      return 1
    fi
    sleep 0.2
  done
  echo "container: systemd did not come up in 120 s (state: ${state:-none})" >&2
  return 1
}

# ct CMD...: runs a command inside the container (all its namespaces).
ct() {
  nsenter -t "$CT_INIT_PID" -a "$@"
}

# container_cut: ends the container started last at once, as a power cut
# would: SIGKILL to systemd-nspawn and to the container's init (which takes
# every process of the container with it).
container_cut() {
  [[ -n ${CT_NSPAWN_PID:-} ]] || return 0
  kill -KILL "$CT_NSPAWN_PID" "$CT_INIT_PID" 2>/dev/null || true
  wait "$CT_NSPAWN_PID" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$CT_INIT_PID" 2>/dev/null || break
    sleep 0.1
  done
  rm -rf "${CT_DIR:-}"
  CT_NSPAWN_PID=""
}

# container_stop: stops the container started last and waits for it.
container_stop() {
  [[ -n ${CT_NSPAWN_PID:-} ]] || return 0
  kill "$CT_NSPAWN_PID" 2>/dev/null || true
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$CT_NSPAWN_PID" 2>/dev/null || break
    sleep 0.2
  done
  if kill -0 "$CT_NSPAWN_PID" 2>/dev/null; then
    kill "$CT_NSPAWN_PID" 2>/dev/null || true  # a second SIGTERM ends it at once
    wait "$CT_NSPAWN_PID" 2>/dev/null || true
  fi
  rm -rf "${CT_DIR:-}"
  CT_NSPAWN_PID=""
}
