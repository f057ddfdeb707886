#!/usr/bin/env bash
# The page's direct file transfer: two headless Chromium pages without the native side, a 20 MiB
# file over a data channel checked by SHA-256, a refused and a cancelled offer, and a native send
# resent through a TURN relay (coturn's turnserver on the loopback address). Chromium, turnserver
# and the page's node modules are required: a missing one fails the stage.
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$root"
if [ ! -x /usr/bin/chromium ]; then echo "61-e2e-file-transfer: /usr/bin/chromium is missing" >&2; exit 1; fi
if ! command -v turnserver >/dev/null; then
  echo "61-e2e-file-transfer: turnserver is missing (scripts/deps/glacis.apt lists coturn)" >&2; exit 1
fi
if [ ! -d node_modules/ws ] || [ ! -d node_modules/chrome-remote-interface ]; then
  echo "61-e2e-file-transfer: node_modules (ws, chrome-remote-interface) missing" >&2; exit 1
fi
timeout --kill-after=10 460 node --test tests/e2e/file-transfer.test.mjs
