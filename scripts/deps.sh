#!/usr/bin/env bash
# Installs what building and testing need: Debian packages that are missing,
# and the front end's packages when its lock file changed. Fast when nothing did.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

bash "$root/scripts/install-packages.sh" \
  build-essential cmake ninja-build pkg-config \
  libwebkit2gtk-4.1-dev libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev \
  libssl-dev libsodium-dev libbrotli-dev libcpp-httplib-dev libgtest-dev \
  xvfb xauth xdotool webkit2gtk-driver fonts-noto-cjk openssl chromium

if ! node -e 'const [a,b]=process.versions.node.split(".").map(Number); process.exit(a>20||(a===20&&b>=19)?0:1)' 2>/dev/null; then
  echo "Node.js 20.19 or newer is needed to build the front end." >&2
  exit 1
fi

fe="$root/frontend"
if [ ! -f "$fe/node_modules/.package-lock.json" ] || [ "$fe/package-lock.json" -nt "$fe/node_modules/.package-lock.json" ]; then
  (cd "$fe" && npm ci --no-audit --no-fund --loglevel=error)
fi
