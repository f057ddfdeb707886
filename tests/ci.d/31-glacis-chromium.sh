#!/usr/bin/env bash
# Our ICE agent against a real browser peer: headless Chromium on this machine, with our agent
# controlled and controlling; Chromium's iceConnectionState must reach "connected" with a nominated
# pair, and its ".local" host candidates must be resolved through our mDNS client.
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
build="${QUILLAMAR_TEST_BUILD:-$root/build/test}"
peer="$build/glacis/glacis_interop_peer"
if [ ! -x "$peer" ]; then
  echo "31-glacis-chromium: $peer is not built" >&2
  exit 1
fi
if [ ! -x /usr/bin/chromium ]; then
  echo "31-glacis-chromium: /usr/bin/chromium is missing" >&2
  exit 1
fi
cd "$root"
timeout 240 node glacis/tests/interop/chromium_interop.mjs "$peer"
