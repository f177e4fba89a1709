#!/usr/bin/env bash
# Installs what is missing, builds with the test seams on and runs every suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"

build="$root/build/test"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DWENDREL_TEST_HOOKS=ON >/dev/null
cmake --build "$build"
cd "$build"
ctest --output-on-failure -j "$(nproc)" "$@"
