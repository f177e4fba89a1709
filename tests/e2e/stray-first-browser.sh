#!/usr/bin/env bash
# The sign-in browser of a window test on a machine shared with someone else:
# before the user approves, another local process sends the app's listener a
# refusal without the attempt's state, as anything on this machine (or a web
# page, through an image) could. Then the stand-in's browser approves as usual.
# The stray's status and page land in $WENDREL_STRAY_OUT.status and .page.
set -euo pipefail
store=${XDG_DATA_HOME:-$HOME/.local/share}/com.corvaneth.wendrel/wendrel-secure.json
port=$(sed -n 's/.*"oauth_server_port": *"\([0-9]*\)".*/\1/p' "$store")
out=${WENDREL_STRAY_OUT:?the stray answer goes there}
curl --silent --noproxy '*' --max-time 10 -o "$out.page" -w '%{http_code}' \
  "http://127.0.0.1:$port/callback?error=access_denied" >"$out.status"
exec "$(dirname "$0")/../../scripts/standin-browser.sh" "$@"
