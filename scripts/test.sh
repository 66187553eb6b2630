#!/usr/bin/env bash
# Runs every test of the project on a Debian 12 machine, as root:
#   1. unit tests of the release build and of the sanitizer build
#      (AddressSanitizer + UndefinedBehaviorSanitizer);
#   2. end-to-end tests: the real executable in private mount namespaces;
#   3. a 60-second libFuzzer run of the payload archive reader and the trust
#      text parser, after their kept regression inputs (scripts/fuzz.sh);
#   4. system tests: the real executable against systemd booted in a
#      throwaway container;
#   5. fleet tests: the Ansible role (linted first) driving three such
#      containers.
# It installs what it needs first (scripts/deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -ne 0 ]]; then
  echo "test.sh: run as root (the end-to-end and system tests need it)" >&2
  exit 1
fi

scripts/deps.sh
jobs=$(nproc)

echo "== release build"
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$jobs"

echo "== sanitizer build"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQV6_SANITIZE=ON >/dev/null
cmake --build build-asan -j"$jobs"

echo "== unit tests (sanitizers)"
ctest --test-dir build-asan -L unit --output-on-failure -j"$jobs"

echo "== unit and end-to-end tests (release)"
ctest --test-dir build --output-on-failure -j"$jobs"

echo "== fuzzing the payload archive reader and the trust text parser (60 s)"
scripts/fuzz.sh 60

echo "== system tests (real systemd in a throwaway container)"
tests/system/run.sh build

echo "== fleet tests (Ansible role, three throwaway containers)"
(cd fleet && yamllint . && ansible-lint --nocolor -q)
tests/fleet/run.sh build
