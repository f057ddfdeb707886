#!/usr/bin/env bash
# The harness itself: with a failure planted in the first assertion of each page and service test
# file (tests/lib/plant-failure.mjs), every file must end by itself, failing, within 60 s: a failed
# test releases what it opened. Four files at a time; Node only, no build needed. A sample of the
# end-to-end files that need only headless Chromium runs as well when Chromium is there.
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$root"
if [ ! -d node_modules/jsdom ] || [ ! -d node_modules/ws ]; then
  echo "15-harness: node_modules (jsdom, ws) missing" >&2; exit 1
fi
files=(tests/page tests/service)
if [ -x /usr/bin/chromium ]; then files+=(tests/e2e/voice-page.test.mjs tests/e2e/call-window.test.mjs); fi
timeout --kill-after=10 900 node tests/lib/planted-check.mjs --deadline 60 --jobs 4 "${files[@]}"
