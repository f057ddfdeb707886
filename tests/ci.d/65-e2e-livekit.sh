#!/usr/bin/env bash
# The page's LiveKit path against the test media server of tests/livekit (the room protocol over
# its websocket, werift peer connections, a selective forwarder): the page's wrapper with the
# pinned client library in headless Chromium, three members with a tone each hearing the other two,
# mute, leave, refused tokens; then real apps (the build's shell/quillamar, under X, Xvfb started
# here when there is none) with their own microphones and speakers on a private sound server: a
# voice-only direct call through the room, and a server's voice channel of three members on the
# LiveKit path (the mesh path without a LiveKit URL is 64-e2e-voice's). Chromium and the node modules are required: a missing
# one fails.
# time-limit: 900
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$root"
export QUILLAMAR_APP_BUILD="${QUILLAMAR_APP_BUILD:-$root/build/app}"
if [ ! -x /usr/bin/chromium ]; then echo "65-e2e-livekit: /usr/bin/chromium is missing" >&2; exit 1; fi
for m in ws chrome-remote-interface livekit-client @livekit/protocol livekit-server-sdk werift; do
  if [ ! -d "node_modules/$m" ]; then echo "65-e2e-livekit: node_modules/$m is missing" >&2; exit 1; fi
done
status=0
timeout --kill-after=10 240 node --test tests/livekit/protocol.test.mjs || status=1
. "$root/tests/e2e/display.sh"
ensure_display || exit 1
timeout --kill-after=10 240 node --test tests/e2e/livekit-dm.test.mjs || status=1
timeout --kill-after=10 300 node --test tests/e2e/livekit-voice.test.mjs || status=1
exit "$status"
