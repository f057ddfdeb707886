#!/usr/bin/env bash
# The direct call's window laid out by headless Chromium (stub bridge, the local service in test
# mode on a port the system picks): ringing card, sidebar widget, stage, muted, camera, outgoing;
# screenshots of each in $QUILLAMAR_APP_BUILD/screenshots. Chromium and the page's node modules
# are required: a missing one fails the stage.
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$root"
export QUILLAMAR_APP_BUILD="${QUILLAMAR_APP_BUILD:-$root/build/app}"
if [ ! -x /usr/bin/chromium ]; then echo "66-e2e-call-window: /usr/bin/chromium is missing" >&2; exit 1; fi
if [ ! -d node_modules/ws ] || [ ! -d node_modules/chrome-remote-interface ]; then
  echo "66-e2e-call-window: node_modules (ws, chrome-remote-interface) missing" >&2; exit 1
fi
mkdir -p "$QUILLAMAR_APP_BUILD/screenshots"
timeout --kill-after=10 240 node --test tests/e2e/call-window.test.mjs
