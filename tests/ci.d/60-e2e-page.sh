#!/usr/bin/env bash
# The page end to end against the stand-in service (headless Chromium with a stub bridge).
# Starts and stops its own stand-in service and browser on loopback; bounded by a time limit.
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$root"
export QUILLAMAR_APP_BUILD="${QUILLAMAR_APP_BUILD:-$root/build/app}"
mkdir -p "$QUILLAMAR_APP_BUILD/screenshots"
timeout --kill-after=10 300 node --test tests/e2e/page.test.mjs
