#!/usr/bin/env bash
# The main job: builds qv6-setup with its demo payload and shows it at work.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build -j"$(nproc)"
build/qv6-setup --help
