#!/usr/bin/env bash
# The camera on a direct call. Two headless Chromium pages without the native side: the stage
# button starts the camera connection, the other's renegotiates it, each remote video plays the
# other's fake camera, and through a TURN relay (coturn's turnserver on the loopback address) when
# the relay is forced. Then two app instances (the build's shell/quillamar, under X; Xvfb started
# here when there is no display) on a voice call through the local service, their audio on a
# private sound server and the web views' fake cameras: the camera turned on and off from the call
# window, calls invited as video. Chromium, turnserver, pulseaudio and the page's node modules are
# required: a missing one fails the stage.
set -uo pipefail
root="${QUILLAMAR_ROOT:-$(cd "$(dirname "$0")/../.." && pwd)}"
cd "$root"
export QUILLAMAR_APP_BUILD="${QUILLAMAR_APP_BUILD:-$root/build/app}"
if [ ! -x /usr/bin/chromium ]; then echo "63-e2e-call-video: /usr/bin/chromium is missing" >&2; exit 1; fi
if ! command -v turnserver >/dev/null; then
  echo "63-e2e-call-video: turnserver is missing (scripts/deps/glacis.apt lists coturn)" >&2; exit 1
fi
if ! command -v pulseaudio >/dev/null; then
  echo "63-e2e-call-video: pulseaudio is missing (scripts/deps/audio.apt)" >&2; exit 1
fi
if [ ! -d node_modules/ws ] || [ ! -d node_modules/chrome-remote-interface ]; then
  echo "63-e2e-call-video: node_modules (ws, chrome-remote-interface) missing" >&2; exit 1
fi
. "$root/tests/e2e/display.sh"
ensure_display || exit 1
mkdir -p "$QUILLAMAR_APP_BUILD/e2e-shots"
status=0
timeout --kill-after=10 240 node --test tests/e2e/call-video-page.test.mjs || status=1
# Two app instances alone on the display.
timeout --kill-after=10 360 node --test tests/e2e/call-video.test.mjs || status=1
exit "$status"
