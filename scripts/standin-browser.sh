#!/usr/bin/env bash
# The browser for dev runs on a machine without one (run.sh names it in
# WENDREL_TEST_OPENER): takes the address the app opens, the stand-in's
# consent page, presses 許可 for the demo user and follows the redirect to
# the app's loopback callback, as a person with a browser would.
#   scripts/standin-browser.sh URL     (trusts $WENDREL_TEST_CA_FILE)
set -euo pipefail
export LC_ALL=C

url=${1:-}
ca=${WENDREL_TEST_CA_FILE:-}
say() { echo "standin-browser: $*" >&2; }

if [ -z "$url" ] || [ -z "$ca" ]; then
  say "usage: WENDREL_TEST_CA_FILE=CA scripts/standin-browser.sh URL"
  exit 2
fi
# Only the stand-in's own page: this is no browser for the real Google.
case "$url" in
  https://127.0.0.1:*/consent\?*) ;;
  *) say "not the stand-in's consent page, not opened: ${url%%\?*}"; exit 1 ;;
esac

get=(curl --silent --show-error --noproxy '*' --cacert "$ca" --max-time 10)

page=$("${get[@]}" --fail "$url") || { say "the consent page did not load"; exit 1; }
href=$(printf '%s\n' "$page" | sed -n 's/.*href="\([^"]*\)">許可<\/a>.*/\1/p' | head -n1)
if [ -z "$href" ]; then
  say "no 許可 link on the consent page"
  exit 1
fi
href=${href//&amp;/&}
case "$href" in
  https://*) approve=$href ;;
  /*) approve=$(printf '%s' "$url" | sed 's#^\(https://[^/]*\).*#\1#')$href ;;
  *) base=${url%%\?*}; approve=${base%/*}/$href ;;
esac

# -L takes the 302 from https to the app's http://127.0.0.1 callback; the
# callback address (it holds the code) is never printed.
status=$("${get[@]}" -L --max-redirs 2 --proto-redir =http,https -o /dev/null -w '%{http_code}' "$approve") || {
  say "approving failed on the way to the app's callback"
  exit 1
}
say "approved the stand-in's consent page for its demo user; the app's callback answered $status"
