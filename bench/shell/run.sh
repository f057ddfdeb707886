#!/usr/bin/env bash
# Prints the shell's figures: start to window shown, bridge round trips (sync and async no-op
# commands), PSS of all the app's processes beside a bare Qt WebEngine window's, and their ratio.
# Uses the app build ($QUILLAMAR_APP_BUILD, default build/app; the app and the reference window
# are built here) and an Xvfb display of 1920x1080 started here when DISPLAY is unset.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export QUILLAMAR_APP_BUILD=${QUILLAMAR_APP_BUILD:-$root/build/app}
cmake --build "$QUILLAMAR_APP_BUILD" -j3 --target quillamar bare_webengine_window
. "$root/tests/e2e/display.sh"
ensure_display
cd "$root"
node bench/shell/bench.mjs
