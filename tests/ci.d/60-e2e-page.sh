#!/usr/bin/env bash
# The page end to end against the stand-in service: in headless Chromium with a stub bridge, and in
# the real app (the build's shell/quillamar) under X (Xvfb started here when there is no display).
# Every service runs on loopback on ports the system picks; bounded by a time limit.
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$root"
export QUILLAMAR_APP_BUILD="${QUILLAMAR_APP_BUILD:-$root/build/app}"
. "$root/tests/e2e/display.sh"
ensure_display || exit 1
mkdir -p "$QUILLAMAR_APP_BUILD/screenshots"
timeout --kill-after=10 400 node --test tests/e2e/page.test.mjs tests/e2e/settings.test.mjs tests/e2e/voice-settings.test.mjs
