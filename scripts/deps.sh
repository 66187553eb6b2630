#!/usr/bin/env bash
# Installs every Debian package that the build and all tests need.
# Idempotent: the package lists are updated and packages installed only when
# something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libfmt-dev libcli11-dev libssl-dev libzstd-dev zlib1g-dev nlohmann-json3-dev libsystemd-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  zip unzip openssl zstd
  util-linux systemd-container iproute2 curl strace
  hyperfine makeself time
  ansible ansible-lint yamllint ccache
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

# Another package run (unattended-upgrades, a second apt-get) may hold the
# package locks: the script waits for them, up to ten minutes, instead of
# failing at once with "Could not get lock". apt-get install waits for dpkg's
# lock itself (DPkg::Lock::Timeout); apt-get update has no such wait for the
# lock of the package lists, so the script waits for that one. The locks are
# fcntl locks, which flock(1) cannot see: a lock counts as held while a
# process has its file open, as apt and dpkg do exactly while they hold it.
lock_timeout=600
lists_lock=/var/lib/apt/lists/lock
dpkg_locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock)

held() {  # FILE...: true while a process has one of them open
  local file
  for file in "$@"; do
    [[ -n $(find /proc/[0-9]*/fd -maxdepth 1 -lname "$file" -print -quit 2>/dev/null) ]] && return 0
  done
  return 1
}

said_waiting=0
say_waiting() {
  ((said_waiting)) || echo "deps: another package run holds the package lock; waiting for it (up to 10 minutes)" >&2
  said_waiting=1
}

update_lists() {
  local deadline=$((SECONDS + lock_timeout))
  while :; do
    while held "$lists_lock" && ((SECONDS < deadline)); do
      say_waiting
      sleep 2
    done
    apt-get -o DPkg::Lock::Timeout="$lock_timeout" update -qq && return 0
    # Taken again between the look and apt's own attempt: wait once more.
    held "$lists_lock" && ((SECONDS < deadline)) || return 1
  done
}

install_packages() {
  if held "${dpkg_locks[@]}"; then say_waiting; fi
  apt-get -o DPkg::Lock::Timeout="$lock_timeout" install -y -qq --no-install-recommends "$@"
}

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  update_lists
  install_packages "${missing[@]}"
fi
