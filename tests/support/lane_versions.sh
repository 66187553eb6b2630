# shellcheck shell=bash
# Builds of the setup program at other versions for the shell test lanes
# (system, fleet). Sourced, never run.
#
# lane_version BUILD_DIR VERSION [WEBREST_LINE...] builds the signed
# qv6-setup of VERSION from these sources in BUILD_DIR/lane-versions/VERSION,
# signed with BUILD_DIR's key. Its payload is BUILD_DIR's with the line
# "qv6-standin-version=VERSION" appended to each stand-in, so that the
# programs of two versions differ in their bytes, and each WEBREST_LINE
# appended to qv6-webrest (for example "qv6-standin-exit-after=2": its server
# dies 2 s after it starts; standins/trailer.h). Only these builds carry such
# lines. All of them share one compiler cache: a build differs from the last
# in its version and payload alone, and compiles from that cache.

lane_version() {
  local build=$1 version=$2 root dir payload key line program
  shift 2
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  dir=$build/lane-versions/$version
  payload=$(sed -n 's/^QV6_PAYLOAD_DIR:PATH=//p' "$build/CMakeCache.txt")
  [[ -d $payload/data/linux_amd64 ]] || { echo "lane_version: no payload in $build (QV6_PAYLOAD_DIR: $payload)" >&2; return 1; }
  mkdir -p "$dir"
  rm -rf "$dir/payload.new"
  cp -a "$payload" "$dir/payload.new" || return 1
  for program in marlod qv6-webrest qv6-wrk; do
    printf '\nqv6-standin-version=%s\n' "$version" >>"$dir/payload.new/data/linux_amd64/$program"
  done
  for line in "$@"; do
    printf '%s\n' "$line" >>"$dir/payload.new/data/linux_amd64/qv6-webrest"
  done
  # An unchanged payload keeps its files' times, and the program is not packed again.
  if diff -r -q "$dir/payload.new" "$dir/payload" >/dev/null 2>&1; then
    rm -rf "$dir/payload.new"
  else
    rm -rf "$dir/payload" && mv "$dir/payload.new" "$dir/payload"
  fi

  key=$(sed -n 's/^QV6_SIGNING_KEY:FILEPATH=//p' "$build/CMakeCache.txt")
  [[ -n $key ]] || key=$build/signing/dev-ed25519.pem
  local args=(-DCMAKE_BUILD_TYPE=Release -DQV6_VERSION="$version" -DQV6_PAYLOAD_DIR="$dir/payload"
    -DQV6_BUILD_TESTS=OFF -DQV6_BUILD_BENCH=OFF
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  [[ -f $key ]] && args+=(-DQV6_SIGNING_KEY="$key")
  (
    export CCACHE_DIR=$build/lane-versions/ccache CCACHE_BASEDIR=$root
    cmake -S "$root" -B "$dir/build" "${args[@]}" >"$dir/build.log" 2>&1 &&
      cmake --build "$dir/build" -j"$(nproc)" --target qv6-setup >>"$dir/build.log" 2>&1
  ) || { echo "lane_version: building $version failed:" >&2; tail -n 20 "$dir/build.log" >&2; return 1; }
}

# lane_program BUILD_DIR VERSION: the path of that build's signed qv6-setup.
lane_program() { echo "$1/lane-versions/$2/build/qv6-setup"; }
