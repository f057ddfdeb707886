#!/usr/bin/env bash
# Prints one of the page's figures, the app beside Debian's Chromium with the stub bridge:
#   bash bench/page/run.sh start [runs]     start-up to the first screen
#   bash bench/page/run.sh emoji [loads]    the emoji picker's opening and search keystrokes
# Uses the app build ($QUILLAMAR_APP_BUILD, default build/app; the app is built here) and an Xvfb
# display of 1920x1080 started here when DISPLAY is unset.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
which=${1:-}
case "$which" in
  start|emoji) shift ;;
  *) echo "usage: bash bench/page/run.sh start|emoji [count]" >&2; exit 2 ;;
esac
export QUILLAMAR_APP_BUILD=${QUILLAMAR_APP_BUILD:-$root/build/app}
cmake --build "$QUILLAMAR_APP_BUILD" -j3 --target quillamar
. "$root/tests/e2e/display.sh"
ensure_display
cd "$root"
node "bench/page/$which.mjs" "$@"
