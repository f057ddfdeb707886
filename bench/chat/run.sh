#!/usr/bin/env bash
# Prints the chat figures (message from one window to the other, opening a 2,000-message chat) of
# the app beside Debian's Chromium with the stub bridge, and their ratio. Uses the app build
# ($QUILLAMAR_APP_BUILD, default build/app; the app is built here) and an Xvfb display of
# 1920x1080 started here when DISPLAY is unset. Arguments go to bench/chat/chat.mjs.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
export QUILLAMAR_APP_BUILD=${QUILLAMAR_APP_BUILD:-$root/build/app}
cmake --build "$QUILLAMAR_APP_BUILD" -j3 --target quillamar
. "$root/tests/e2e/display.sh"
ensure_display
cd "$root"
node bench/chat/chat.mjs "$@"
