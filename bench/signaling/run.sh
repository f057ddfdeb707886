#!/usr/bin/env bash
# Prints the signaling figure (a peer message from one app's page to the other app's page event,
# p50 and p99) beside the same message over a plain browser websocket between two headless
# Chromium pages through the same service, and their ratio. Uses the app build
# ($QUILLAMAR_APP_BUILD, default build/app; the app is built here) and an Xvfb display started
# here when DISPLAY is unset. Arguments go to bench/signaling/signaling.mjs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export QUILLAMAR_APP_BUILD=${QUILLAMAR_APP_BUILD:-$root/build/app}
cmake --build "$QUILLAMAR_APP_BUILD" -j3 --target quillamar
. "$root/tests/e2e/display.sh"
ensure_display
cd "$root"
node bench/signaling/signaling.mjs "$@"
