#!/usr/bin/env bash
# Installs what is missing, builds the application and runs it against local
# stand-ins for the maker's services (a test-hook build in build/dev), whose
# data lives in ${XDG_STATE_HOME:-~/.local/state}/wendrel-standin.
# With AUTH_API_URL or RECORD_API_URL in the environment, the same build runs
# against those services instead and no stand-in is started.
# --real: a release build (build/release) against the built-in base URLs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

real=0
case "${1:-}" in
  "") ;;
  --real) real=1 ;;
  *) echo "usage: bash scripts/run.sh [--real]" >&2; exit 2 ;;
esac

bash "$root/scripts/deps.sh"

# Without a display the app runs in a virtual one.
virtual_display() {
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "No display: running in a virtual one (xvfb-run)." >&2
    xvfb=(xvfb-run -a -s "-screen 0 1920x1080x24")
  fi
}
xvfb=()

# Whether GIO, through which the app opens addresses, has a program for https.
has_browser() {
  if command -v gio >/dev/null 2>&1; then
    LC_ALL=C gio mime x-scheme-handler/https 2>/dev/null | grep -q '^Default application for'
  elif command -v xdg-settings >/dev/null 2>&1; then
    [ -n "$(xdg-settings get default-web-browser 2>/dev/null)" ]
  else
    return 1
  fi
}

if ((real)); then
  build="$root/build/release"
  [ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DWENDREL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build"
  virtual_display
  exec "${xvfb[@]}" "$build/wendrel"
fi

build="$root/build/dev"
[ -f "$build/build.ninja" ] || cmake -S "$root" -B "$build" -G Ninja -DWENDREL_TEST_HOOKS=ON -DWENDREL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target wendrel wendrel-standin

if [ -n "${AUTH_API_URL:-}" ] || [ -n "${RECORD_API_URL:-}" ]; then
  echo "Using the services in AUTH_API_URL and RECORD_API_URL; no stand-in." >&2
  virtual_display
  exec "${xvfb[@]}" "$build/wendrel"
fi

# The stand-in keeps its CA, users, categories and records here between runs;
# it makes the folder itself, readable by you only.
state="${XDG_STATE_HOME:-$HOME/.local/state}/wendrel-standin"
mkdir -p "$(dirname "$state")"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/wendrel-run.XXXXXX")
standin=""
stop_standin() {
  if [ -n "$standin" ]; then
    kill -TERM "$standin" 2>/dev/null || true
    wait "$standin" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap stop_standin EXIT
# The EXIT trap runs on these too (after the app has ended).
trap 'exit 130' INT
trap 'exit 143' TERM

"$build/wendrel-standin" --state-dir "$state" --port 0 --ready-file "$tmp/ready" >/dev/null &
standin=$!
for _ in $(seq 200); do
  [ -f "$tmp/ready" ] && break
  kill -0 "$standin" 2>/dev/null || { echo "The stand-in services did not start." >&2; exit 1; }
  sleep 0.05
done
[ -f "$tmp/ready" ] || { echo "The stand-in services did not get ready in time." >&2; exit 1; }
read -r base < "$tmp/ready"
echo "Stand-in services at $base/prod, data in $state (requests are logged below; --real for the built-in addresses)." >&2

export AUTH_API_URL="$base/prod" RECORD_API_URL="$base/prod" WENDREL_TEST_CA_FILE="$state/ca.pem"
# Google's token endpoint and People API are the stand-in's too; the People
# API and the connectivity probe's hosts keep their real addresses, which the
# app's client maps onto this port.
connect_to=""
for host in people.googleapis.com www.google.com accounts.google.com www.googleapis.com; do
  connect_to+="${connect_to:+,}$host:443:127.0.0.1:${base##*:}"
done
export GOOGLE_TOKEN_URL="$base/token" WENDREL_TEST_CONNECT_TO="$connect_to"
# The update check at start asks the stand-in's feed, which never offers an
# update, so the test key only has to be well-formed.
key="$root/tests/fixtures/minisign/key.pub"
if [ -f "$key" ]; then
  export WENDREL_TEST_UPDATE_ENDPOINT="$base/prod/update/check?target={{target}}&arch={{arch}}&current_version={{current_version}}"
  WENDREL_TEST_UPDATE_PUBKEY=$(base64 -w0 "$key")
  export WENDREL_TEST_UPDATE_PUBKEY
fi

virtual_display
# Sign-in opens the stand-in's consent page. Without a browser, or with only
# the virtual display to show one in, a script approves it instead.
if [ -z "${WENDREL_TEST_OPENER:-}" ]; then
  if ((${#xvfb[@]} == 0)) && has_browser; then
    echo "Sign-in opens the stand-in's consent page in your browser, which warns about its certificate (made by the stand-in's own local CA, $state/ca.pem)." >&2
  else
    export WENDREL_TEST_OPENER="$root/scripts/standin-browser.sh"
    echo "No browser to show the consent page in: sign-in approves it for the stand-in's demo user (scripts/standin-browser.sh)." >&2
  fi
fi
status=0
"${xvfb[@]}" "$build/wendrel" || status=$?
exit "$status"
