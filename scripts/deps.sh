#!/usr/bin/env bash
# Installs every Debian package that the build and all tests need.
# Idempotent: the package lists are updated and packages installed only when
# something is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libfmt-dev libcli11-dev libssl-dev libzstd-dev nlohmann-json3-dev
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

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
