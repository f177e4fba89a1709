#!/usr/bin/env bash
# Installs what is missing, builds the application and runs it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/deps.sh"

build="$root/build/release"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWENDREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build"

app="$build/wendrel"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display: running in a virtual one (xvfb-run)." >&2
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$app"
fi
exec "$app"
